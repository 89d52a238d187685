/*
 * Tests the client's use of a broker peer, configured as the nuv.cb SERVER_PORT, that answers
 * Locate requests. A 404 from the broker's own port leads to one Locate for the request's path,
 * and the answer decides the result: a service-unknown failure when no server is named, or the 404
 * delivered to the caller when one is. The fixture's broker counts Locates so each test can check
 * how many were sent. Further tests call LocateServer directly to check how its answer is parsed,
 * including a broker that cannot be reached and replies split at any byte.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include "KaNuvHttp/ConnectionRefusedExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ServiceUnknownExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

// rfind starting at position 0 can only match at the very start, so this is a prefix test:
// Starts("Locate /x", "Locate ") is true, Starts("GET /Locate ", "Locate ") is false.
bool Starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Content-Length 0 lets the client find the end of this answer without the peer closing the
// connection.
const char* const NotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// A stand-in for the communication broker: every path is unknown to it as a
// service, and its "Locate" answer names a server only for paths below /registered.
class HttpClientLocateTest : public KaNuvHttpTest::ClientFixture {
protected:
    // The broker is started before the configuration update because its port is only known once it
    // listens.
    void SetUp() override {
        ClientFixture::SetUp();
        broker = std::make_unique<HttpTestPeer>([this](Socket_t& s, int) {
            // ReadHead returns an empty string when the connection ends, which ends this
            // connection's script.
            for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
                if (Starts(head, "Locate ")) {
                    ++locates;
                    if (Starts(head, "Locate /endless")) {
                        // An answer that never ends, bounded only so that a client that drains
                        // it fails the test rather than holding it for ever.
                        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                        const std::string block = "10000\r\n" + std::string(65536, 'x') + "\r\n";
                        for (int i = 0; i < 100000; ++i) HttpTestPeer::Send(s, block);
                        // Returning ends the script and drops the connection after the last block.
                        return;
                    }
                    // The body mixes the case of field names and adds a line without an equals
                    // sign, an empty BindAddress and an unknown name, so the parser is checked
                    // against all of them at once.
                    if (Starts(head, "Locate /registered"))
                        HttpTestPeer::Send(s, HttpTestPeer::Ok("protocol=https\nno equals sign\nPORT=4711\n"
                                                               "BindAddress=\nOther=1\n"));
                    else
                        HttpTestPeer::Send(s, NotFound);
                } else if (Starts(head, "POST /busy")) {
                    // A 503 for POST /busy lets the continue-wait test see the client's refusal
                    // when the broker itself is busy.
                    HttpTestPeer::Send(s, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
                } else {
                    // Every ordinary request gets a 404, which is what makes the client turn to
                    // the broker with a Locate.
                    HttpTestPeer::Send(s, NotFound);
                }
            }
        });
        // Pointing nuv.cb SERVER_PORT at the broker makes the client treat a 404 from this port as
        // the broker's and ask it with Locate.
        KaPaxConfig::ConfigUpdate_t update;
        update.SetAttr("nuv.cb", "SERVER_PORT", std::to_string(broker->Port()).c_str());
        update.Apply(false);
    }
    // The attribute is removed before the broker goes away, so no later test finds a port that is
    // no longer listening.
    void TearDown() override {
        KaPaxConfig::ConfigUpdate_t undo;
        undo.RemoveAttr("nuv.cb", "SERVER_PORT");
        undo.Apply(false);
        broker.reset();
        ClientFixture::TearDown();
    }
    // Requests go to the broker's own URL, so the 404 they receive comes from the configured
    // broker port.
    HttpOutputRequest Request(const HttpClient& client, const std::string& path, HttpMethod method = HttpMethod::GET) {
        return client.CreateRequest(method, KaPaxNet::URI_t(broker->Url(path).c_str()));
    }

    std::unique_ptr<HttpTestPeer> broker;
    // Incremented by the broker's script and read by the test body, hence atomic.
    std::atomic<int> locates{0};
};

// A broker's Locate answer without end counts as no registered server: it is cut at the cap and
// its connection shut, not drained.
TEST_F(HttpClientLocateTest, AnEndlessLocateAnswerIsCutAndCountsAsNoServer) {
    HttpClient client = MakeClient();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Request(client, "/endless/svc").ReceiveResponse(),
                 KaNuvHttp::ServiceUnknownExceptionAfterConnectionShutdownAndDelete);
    // Eight seconds is far shorter than draining 6.5 GB would take, so passing shows the answer
    // was cut at the cap rather than read to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(locates.load(), 1);
}

// The broker's 404 for the path, then a Locate that names no server, surfaces as message 424 whose
// text names the full address asked for.
TEST_F(HttpClientLocateTest, AnUnregisteredPathFailsWithMessage424AroundMessage72) {
    HttpClient client = MakeClient();
    try {
        Request(client, "/unknown/svc").ReceiveResponse();
        FAIL() << "no failure";
    } catch (const KaNuvHttp::ServiceUnknownExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 424);
        EXPECT_NE(e.GetMessageList().Format().Std().find("no server process registered for address: " +
                                                         broker->Url("/unknown/svc")),
                  std::string::npos);
    }
    EXPECT_EQ(locates.load(), 1);
}

TEST_F(HttpClientLocateTest, ARegisteredPathDeliversTheNotFound) {
    HttpClient client = MakeClient();
    // The Locate answer names a server for this path, so the broker's own 404 is delivered to the
    // caller as the response.
    EXPECT_EQ(std::atoi(Request(client, "/registered/svc").ReceiveResponse().GetStatus().GetCode()), 404);
    EXPECT_EQ(locates.load(), 1);
}

// With the continue wait, Write sees the refusal as an exception carrying the message number, yet
// ReceiveResponse still yields the 404; one Locate per path makes two.
TEST_F(HttpClientLocateTest, DuringTheContinueWaitAnUnregisteredPathIsMessage431AndARegisteredOne440) {
    HttpClient client = MakeClient(true);
    for (const auto& [path, message] : {std::pair<std::string, int>{"/unknown/svc", 431}, {"/registered/svc", 440}}) {
        HttpOutputRequest request = Request(client, path, HttpMethod::POST);
        try {
            request.Write("x", 1);
            FAIL() << "no refusal for " << path;
        } catch (const KaNuvHttp::RequestDeniedByServerException& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), message);
        }
        EXPECT_EQ(std::atoi(request.ReceiveResponse().GetStatus().GetCode()), 404);
    }
    EXPECT_EQ(locates.load(), 2);
}

// A 503 arriving while the client waits to send its body is refused to the writer with message
// 430.
TEST_F(HttpClientLocateTest, ABusyBrokerDuringTheContinueWaitIsMessage430) {
    HttpClient client = MakeClient(true);
    HttpOutputRequest request = Request(client, "/busy", HttpMethod::POST);
    try {
        request.Write("x", 1);
        FAIL() << "no refusal";
    } catch (const KaNuvHttp::ConnectionRefusedExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 430);
    }
}

// A 404 from a port other than the configured broker port triggers no Locate at all.
TEST_F(HttpClientLocateTest, ANotFoundFromAnotherPortLocatesNothing) {
    HttpTestPeer other([](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, NotFound);
    });
    HttpClient client = MakeClient();
    EXPECT_EQ(std::atoi(client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(other.Url("/unknown").c_str()))
                            .ReceiveResponse()
                            .GetStatus()
                            .GetCode()),
              404);
    EXPECT_EQ(locates.load(), 0);
}

TEST_F(HttpClientLocateTest, TheLocateAnswerIsReadByNameWithoutRegardToCase) {
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, "/any");
    KaPaxArray::CharArray_t protocol, bindAddress;
    int port = 0;
    // The path lacks its leading slash, yet the broker still sees "Locate /registered", so the
    // slash is added before the Locate goes out.
    request->LocateServer("127.0.0.1", "registered/svc", protocol, bindAddress, port, false, false);
    EXPECT_EQ(protocol.ToStdString(), "https");
    EXPECT_EQ(port, 4711);
    // The empty BindAddress in the answer is replaced by the host passed in, 127.0.0.1.
    EXPECT_EQ(bindAddress.ToStdString(), "127.0.0.1");
    port = 0;
    // The broker answers this Locate with a 404, which gives port -1 and an empty protocol.
    request->LocateServer("127.0.0.1", "/elsewhere", protocol, bindAddress, port, false, false);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(protocol.ToStdString(), "");
}

TEST_F(HttpClientLocateTest, AnUnreachableBrokerLocatesNothing) {
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, "/any");
    // The protocol is preset to "x" so that a lookup that reaches no broker must leave port at -1
    // despite the output holding a value.
    KaPaxArray::CharArray_t protocol("x"), bindAddress;
    int port = 0;
    // No broker port is configured for this host: the default port is closed on loopback.
    request->LocateServer("127.0.0.3", "/svc", protocol, bindAddress, port, false, false);
    EXPECT_EQ(port, -1);
}

TEST_F(HttpClientLocateTest, TheLocateAnswerIsReadWhereverItIsSplit) {
    const std::string answer = HttpTestPeer::Ok("Protocol=http\r\nPort=4712\r\nBindAddress=10.1.2.3\r\n");
    std::atomic<size_t> split{0};
    HttpTestPeer splitting([&](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::SendSplit(s, answer, split.load());
    });
    // The splitting peer replaces the fixture's broker as SERVER_PORT, and TearDown removes the
    // attribute afterwards.
    KaPaxConfig::ConfigUpdate_t update;
    update.SetAttr("nuv.cb", "SERVER_PORT", std::to_string(splitting.Port()).c_str());
    update.Apply(false);
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, "/any");
    // Every split point from 0 to answer.size() inclusive is tried, so both ends, where nothing is
    // split, are covered too.
    for (size_t at = 0; at <= answer.size(); ++at) {
        // Atomic because the splitting peer reads it on each Locate while the loop changes it.
        split = at;
        KaPaxArray::CharArray_t protocol, bindAddress;
        int port = 0;
        request->LocateServer("127.0.0.1", "/svc", protocol, bindAddress, port, false, false);
        ASSERT_EQ(port, 4712) << "split at " << at;
        ASSERT_EQ(protocol.ToStdString(), "http") << "split at " << at;
        ASSERT_EQ(bindAddress.ToStdString(), "10.1.2.3") << "split at " << at;
    }
}

}  // namespace
