// Reverse channels between a node on its dispatcher and the test proxy program
// (support/RcProxyHarness.h) over loopback: the handshake as the proxy records it, the node's
// information pages served over the channel, TLS that goes on past the turn-around, the Parts'
// edge cases, server keys bound to core IDs, and bad input from a node.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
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
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvHttp/support/WireTap.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaSecSsl/SslClientConnection.h"
#include "platform/KaSec/FdConnection.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::WaitFor;
using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::RcOptions;
using KaNuvRcTest::RcProxy;
using KaNuvRcTest::RcProxySettings;
using KaNuvServerTest::RawClient;
using KaPaxArray::CharArray_t;

constexpr const char* Turn = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

// A node: its dispatcher serves its TLS (or plain) server and the channels it opens.
class Node {
public:
    Node(KaSecTest::TestPki& pki, const KaSecTest::TestPki::Node* node)
        : dispatcher_(KaPaxConfig::Configuration_t(), true, false) {
        std::vector<std::pair<std::string, std::string>> keys;
        KaPaxConfig::Configuration_t client;
        if (node) {
            keys = {{"SSL_OWN_CERTIFICATE_FILENAME", node->certificateFile},
                    {"SSL_PRIVATE_KEY_FILENAME", node->keyFile},
                    {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}};
            client.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", node->certificateFile.c_str());
            client.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", node->keyFile.c_str());
            client.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
        }
        server_ = KaNuvServerTest::MakeServer(keys, "rcnode");
        client_ = HttpClient(client);
        dispatcher_.AddServer(server_, false);
    }
    ~Node() { dispatcher_.RemoveAllServers(); }

    std::string Key() { return "127.0.0.1:" + std::to_string(server_.GetPort()); }
    HttpServer& Server() { return server_; }
    HttpClient& Client() { return client_; }
    KaNuvHttp::Dispatcher& Dispatcher() { return dispatcher_; }
    KaNuvHttp::DisSocketSetPool* Pool() { return dispatcher_->GetServerPool()->GetSocketSetPool(server_); }

    // Opens an administration channel to the first usable proxy and hands it to the dispatcher.
    HttpServerConnection* Open(const std::vector<std::string>& proxies, const std::string& proxyId = "",
                               const char* key = "1") {
        std::vector<KaPaxNet::URI_t> uris;
        for (const std::string& p : proxies) uris.emplace_back(p.c_str());
        HttpServerConnection* channel = client_->CreateReverseChannel(
            uris.data(), static_cast<int>(uris.size()), server_, RcOptions(CharArray_t(key), {}, proxyId));
        const std::string name = (*channel)->GetServerKey().ToStdString();
        if (!dispatcher_->AddConnection(
                channel, server_,
                KaNuvHttp::DisSocketHandler::Options(KaNuvHttp::DisSocketHandler::Options::ReverseAdmin, name)))
            delete channel;
        return channel;
    }

private:
    KaNuvHttp::Dispatcher dispatcher_;
    HttpServer server_;
    HttpClient client_;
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

}  // namespace
