// The RPC client: whole calls toward a capturing peer, calls located through a stand-in
// broker, the URL of a located server, and the refusals of its constructors and null handle.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/ServiceUnknownException.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvRpc/RpcClient.h"
#include "KaNuvRpc/RpcClientImpl.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/support/RpcServerFixture.h"
#include "KaNuvRpc/support/RpcTestSupport.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvHttpTest::HttpTestPeer;
using KaNuvRpc::RpcClient;
using KaNuvRpc::RpcClientImpl;
using KaPaxArray::CharArray_t;

// A client whose peers are plain HTTP servers: bodies go out whole with their length.
RpcClient PlainClient() {
    // A new configuration and client per call, so tests share no client.
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("NUV_SERVER", "false");
    config.SetAttrValue("APP_NAME", "rpcclienttest");
    return RpcClient(config);
}

// A peer that records each request (head and body) and answers with `answer`.
struct CapturingPeer {
    // Unlike RecordingPeer, reads a chunked body whenever there is no content-length.
    explicit CapturingPeer(std::string answer)
        : answer_(std::move(answer)), peer([this](KaPaxNet::Socket_t& s, int) {
              for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
                  const std::string length = HttpTestPeer::Field(head, "content-length");
                  std::string body =
                      length.empty() ? HttpTestPeer::ReadChunked(s) : HttpTestPeer::ReadExactly(s, std::stoul(length));
                  {
                      // Stored before the answer is sent, so Head(0) and Body(0) hold the request
                      // once Call returns.
                      std::lock_guard<std::mutex> lock(mutex);
                      heads.push_back(head);
                      bodies.push_back(body);
                  }
                  HttpTestPeer::Send(s, answer_);
              }
          }) {}
    std::string Head(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        // An index not yet recorded gives an empty string, so a missing request fails a match
        // instead of reading out of range.
        return i < heads.size() ? heads[i] : std::string();
    }
    std::string Body(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return i < bodies.size() ? bodies[i] : std::string();
    }

    std::string answer_;
    std::mutex mutex;
    std::vector<std::string> heads, bodies;
    // Declared last so the recorded state exists before serving starts and outlives it.
    HttpTestPeer peer;
};

// Two string arguments, sent as p0 and p1 in that order.
const char* OneTwo[] = {"1", "2"};

TEST(RpcClientTest, CallPostsStringArgumentsAndReturnsTheIntegerResult) {
    CapturingPeer target(KaNuvRpcTest::Answer("200 OK", "text/xml; charset=UTF-8", KaNuvRpcTest::AddResponse("3")));
    RpcClient client = PlainClient();
    const std::string url = target.peer.Url("/calc/");
    // Call returns the integer bound from the answer; the URL keeps its trailing slash on the
    // request line.
    EXPECT_EQ(client.Call("Add", KaPaxNet::URI_t(url.c_str()), 2, OneTwo), 3);
    const std::string head = target.Head(0);
    // rfind from position 0 returning 0 means the head starts with this request line.
    EXPECT_EQ(head.rfind("POST /calc/ HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(HttpTestPeer::Field(head, "content-type"), "text/xml; charset=UTF-8");
    EXPECT_EQ(HttpTestPeer::Field(head, "soapaction"), url + "#Add");
    EXPECT_FALSE(HttpTestPeer::Field(head, "content-length").empty());
    const std::string body = target.Body(0);
    EXPECT_NE(body.find("<p0 xsi:type=\"xs:string\">1</p0>"), std::string::npos) << body;
    EXPECT_NE(body.find("<p1 xsi:type=\"xs:string\">2</p1>"), std::string::npos) << body;
    EXPECT_NE(body.find("<Add"), std::string::npos) << body;
}

TEST(RpcClientTest, ElevenArgumentsAreNamedInOrderAndNoneGivesAnEmptyMethod) {
    CapturingPeer target(KaNuvRpcTest::Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("0")));
    RpcClient client = PlainClient();
    const KaPaxNet::URI_t url(target.peer.Url("/calc/").c_str());
    const char* eleven[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    EXPECT_EQ(client.Call("Add", url, 11, eleven), 0);
    const std::string body = target.Body(0);
    // Names follow the decimal position without padding, and p9 comes before p10 in the body.
    EXPECT_LT(body.find("<p9 "), body.find("<p10 ")) << body;
    EXPECT_NE(body.find(">k</p10>"), std::string::npos) << body;
    // A null argument array sends no argument elements, whatever the count.
    EXPECT_EQ(client.Call("Add", url, 3, static_cast<const char**>(nullptr)), 0);
    EXPECT_EQ(target.Body(1).find("<p0"), std::string::npos) << target.Body(1);
    const unsigned short wide[] = {0xe9, 0};
    const unsigned short* wideArgs[] = {wide};
    // A UTF-16 argument: the unit 0xE9 must appear in the UTF-8 body as the two bytes expected
    // below.
    EXPECT_EQ(client.Call("Add", url, 1, wideArgs), 0);
    EXPECT_NE(target.Body(2).find("<p0 xsi:type=\"xs:string\">\xc3\xa9</p0>"), std::string::npos) << target.Body(2);
}

TEST(RpcClientTest, FailuresOfTheAnswerReachTheCaller) {
    // One client across three peers, each in its own block so it is destroyed before the next
    // starts.
    RpcClient client = PlainClient();
    {
        CapturingPeer target(KaNuvRpcTest::Answer("500 Internal Server Error", "text/xml",
                                                  KaNuvRpcTest::FaultEnvelope("Client", "refused")));
        EXPECT_THROW(client.Call("Add", KaPaxNet::URI_t(target.peer.Url("/").c_str()), 2, OneTwo),
                     KaNuvSoap::SoapFaultException);
    }
    {
        CapturingPeer target(KaNuvRpcTest::Answer("404 Not Found", "text/plain", ""));
        try {
            client.Call("Add", KaPaxNet::URI_t(target.peer.Url("/").c_str()), 2, OneTwo);
            ADD_FAILURE();
        } catch (const KaNuvRpc::RpcException& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 128);
        }
    }
    {
        // A 403 with no content type is refused by the HTTP layer before the RPC answer checks.
        CapturingPeer target(KaNuvRpcTest::Answer("403 Forbidden", nullptr, ""));
        EXPECT_THROW(client.Call("Add", KaPaxNet::URI_t(target.peer.Url("/").c_str()), 2, OneTwo),
                     KaNuvHttp::AuthorizationException);
    }
}

TEST(RpcClientTest, ALocatedServersUrlIsWellFormed) {
    EXPECT_EQ(RpcClientImpl::LocatedUrl(CharArray_t("https"), CharArray_t("node1"), 8443, "inventory"),
              "https://node1:8443/inventory/nuvrpcserver");
    // A host text given with a scheme (and the broker's port) names only the host.
    EXPECT_EQ(RpcClientImpl::LocatedUrl(CharArray_t("https"), CharArray_t("HTTPS://node1:5555"), 8443, "inv"),
              "https://node1:8443/inv/nuvrpcserver");
    // Scheme, port and trailing slash of the host text are dropped; the port given as the third
    // argument is used.
    EXPECT_EQ(RpcClientImpl::LocatedUrl(CharArray_t("http"), CharArray_t("http://[::1]:5555/"), 7, "s"),
              "http://[::1]:7/s/nuvrpcserver");
    // An IPv6 host gets brackets whether or not it already had them.
    EXPECT_EQ(RpcClientImpl::LocatedUrl(CharArray_t("https"), CharArray_t("fe80::1"), 8443, "s"),
              "https://[fe80::1]:8443/s/nuvrpcserver");
    EXPECT_EQ(RpcClientImpl::LocatedUrl(CharArray_t("https"), CharArray_t("[fe80::1]"), 8443, "s"),
              "https://[fe80::1]:8443/s/nuvrpcserver");
}

TEST(RpcClientTest, ConstructorsAndTheNullHandleRefuse) {
    try {
        // A null Messenger is refused with IllegalArgumentError_t 139.
        RpcClient client(KaPaxConfig::Configuration_t{}, KaNuvMsg::Messenger{});
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 139);
    }
    try {
        // A default-constructed client is a null handle; GetMessenger throws IllegalStateError_t
        // 16.
        RpcClient().GetMessenger();
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 16);
    }
    RpcClient client = PlainClient();
    // Each call of GetMessenger gives the same messenger.
    EXPECT_TRUE(client.GetMessenger() == client.GetMessenger());
    EXPECT_FALSE(client.GetMessenger().IsNull());
    // A client built with another client's messenger shares it.
    RpcClient shared(KaPaxConfig::Configuration_t(), client.GetMessenger());
    EXPECT_TRUE(shared.GetMessenger() == client.GetMessenger());
}

class RpcClientLocateTest : public KaNuvCbTest::CbFixture {};

TEST_F(RpcClientLocateTest, ACallByServiceGoesWhereTheBrokerSaysAndAnUnknownOneIsRefused) {
    KaNuvHttp::HttpServer http = KaNuvServerTest::MakeServer();
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    ASSERT_TRUE(dispatcher.AddServer(http, false));
    KaNuvRpcTest::SumHandler add;
    // Registered with a trailing slash; the broker below is asked for the path without it.
    KaNuvRpc::RpcServer server(KaPaxConfig::Configuration_t(), "/calc/nuvrpcserver/", true);
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    dispatcher.Register(static_cast<KaNuvHttp::URIHandler*>(server));
    const int port = http.GetPort();
    // Answers a lookup of the calc path with protocol, the HTTP server's port and a bind address,
    // and any other path with 404.
    KaNuvCbTest::FakeBroker broker([port](const KaNuvCbTest::BrokerRequest& r) {
        if (r.path == "/calc/nuvrpcserver")
            return KaNuvCbTest::Answer(
                200, "Protocol=http\r\nPort=" + std::to_string(port) + "\r\nBindAddress=127.0.0.1\r\n");
        return KaNuvCbTest::Answer(404);
    });
    // Points the broker lookup of clients made afterwards at this broker's port.
    SetCb("SERVER_PORT", std::to_string(broker.Port()));
    RpcClient client = PlainClient();
    {
        KaNuvRpc::RpcCall call = client.CreateCall("localhost", "calc", "Add");
        const char* args[] = {"2", "3"};
        (void)args;
        int result = 0;
        KaNuvSoap::SOAPArgInt resultArg(KaPaxArray::UTF16CharArray_t("result").GetData(), &result);
        const KaNuvSoap::SOAPArg* results[1] = {&resultArg};
        call.Invoke(1, results, "UTF-8");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(add.calls.load(), 1);
    }
    // The client asked the broker with method Locate for the service path.
    ASSERT_GE(broker.Requests().size(), 1u);
    EXPECT_EQ(broker.Requests()[0].method, "Locate");
    EXPECT_EQ(broker.Requests()[0].path, "/calc/nuvrpcserver");
    try {
        // The broker answers 404 for this path, so CreateCall throws ServiceUnknownException 140
        // with the service named in its first message.
        client.CreateCall("localhost", "nosuch");
        ADD_FAILURE();
    } catch (const KaNuvHttp::ServiceUnknownException& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 140);
        EXPECT_NE(e.GetMessageList().Get(0).GetText().Std().find("Cannot locate RPC Server: nosuch."),
                  std::string::npos);
    }
    // Servers are removed before the RPC handler is deregistered.
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(static_cast<KaNuvHttp::URIHandler*>(server));
}

}  // namespace
