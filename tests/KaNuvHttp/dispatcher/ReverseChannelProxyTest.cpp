// Reverse channels between a node on its dispatcher and the test proxy program
// (support/RcProxyHarness.h) over loopback: the handshake as the proxy records it, the node's
// information pages served over the channel, TLS that goes on past the turn-around, the edge cases
// of a channel's life (pooled only once turned, shut down, proxies that fail or cannot be used, the
// data channel's request), server keys bound to core IDs, and bad input from a node.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvCore/Quietly.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/RcNode.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvHttp/support/WireTap.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "KaSecSsl/SslClientConnection.h"
#include "platform/KaSec/FdConnection.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::WaitFor;
using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::RcOptions;
using KaNuvRcTest::Node;
using KaNuvRcTest::RcProxy;
using KaNuvRcTest::RcProxySettings;
using KaNuvServerTest::RawClient;
using KaPaxArray::CharArray_t;

constexpr const char* Turn = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// An "RCCOMM" as a node writes it, with the fields given (name: value lines).
std::string Rccomm(const std::string& fields) {
    return "RCCOMM / HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\n" + fields + "\r\n";
}

// A node that speaks the handshake by hand over TLS with its own certificate.
class TlsNodeClient {
public:
    TlsNodeClient(int port, const KaSecTest::TestPki& pki, const KaSecTest::TestPki::Node& node)
        : connection_(KaSecTest::TcpListener::Connect(port), 20000, false), ssl_(Handshake(port, pki, node)) {}
    ~TlsNodeClient() {
        KaNuvCore::Quietly([this] { ssl_.Close(); });
    }
    void Send(const std::string& bytes) {
        ssl_.GetOutputStream().Write(bytes.data(), static_cast<int>(bytes.size()));
        ssl_.GetOutputStream().Flush();
    }
    // Reads until `needle`, the end or a failure.
    std::string ReadUntil(const std::string& needle) {
        std::string answer;
        char c;
        try {
            while (answer.find(needle) == std::string::npos && ssl_.GetInputStream().Read(&c, 1) == 1) answer += c;
        } catch (const std::exception&) {
        }
        return answer;
    }

private:
    KaSecSsl::SslClientConnection Handshake(int port, const KaSecTest::TestPki& pki,
                                            const KaSecTest::TestPki::Node& node) {
        KaSecSsl::SslConnection::Options options;
        options.SetTrustedCertificatesFilename(pki.GetCaFile());
        options.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        return KaSecSsl::SslClientConnection(connection_, "127.0.0.1:" + std::to_string(port), options);
    }
    KaSecTest::FdConnection connection_;
    KaSecSsl::SslClientConnection ssl_;
};

// Records every request a node's dispatcher serves outside its information pages.
class RecordingHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        std::string line = std::string(request.GetMethod().GetName()) + " " + request->GetURI().GetPath().Std();
        for (const char* name : {"NUVRcConnKey", "NUVRcURI"}) {
            const char* value = request.GetHeader(KaNuvHttp::HttpHeaderKey(name));
            line += std::string(" ") + name + "=" + (value ? value : "");
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(line);
        }
        KaNuvDisTest::AnswerOk(request, "recorded");
    }
    const char* GetURI() override { return "/"; }
    bool GetMemoryBasedFlag() const override { return false; }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

class ReverseChannelProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyCert = pki.Issue("proxy-core");
        nodeA = pki.Issue("node-a");
        nodeB = pki.Issue("node-b");
    }
    RcProxySettings Tls(std::map<std::string, std::string> bindings = {}) {
        RcProxySettings s;
        s.certificateFile = proxyCert.certificateFile;
        s.keyFile = proxyCert.keyFile;
        s.caFile = pki.GetCaFile();
        s.bindings = std::move(bindings);
        return s;
    }
    static std::string Https(int port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
    static std::string Http(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    KaNuvServerTest::ConfigKeys configKeys;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyCert;
    KaSecTest::TestPki::Node nodeA;
    KaSecTest::TestPki::Node nodeB;
};

TEST_F(ReverseChannelProxyTest, TlsChannelCarriesTheInformationPagesEncrypted) {
    RcProxy proxy(Tls());
    Node node(pki, &nodeA);
    KaNuvServerTest::WireTap tap(proxy.Port());
    HttpServerConnection* channel = node.Open({Https(tap.Port())}, "proxy-core");
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(proxy.WaitRecords(1));
    const KaNuvRcTest::RccommRecord r = proxy.Records()[0];
    EXPECT_EQ(r.method, "RCCOMM");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.contentLength, "0");
    EXPECT_EQ(r.peerId, "node-a");
    EXPECT_EQ(r.outcome, "turned");
    EXPECT_NE(std::find(r.fields.begin(), r.fields.end(), "nuvconnkey: 1"), r.fields.end());
    EXPECT_NE(std::find(r.fields.begin(), r.fields.end(), "nuvserverkey: " + node.Key()), r.fields.end());
    EXPECT_TRUE(std::is_sorted(r.fields.begin(), r.fields.end()));
    for (const std::string& f : r.fields) {
        const std::string name = f.substr(0, f.find(':'));
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << f;
    }
    // The ping page keeps the connection: the channel serves again.
    for (int i = 0; i < 2; ++i) {
        const std::string ping = proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping");
        EXPECT_EQ(ping.substr(0, 4), "200 ") << ping;
    }
    // The other pages end their connection ("Connection: close"): the channel ends with the answer,
    // on both sides.
    const std::string version = proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/version");
    EXPECT_EQ(version.substr(0, 4), "200 ") << version;
    EXPECT_GT(version.size(), 4u);
    EXPECT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 0; }, std::chrono::seconds(10)));
    EXPECT_FALSE(proxy.Client()->InReversePool(KaPaxNet::URI_t(("https://" + node.Key() + "/").c_str()), RcOptions()) &&
                 proxy.DropChannel(node.Key()));
    ASSERT_EQ(tap.Connections(), 1);
    // The handshake is TLS; after it nothing of HTTP is readable either way.
    EXPECT_EQ(tap.Sent(0).find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(tap.Received(0).find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(tap.Sent(0).find("RCCOMM"), std::string::npos);
    EXPECT_EQ(tap.Received(0).find("Brantholm"), std::string::npos);
}

TEST_F(ReverseChannelProxyTest, ProxyClosingTheChannelEndsItOnTheNode) {
    RcProxy proxy(Tls());
    Node node(pki, &nodeA);
    ASSERT_NE(node.Open({Https(proxy.Port())}, "proxy-core"), nullptr);
    ASSERT_TRUE(proxy.WaitRecords(1));
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
    EXPECT_EQ(node.Pool()->GetCounter(), 1);
    EXPECT_TRUE(proxy.DropChannel(node.Key()));
    EXPECT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping"), "<no channel>");
}

// A node's new administration channel replaces its old one at the proxy, which closes the old
// one: neither side keeps a descriptor for it, however many channels came before.
TEST_F(ReverseChannelProxyTest, ReplacedChannelsLeaveNoDescriptorOnEitherSide) {
    RcProxy proxy(Tls());
    Node node(pki, &nodeA);
    ASSERT_NE(node.Open({Https(proxy.Port())}, "proxy-core"), nullptr);
    ASSERT_TRUE(proxy.WaitRecords(1));
    ASSERT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 1; }, std::chrono::seconds(10)));
    const int before = KaNuvRcTest::OpenDescriptors();
    constexpr int Channels = 12;
    for (int i = 0; i < Channels; ++i) ASSERT_NE(node.Open({Https(proxy.Port())}, "proxy-core"), nullptr);
    ASSERT_TRUE(proxy.WaitRecords(1 + Channels));
    EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= before; }, std::chrono::seconds(10)))
        << KaNuvRcTest::OpenDescriptors() << " descriptors, " << before << " with one channel";
    EXPECT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
}

TEST_F(ReverseChannelProxyTest, PlainChannelShowsTheHandshakeAndTheTurnAroundOnTheWire) {
    RcProxy proxy(RcProxySettings{});
    Node node(pki, nullptr);
    KaNuvServerTest::WireTap tap(proxy.Port());
    ASSERT_NE(node.Open({Http(tap.Port())}), nullptr);
    ASSERT_TRUE(proxy.WaitRecords(1));
    EXPECT_EQ(proxy.Records()[0].outcome, "turned");
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
    const std::string sent = tap.Sent(0);
    const size_t headEnd = sent.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = sent.substr(0, headEnd + 4);
    EXPECT_EQ(head.rfind("RCCOMM / HTTP/1.1\r\n", 0), 0u) << head;
    const size_t connKey = head.find("\r\nnuvconnkey: 1\r\n");
    const size_t serverKey = head.find("\r\nnuvserverkey: " + node.Key() + "\r\n");
    ASSERT_NE(connKey, std::string::npos) << head;
    ASSERT_NE(serverKey, std::string::npos) << head;
    EXPECT_LT(connKey, serverKey);
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    // The node's next bytes are exactly the turn-around, then its answer to the proxy's GET.
    EXPECT_EQ(sent.substr(headEnd + 4, 38), Turn);
    EXPECT_EQ(sent.compare(headEnd + 4 + 38, 9, "HTTP/1.1 "), 0) << sent.substr(headEnd + 4);
    const std::string received = tap.Received(0);
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    EXPECT_NE(received.find("GET /Brantholm/Kavelin/NUV/ping HTTP/1.1\r\n"), std::string::npos) << received;
}

// Edge cases: channels pooled only after the turn-around, a shut-down channel's socket, proxies that
// refuse, answer 404 or cannot be resolved, no usable URI, and the data channel's request.

TEST_F(ReverseChannelProxyTest, AdministrationAndDataChannelsArePooledOnlyAfterTheTurnAround) {
    RcProxy proxy(RcProxySettings{});
    const KaPaxNet::URI_t nodeUri("https://127.0.0.1:4711/");
    {
        RawClient node(proxy.Port(), 10000);
        ASSERT_TRUE(node.Send(Rccomm("nuvconnkey: 1\r\nnuvserverkey: 127.0.0.1:4711\r\n")));
        EXPECT_EQ(node.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_FALSE(proxy.Client()->InReversePool(nodeUri, RcOptions()));
        ASSERT_TRUE(node.Send(Turn));
        ASSERT_TRUE(proxy.WaitRecords(1));
        EXPECT_EQ(proxy.Records()[0].outcome, "turned");
        EXPECT_TRUE(proxy.Client()->InReversePool(nodeUri, RcOptions()));
        EXPECT_TRUE(proxy.DropChannel("127.0.0.1:4711"));
    }
    RawClient data(proxy.Port(), 10000);
    ASSERT_TRUE(data.Send(Rccomm("nuvconnkey: K7\r\nnuvserverkey: 127.0.0.1:4711\r\n")));
    EXPECT_EQ(data.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    // Taken now, the channel would be relayed with the turn-around still to come in it.
    KaPaxNet::URI_t probe = nodeUri;
    EXPECT_FALSE(proxy.Client()->GetReverseConnectionPool().InPool(probe, CharArray_t("K7")));
    EXPECT_EQ(proxy.Client()->GetConnectionObject(nodeUri, RcOptions("K7", {}, {})), nullptr);
    ASSERT_TRUE(data.Send(Turn));
    ASSERT_TRUE(proxy.WaitRecords(2));
    EXPECT_EQ(proxy.Records()[1].outcome, "turned");
    KaNuvHttp::HttpClientConnection* channel = proxy.Client()->GetConnectionObject(nodeUri, RcOptions("K7", {}, {}));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(proxy.Client()->GetConnectionObject(nodeUri, RcOptions("K7", {}, {})), nullptr);
    channel->Shutdown();
    KaNuvHttp::HttpClientImpl::Destroy(channel);
    bool closed = false;
    data.ReadAll(&closed);
    EXPECT_TRUE(closed);
}

// A data channel the proxy shuts down closes its socket then, not when the server connection it
// was taken over from goes (the node would wait for its request time-out meanwhile).
TEST_F(ReverseChannelProxyTest, AShutDownTlsDataChannelEndsAtOnce) {
    RcProxy proxy(Tls());
    TlsNodeClient node(proxy.Port(), pki, nodeA);
    node.Send(Rccomm("nuvconnkey: K7\r\nnuvserverkey: 127.0.0.1:4711\r\n"));
    ASSERT_EQ(node.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    node.Send(Turn);
    ASSERT_TRUE(proxy.WaitRecords(1));
    ASSERT_EQ(proxy.Records()[0].outcome, "turned");
    KaNuvHttp::HttpClientConnection* channel =
        proxy.Client()->GetConnectionObject(KaPaxNet::URI_t("https://127.0.0.1:4711/"), RcOptions("K7", {}, {}));
    ASSERT_NE(channel, nullptr);
    const int open = KaNuvRcTest::OpenDescriptors();
    const auto start = std::chrono::steady_clock::now();
    channel->Shutdown();
    KaNuvHttp::HttpClientImpl::Destroy(channel);
    EXPECT_EQ(node.ReadUntil("never"), "");
    // The proxy's end of the socket is closed, with the node's end still open here.
    EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() == open - 1; }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ReverseChannelProxyTest, AProxyAnswering404FailsTheHandshakeWithTheFirstTextWrapped) {
    HttpServer fake = KaNuvServerTest::MakeServer();
    std::thread answer([&] {
        try {
            HttpServerConnection c = fake.AcceptConnection();
            KaNuvHttp::HttpInputRequest r = c.ReceiveRequest(false);
            KaNuvHttp::HttpOutputResponse response =
                r.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::NotFound));
            response.SetBodyLength(0);
            response.Close();
        } catch (...) {
        }
    });
    Node node(pki, nullptr);
    try {
        node.Open({Http(fake.GetPort())});
        ADD_FAILURE() << "no exception";
    } catch (const KaNuvHttp::ProtocolException& e) {
        const std::string text = e.GetMessageList().Format().Std();
        EXPECT_EQ(text.rfind("Reverse Channel Handshake failed witha return HTTP status: ", 0), 0u) << text;
        EXPECT_NE(text.find("Reverse Channel Handshake failed with a return HTTP status: Not Found"), std::string::npos)
            << text;
    }
    answer.join();
    EXPECT_EQ(node.Pool()->GetCounter(), 0);
}

TEST_F(ReverseChannelProxyTest, AnUnresolvableFirstProxyIsSkippedAndNamesTheChannel) {
    RcProxy proxy(RcProxySettings{});
    Node node(pki, nullptr);
    HttpServerConnection* channel = node.Open({"http://no-such-host.invalid:4711/", Http(proxy.Port())});
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(proxy.WaitRecords(1));
    EXPECT_EQ(proxy.Records()[0].outcome, "turned");
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
    EXPECT_EQ(node.Pool()->GetCounter(), 1);
}

TEST_F(ReverseChannelProxyTest, ARefusingFirstProxyFailsAndTheNextIsNotTried) {
    RcProxy proxy(RcProxySettings{});
    Node node(pki, nullptr);
    int closedPort = 0;
    {
        HttpServer gone = KaNuvServerTest::MakeServer();
        closedPort = gone.GetPort();
        gone.Close();
    }
    EXPECT_THROW(node.Open({Http(closedPort), Http(proxy.Port())}), KaPaxNet::ConnectException_t);
    EXPECT_TRUE(proxy.Records().empty());
}

TEST_F(ReverseChannelProxyTest, NoUsableUriIsAnIllegalArgument) {
    Node node(pki, nullptr);
    const KaPaxNet::URI_t empty("");
    for (int count : {0, 1}) {
        try {
            node.Client()->CreateReverseChannel(&empty, count, node.Server(), RcOptions("1", {}, {}));
            ADD_FAILURE() << count;
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            EXPECT_EQ(e.GetMessageList().Format().Std(), "CreateReverseChannel() uri is null");
        }
    }
}

TEST_F(ReverseChannelProxyTest, ADataChannelRequestIsAGetToTheBaseWithTheKey) {
    RcProxy proxy(Tls());
    Node node(pki, &nodeA);
    RecordingHandler recorder;
    node.Dispatcher().Register(&recorder);
    ASSERT_NE(node.Open({Https(proxy.Port())}, "proxy-core"), nullptr);
    ASSERT_TRUE(proxy.WaitRecords(1));
    proxy.Client()->SetServerUri(KaPaxNet::URI_t("https://proxy.example:8443/"));
    const std::string target = "https://" + node.Key() + "/com.qx.ka.nuv.rcserver/K9";
    KaNuvHttp::HttpOutputRequest request = proxy.Client()->CreateRcRequest(
        KaNuvHttp::HttpMethod("PUT"), KaPaxNet::URI_t(target.c_str()), KaNuvHttp::HttpOutputRequest::Options());
    request.Close();
    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
    EXPECT_STREQ(response.GetStatus().GetCode(), "200");
    response.Close();
    ASSERT_EQ(recorder.Seen().size(), 1u);
    EXPECT_EQ(recorder.Seen()[0], "GET /com.qx.ka.nuv.rcserver NUVRcConnKey=K9 NUVRcURI=https://proxy.example:8443/");
    // The channel serves on.
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
    // Where the channel is pooled: by the target's own URI, by a name that resolves to its
    // address, and by the node's core ID; nothing for a node without a channel.
    const std::string base = "https://" + node.Key() + "/";
    const std::string port = std::to_string(node.Server().GetPort());
    EXPECT_EQ(proxy.Client()->GetTargetServerUri(KaPaxNet::URI_t(target.c_str()), RcOptions()).ToString().Std(), base);
    EXPECT_EQ(proxy.Client()
                  ->GetTargetServerUri(KaPaxNet::URI_t(("https://localhost:" + port + "/x").c_str()), RcOptions())
                  .ToString()
                  .Std(),
              base);
    EXPECT_EQ(proxy.Client()
                  ->GetTargetServerUri(KaPaxNet::URI_t(("https://other.invalid:" + port + "/").c_str()),
                                       RcOptions({}, {}, "node-a"))
                  .ToString()
                  .Std(),
              base);
    EXPECT_TRUE(
        proxy.Client()->GetTargetServerUri(KaPaxNet::URI_t("https://127.0.0.1:1/"), RcOptions()).ToString().IsEmpty());
    // No channel for the base: the request cannot be made.
    EXPECT_THROW(proxy.Client()->CreateRcRequest(KaNuvHttp::HttpMethod("GET"),
                                                 KaPaxNet::URI_t("https://127.0.0.1:1/com.qx.ka.nuv.rcserver/K1"),
                                                 KaNuvHttp::HttpOutputRequest::Options()),
                 KaPaxNet::UnknownHostException_t);
    node.Dispatcher().Deregister(&recorder);
}

// Server keys bound to core IDs.

TEST_F(ReverseChannelProxyTest, ABoundKeyIsRefusedToAnotherCertificateWhetherItsNodeIsConnectedOrNot) {
    Node node(pki, &nodeA);
    RcProxy proxy(Tls({{node.Key(), "node-a"}}));
    const std::string claim = Rccomm("nuvconnkey: 1\r\nnuvserverkey: " + node.Key() + "\r\n");
    {
        TlsNodeClient impostor(proxy.Port(), pki, nodeB);
        impostor.Send(claim);
        EXPECT_EQ(impostor.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
    }
    ASSERT_TRUE(proxy.WaitRecords(1));
    EXPECT_NE(proxy.Records()[0].outcome.find("is bound to the ID 'node-a'"), std::string::npos)
        << proxy.Records()[0].outcome;
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping"), "<no channel>");
    // The bound node gets its channel.
    ASSERT_NE(node.Open({Https(proxy.Port())}, "proxy-core"), nullptr);
    ASSERT_TRUE(proxy.WaitRecords(2));
    EXPECT_EQ(proxy.Records()[1].outcome, "turned");
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
    // Again while it is connected: refused, and the node's channel is not replaced.
    {
        TlsNodeClient impostor(proxy.Port(), pki, nodeB);
        impostor.Send(claim);
        EXPECT_EQ(impostor.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
        impostor.Send(Turn);
    }
    ASSERT_TRUE(proxy.WaitRecords(3));
    EXPECT_NE(proxy.Records()[2].outcome.find("node-b"), std::string::npos);
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
    EXPECT_EQ(node.Pool()->GetCounter(), 1);
    // An unbound key is served to any node, as before.
    Node other(pki, &nodeB);
    ASSERT_NE(other.Open({Https(proxy.Port())}, "proxy-core"), nullptr);
    ASSERT_TRUE(proxy.WaitRecords(4));
    EXPECT_EQ(proxy.Records()[3].outcome, "turned");
}

// Bad input from a node.

TEST_F(ReverseChannelProxyTest, BadRccommsAndTurnAroundsAreRefusedAndLeaveNothing) {
    {
        // What the process sets up once (configuration watcher, resolver) is not counted.
        RcProxy warmUp(RcProxySettings{});
        RawClient node(warmUp.Port(), 10000);
        ASSERT_TRUE(node.Send(Rccomm("nuvconnkey: 1\r\n")));
        node.ReadAll();
    }
    const int descriptors = KaNuvRcTest::OpenDescriptors();
    {
        RcProxy proxy(RcProxySettings{});
        size_t handled = 0;
        // `status` empty: the server itself may refuse the request before the proxy sees it.
        auto refused = [&](const std::string& fields, const char* status) {
            SCOPED_TRACE(fields.substr(0, 80));
            RawClient node(proxy.Port(), 10000);
            ASSERT_TRUE(node.Send(Rccomm(fields)));
            bool closed = false;
            const std::string answer = node.ReadAll(&closed);
            if (*status || !answer.empty()) {
                EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
                ++handled;
            }
            EXPECT_TRUE(closed);
        };
        refused("nuvconnkey: 1\r\n", "HTTP/1.1 400");
        refused("nuvserverkey: 127.0.0.1:4711\r\n", "HTTP/1.1 400");
        refused("nuvconnkey: 1\r\nnuvserverkey: 127.0.0.1\r\n", "HTTP/1.1 400");
        refused("nuvconnkey: " + std::string(1025, 'k') + "\r\nnuvserverkey: 127.0.0.1:4711\r\n", "HTTP/1.1 400");
        refused("nuvconnkey: 1\r\nnuvserverkey: 127.0.0.1:" + std::string(1020, '1') + "\r\n", "HTTP/1.1 400");
        refused(
            "nuvconnkey: a\x01"
            "b\r\nnuvserverkey: 127.0.0.1:4711\r\n",
            "");
        const KaPaxNet::URI_t nodeUri("https://127.0.0.1:4711/");
        auto turned = [&](const std::string& after) {
            SCOPED_TRACE(after.substr(0, 40));
            RawClient node(proxy.Port(), 10000);
            ASSERT_TRUE(node.Send(Rccomm("nuvconnkey: 1\r\nnuvserverkey: 127.0.0.1:4711\r\n")));
            EXPECT_EQ(node.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
            ASSERT_TRUE(node.Send(after));
            bool closed = false;
            node.ReadAll(&closed);
            EXPECT_TRUE(closed);
            EXPECT_FALSE(proxy.Client()->InReversePool(nodeUri, RcOptions()) &&
                         proxy.Get("127.0.0.1:4711", "/x") != "<no channel>");
        };
        turned("HTTP/1.1 500 Internal Server error\r\nContent-Length: 0\r\n\r\n");
        turned("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nServer: x\r\n\r\n");
        turned(std::string(Turn) + "HTTP/1.1 200 OK\r\n");
        // A node that leaves before its turn-around.
        {
            RawClient node(proxy.Port(), 10000);
            ASSERT_TRUE(node.Send(Rccomm("nuvconnkey: 1\r\nnuvserverkey: 127.0.0.1:4711\r\n")));
            EXPECT_EQ(node.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
            ASSERT_TRUE(node.Send("HTTP/1.1 2"));
        }
        // A CONNECT for a node without a channel.
        {
            RawClient client(proxy.Port(), 10000);
            ASSERT_TRUE(client.Send("CONNECT 127.0.0.1:4711 HTTP/1.1\r\nhost: 127.0.0.1:4711\r\n\r\n"));
            bool closed = false;
            const std::string answer = client.ReadAll(&closed);
            EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
            EXPECT_TRUE(closed);
            ASSERT_EQ(proxy.Connects().size(), 1u);
            EXPECT_NE(proxy.Connects()[0].find("unknown"), std::string::npos);
        }
        // Every refused "RCCOMM" that reached the proxy, the three bad turn-arounds and the node that left.
        EXPECT_TRUE(WaitFor([&] { return proxy.Records().size() == handled + 4; }, std::chrono::seconds(40)))
            << proxy.Records().size() << " " << handled;
        for (const auto& r : proxy.Records()) EXPECT_NE(r.outcome, "turned");
        EXPECT_EQ(proxy.Client()->GetReverseConnectionPool().GetKeyCount(), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= descriptors; }, std::chrono::seconds(10)))
        << KaNuvRcTest::OpenDescriptors() << " open, " << descriptors << " before";
}

// A node that opens one administration channel after the other (as after each broken channel): each
// new one replaces the one before on the proxy, whose descriptor goes with it, although the proxy
// program still holds the dispatcher's object of every channel it took over.
TEST_F(ReverseChannelProxyTest, ANodesNewAdministrationChannelReleasesTheOldOnesDescriptorOnTheProxy) {
    constexpr int WarmUpChannels = 3;
    constexpr int Channels = 40;
    RcProxy proxy(Tls());
    Node node(pki, &nodeA);
    size_t opened = 0;
    auto openChannels = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_NE(node.Open({Https(proxy.Port())}, "proxy-core"), nullptr) << opened;
            ASSERT_TRUE(proxy.WaitRecords(++opened)) << opened;
            ASSERT_EQ(proxy.Records()[opened - 1].outcome, "turned") << opened;
        }
        // The replaced channels end on the node too.
        ASSERT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 1; }, std::chrono::seconds(10)))
            << node.Pool()->GetCounter();
    };
    // What the first channels set up once (socket sets, sessions) is not counted.
    ASSERT_NO_FATAL_FAILURE(openChannels(WarmUpChannels));
    const int descriptors = KaNuvRcTest::OpenDescriptors();
    ASSERT_NO_FATAL_FAILURE(openChannels(Channels));
    EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= descriptors; }, std::chrono::seconds(10)))
        << KaNuvRcTest::OpenDescriptors() << " open, " << descriptors << " before " << Channels << " more channels";
    EXPECT_EQ(proxy.Client()->GetReverseConnectionPool().GetKeyCount(), 1);
    EXPECT_EQ(proxy.Get(node.Key(), "/Brantholm/Kavelin/NUV/ping").substr(0, 4), "200 ");
}

}  // namespace
