// Both ends of a reverse channel's handshake over loopback, without a dispatcher: the node's
// CreateReverseChannel against a proxy that accepts with its server and hands the connection to
// AddReverseChannel, then requests from the proxy over the turned-around channel.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvHttp/support/WireTap.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputRequest;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaNuvHttp::RcOptions;
using KaPaxArray::CharArray_t;

std::string ReadAll(HttpInputResponse& response) {
    std::string body;
    char buffer[4096];
    for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    return body;
}

// What the proxy saw of one "RCCOMM" and what AddReverseChannel made of it.
struct Rccomm {
    std::string method;
    std::string path;
    std::string connKey;
    std::string serverKey;
    std::string peerId;
    std::string failure;
};

class ReverseChannelHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyNode = pki.Issue("proxy-core");
        nodeA = pki.Issue("node-a");
    }
    // Nothing to undo when the proxy was never started, as in the split test, which uses its own
    // peer. The server is interrupted before the join because the acceptor thread can still be
    // inside AcceptConnection if fewer connections came than it was told to accept.
    void TearDown() override {
        if (proxyServer.IsNull()) return;
        proxyServer.Interrupt();
        if (acceptor.joinable()) acceptor.join();
    }

    // The proxy: a TLS server that requires client certificates, and a client engine.
    void StartProxy(bool tls = true) {
        std::vector<std::pair<std::string, std::string>> keys;
        if (tls) {
            keys = {{"SSL_OWN_CERTIFICATE_FILENAME", proxyNode.certificateFile},
                    {"SSL_PRIVATE_KEY_FILENAME", proxyNode.keyFile},
                    {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()},
                    {"SSL_CLIENT_VERIFICATION_MODE", "RequireCertificate"}};
        }
        proxyServer = KaNuvServerTest::MakeServer(keys, "rcproxy");
        proxyClient = HttpClient(KaPaxConfig::Configuration_t());
    }

    // Accepts `count` connections, reads one request on each and hands it to `serve`.
    void Accept(int count, std::function<void(HttpServerConnection&, HttpInputRequest&)> serve) {
        // count and serve are captured by value because the thread outlives this call; TearDown
        // joins it.
        acceptor = std::thread([this, count, serve] {
            for (int i = 0; i < count; ++i) {
                // A failure on one connection is stored as text and the loop goes on, so later
                // connections are still accepted.
                try {
                    HttpServerConnection connection = proxyServer.AcceptConnection();
                    HttpInputRequest request = connection.ReceiveRequest(false);
                    serve(connection, request);
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(mutex);
                    acceptFailures.push_back(e.what());
                }
            }
        });
    }

    // Hands an "RCCOMM" to AddReverseChannel, as a proxy program does, binding nothing or `bound`.
    void AddChannel(HttpServerConnection& connection, HttpInputRequest& request, const std::string& bound = "") {
        // Everything recorded is read before the connection is handed over; a missing header
        // becomes an empty string.
        Rccomm seen;
        seen.method = request.GetMethod().GetName();
        seen.path = request->GetURI().GetPath().Std();
        const char* k = request.GetHeader(KaNuvHttp::HttpHeaderKey("NUVConnKey"));
        const char* s = request.GetHeader(KaNuvHttp::HttpHeaderKey("NUVServerKey"));
        seen.connKey = k ? k : "";
        seen.serverKey = s ? s : "";
        seen.peerId = connection.GetOriginatorID();
        request->SetRcMode(true);
        connection->SetCurrentRequest(request);
        // A failure of AddReverseChannel is kept as formatted text rather than thrown, so the
        // record is pushed either way and WaitSeen still sees it.
        try {
            proxyClient.AddReverseChannel(connection, RcOptions(seen.connKey, seen.serverKey, bound));
        } catch (const KaPaxMsg::Exception_t& e) {
            seen.failure = e.GetMessageList().Format().Std();
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen_.push_back(seen);
    }

    // The node: a TLS server with its own certificate and a client engine that presents it.
    void StartNode(const KaSecTest::TestPki::Node& node) {
        // The proxy requires client certificates, so the node's client presents the same
        // certificate as its server; that is why the proxy records "node-a" as the peer ID.
        nodeServer = KaNuvServerTest::MakeServer({{"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
                                                  {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
                                                  {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}},
                                                 "rcnode");
        KaPaxConfig::Configuration_t client;
        client.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile.c_str());
        client.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", node.keyFile.c_str());
        client.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
        nodeClient = HttpClient(client);
    }

    // Serves the node's side of a channel: each request is answered "node <path>".
    std::thread ServeChannel(HttpServerConnection* channel) {
        // The thread takes ownership of the raw channel through the unique_ptr, so the caller must
        // not delete it. The loop ends only through an exception, such as when the proxy drops the
        // channel, and the connection is then closed.
        return std::thread([channel] {
            std::unique_ptr<HttpServerConnection> owned(channel);
            try {
                for (;;) {
                    HttpInputRequest request = owned->ReceiveRequest(false);
                    const std::string body = "node " + request->GetURI().GetPath().Std();
                    KaNuvHttp::HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
                    // The body length is set before writing so the answer carries its length; a
                    // request for /first is answered "node /first".
                    response.SetBodyLength(static_cast<int>(body.size()));
                    response.Write(body.data(), static_cast<int>(body.size()));
                    response.Close();
                }
            } catch (...) {
            }
            owned->Close();
        });
    }

    std::string NodeKey() { return "127.0.0.1:" + std::to_string(nodeServer.GetPort()); }

    // A GET from the proxy over the node's administration channel.
    std::string GetOverChannel(const std::string& path) {
        const KaPaxNet::URI_t base(("https://" + NodeKey() + "/").c_str());
        KaNuvHttp::HttpClientConnection* channel = proxyClient->GetAdminConnectionObject(base, RcOptions());
        // "<no channel>" stands in for a missing channel, so a comparison of bodies fails visibly
        // instead of dereferencing null.
        if (!channel) return "<no channel>";
        HttpOutputRequest request = channel->CreateRequest(HttpMethod(HttpMethod::GET),
                                                           KaPaxNet::URI_t(("https://" + NodeKey() + path).c_str()),
                                                           false, false, KaPaxStr::String_t());
        // Closing the request with no body sends it before the answer is awaited.
        request.Close();
        HttpInputResponse response = request.ReceiveResponse();
        std::string body = ReadAll(response);
        response.Close();
        return body;
    }

    // The proxy lets go of the node's administration channel: the node's side ends.
    void DropChannel() {
        // Shutting down and destroying the proxy's end makes ReceiveRequest fail in ServeChannel's
        // thread, which lets the test's join return.
        const KaPaxNet::URI_t base(("https://" + NodeKey() + "/").c_str());
        if (KaNuvHttp::HttpClientConnection* channel = proxyClient->GetAdminConnectionObject(base, RcOptions())) {
            channel->Shutdown();
            KaNuvHttp::HttpClientImpl::Destroy(channel);
        }
    }

    std::vector<Rccomm> Seen() {
        // The copy is taken under the lock because the acceptor thread may push a record
        // meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        return seen_;
    }
    bool WaitSeen(size_t count) {
        // Polls every 2 ms for up to 20 s and returns false on time-out, so ASSERT_TRUE fails
        // instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Seen().size() < count)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }

    KaNuvServerTest::ConfigKeys configKeys;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyNode;
    KaSecTest::TestPki::Node nodeA;
    HttpServer proxyServer;
    HttpClient proxyClient;
    HttpServer nodeServer;
    HttpClient nodeClient;
    std::thread acceptor;
    // Guards seen_ and acceptFailures, and in the split test the turn-around vector and its
    // counter.
    std::mutex mutex;
    std::vector<Rccomm> seen_;
    std::vector<std::string> acceptFailures;
};

TEST_F(ReverseChannelHandshakeTest, AdministrationChannelOverTlsServesTheProxysRequestsEncrypted) {
    StartProxy();
    StartNode(nodeA);
    // The node connects through the tap's port, so the tap holds every byte both ways; the
    // channel's server key therefore names the tap's port, not the proxy's.
    KaNuvServerTest::WireTap tap(proxyServer.GetPort());
    Accept(1, [this](HttpServerConnection& c, HttpInputRequest& r) { AddChannel(c, r); });
    const KaPaxNet::URI_t proxyUri(("https://127.0.0.1:" + std::to_string(tap.Port()) + "/").c_str());
    HttpServerConnection* channel =
        nodeClient->CreateReverseChannel(&proxyUri, 1, nodeServer, RcOptions(CharArray_t("1"), {}, "proxy-core"));
    ASSERT_NE(channel, nullptr);
    EXPECT_STREQ((*channel)->GetOriginatorID(), "proxy-core");
    EXPECT_EQ((*channel)->GetServerKey().ToStdString(), "127.0.0.1:" + std::to_string(tap.Port()));
    std::thread node = ServeChannel(channel);
    // The record is made on the acceptor thread, so it is awaited rather than read at once.
    ASSERT_TRUE(WaitSeen(1));
    const Rccomm seen = Seen()[0];
    EXPECT_EQ(seen.method, "RCCOMM");
    EXPECT_EQ(seen.path, "/");
    EXPECT_EQ(seen.connKey, "1");
    EXPECT_EQ(seen.serverKey, NodeKey());
    EXPECT_EQ(seen.peerId, "node-a");
    EXPECT_EQ(seen.failure, "");
    EXPECT_EQ(GetOverChannel("/first"), "node /first");
    EXPECT_EQ(GetOverChannel("/second"), "node /second");
    // The channel is found by the node's host and port whatever the path, and also by the node's
    // certificate ID "node-a".
    EXPECT_TRUE(proxyClient->InReversePool(KaPaxNet::URI_t(("https://" + NodeKey() + "/x").c_str()), RcOptions()));
    EXPECT_TRUE(proxyClient->InReversePool(KaPaxNet::URI_t(("https://" + NodeKey() + "/").c_str()),
                                           KaPaxStr::String_t("node-a")));
    ASSERT_EQ(tap.Connections(), 1);
    // Past the TLS handshake nothing of HTTP is readable on the wire, either way.
    EXPECT_EQ(tap.Sent(0).find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(tap.Received(0).find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(tap.Sent(0).find("RCCOMM"), std::string::npos);
    // Without dropping the channel first, the node thread would never leave its loop and join
    // would block.
    DropChannel();
    node.join();
}

// A program that knows only the installed headers: the node opens a data channel and the proxy
// accepts it, takes it out of its pool and sends over it, all through the client handles.
TEST_F(ReverseChannelHandshakeTest, DataChannelThroughTheHandles) {
    StartProxy(false);
    nodeServer = KaNuvServerTest::MakeServer({}, "rcnode");
    nodeClient = HttpClient(KaPaxConfig::Configuration_t());
    const KaPaxNet::URI_t ownUri(("https://127.0.0.1:" + std::to_string(proxyServer.GetPort()) + "/").c_str());
    proxyClient.SetServerUri(ownUri);
    EXPECT_EQ(proxyClient.GetServerUri().ToString().Std(), ownUri.ToString().Std());
    Accept(1, [this](HttpServerConnection& c, HttpInputRequest& r) { AddChannel(c, r); });
    const KaPaxNet::URI_t proxyUri(("http://127.0.0.1:" + std::to_string(proxyServer.GetPort()) + "/").c_str());
    // The handle overload takes the URI by reference and the connection key "K7", which the proxy
    // records as connKey.
    HttpServerConnection* channel = nodeClient.CreateReverseChannel(proxyUri, CharArray_t("K7"), nodeServer);
    ASSERT_NE(channel, nullptr);
    std::thread node = ServeChannel(channel);
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen()[0].connKey, "K7");
    EXPECT_EQ(Seen()[0].failure, "");
    const KaPaxNet::URI_t nodeUri(("https://" + NodeKey() + "/").c_str());
    // An unknown key finds nothing. K7 is found once and not a second time, so taking the channel
    // removes it from the pool.
    EXPECT_EQ(proxyClient.GetConnectionObject(nodeUri, RcOptions(CharArray_t("K8"), {}, {})), nullptr);
    KaNuvHttp::HttpClientConnection* taken =
        proxyClient.GetConnectionObject(nodeUri, RcOptions(CharArray_t("K7"), {}, {}));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(proxyClient.GetConnectionObject(nodeUri, RcOptions(CharArray_t("K7"), {}, {})), nullptr);
    HttpOutputRequest request =
        taken->CreateRequest(HttpMethod(HttpMethod::GET), KaPaxNet::URI_t(("https://" + NodeKey() + "/data").c_str()),
                             false, false, KaPaxStr::String_t());
    request.Close();
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "node /data");
    response.Close();
    // The request and response handles are emptied before the connection they used is released.
    request = HttpOutputRequest();
    response = HttpInputResponse();
    HttpClient::ReleaseConnectionObject(taken);
    // Releasing null is expected to be accepted without effect.
    HttpClient::ReleaseConnectionObject(nullptr);
    // The join depends on the release ending the node's channel, which ends its serving thread.
    node.join();
}

// The node reads the proxy's answer through a buffer over the TLS session: split across two
// records at every byte, the answer is read right, and a request that came in the same records
// right after it is the channel's first request, not lost with the client's buffer.
TEST_F(ReverseChannelHandshakeTest, AnswerSplitAcrossRecordsAtEveryByteKeepsTheBytesAfterIt) {
    StartNode(nodeA);
    const std::string answer = "HTTP/1.1 200 OK\r\nServer: rcsplit\r\nContent-Length: 0\r\n\r\n";
    const std::string after = "GET /after HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n";
    const std::string both = answer + after;
    // One slot per connection index; the peer's callback writes them under the fixture's mutex.
    std::vector<std::string> turnArounds(both.size());
    size_t turnAroundsRead = 0;
    std::condition_variable turnAroundRead;
    auto proxy = std::make_unique<KaNuvHttpTest::HttpTestPeer>([&](KaPaxNet::Socket_t& socket, int index) {
        KaSecSsl::SslConnection::Options options;
        options.SetOwnCertificate(proxyNode.certificateFile, proxyNode.keyFile, "");
        KaSecSsl::SslServerConnection tls(socket, options);
        // A head that does not start with the RCCOMM line ends the connection without recording a
        // turn-around, so the later wait runs to its time-out.
        if (KaNuvHttpTest::HttpTestPeer::ReadHead(tls).rfind("RCCOMM / HTTP/1.1\r\n", 0) != 0) return;
        // Connection index i splits after byte i + 1, matching the loop below, whose split runs
        // from 1 to both.size() - 1; the first connection splits after byte 1.
        KaNuvHttpTest::HttpTestPeer::SendSplit(tls, both, static_cast<size_t>(index) + 1);
        // 38 bytes is the length of the turn-around the node sends: 17 for the status line, 19 for
        // the Content-Length line and 2 for the blank line.
        const std::string turned = KaNuvHttpTest::HttpTestPeer::ReadExactly(tls, 38);
        std::lock_guard<std::mutex> lock(mutex);
        // The bounds check keeps an unexpected extra connection from writing past the vector.
        if (static_cast<size_t>(index) < turnArounds.size()) turnArounds[static_cast<size_t>(index)] = turned;
        ++turnAroundsRead;
        turnAroundRead.notify_all();
    });
    const KaPaxNet::URI_t proxyUri(("https://127.0.0.1:" + std::to_string(proxy->Port()) + "/").c_str());
    for (size_t split = 1; split < both.size(); ++split) {
        SCOPED_TRACE("split after byte " + std::to_string(split));
        std::unique_ptr<HttpServerConnection> channel(
            nodeClient->CreateReverseChannel(&proxyUri, 1, nodeServer, RcOptions(CharArray_t("1"), {}, "proxy-core")));
        ASSERT_NE(channel, nullptr);
        // The answer's "Server: rcsplit" header becomes the channel's client application name.
        EXPECT_EQ((*channel)->GetClientAppName().ToStdString(), "rcsplit");
        // The GET for /after arrived in the same records as the answer; reading it here shows
        // those bytes were kept for the channel.
        HttpInputRequest request = channel->ReceiveRequest(false);
        EXPECT_EQ(request.GetMethod().GetName(), std::string("GET"));
        EXPECT_EQ(request->GetURI().GetPath().Std(), "/after");
        channel->Close();
    }
    // One connection per split point, both.size() - 1 in all.
    ASSERT_EQ(proxy->Connections(), static_cast<int>(both.size()) - 1);
    // The peer interrupts what its threads still read when it goes: wait for the last turn-arounds
    // (the node sent each before its channel was handed out) before it goes.
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for the turn-arounds of all both.size() - 1 connections, for up to 30 s.
        turnAroundRead.wait_for(lock, std::chrono::seconds(30), [&] { return turnAroundsRead + 1 >= both.size(); });
    }
    proxy.reset();
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i + 1 < both.size(); ++i)
        EXPECT_EQ(turnArounds[i], "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << "split after byte " << i + 1;
}

}  // namespace
