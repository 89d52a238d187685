// Data channels on request: a proxy asks for one over the node's administration channel (the test
// proxy program, support/RcProxyHarness.h, or a proxy spoken by hand), the node's reverse-channel
// handler opens it and answers; the same request from anyone else is refused without a connection.
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <chrono>
#include <future>
#include <string>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/RcNode.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "platform/KaSec/FdConnection.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::WaitFor;
using KaNuvHttp::NUVReverseChannelHandler;
using KaNuvRcTest::Node;
using KaNuvRcTest::RcProxy;
using KaNuvRcTest::RcProxySettings;
using KaNuvServerTest::RawClient;

constexpr const char* Turn = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A listening socket on 127.0.0.1 that a test expects to see no connection, or one.
class Listener {
public:
    int Port() const { return listener_.GetPort(); }
    // True when a connection arrives within `timeoutMs`.
    bool Accepts(int timeoutMs) {
        try {
            ::close(listener_.Accept(timeoutMs));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    KaSecTest::TcpListener listener_;
};

// A proxy spoken by hand over plain HTTP: it takes the node's "RCCOMM", answers 200, reads the
// turn-around and then writes requests of its own over the channel.
class HandProxy {
public:
    int Port() const { return listener_.GetPort(); }
    // The node's side runs in `open` (it blocks until the turn-around is written).
    template <class F>
    bool Take(F open) {
        auto opened = std::async(std::launch::async, open);
        try {
            fd_ = listener_.Accept(10000);
        } catch (const std::exception&) {
            opened.wait();
            return false;
        }
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (ReadUntil("\r\n\r\n").find("RCCOMM") != 0) return false;
        Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        const bool turned = ReadUntil("\r\n\r\n") == Turn;
        return opened.get() && turned;
    }
    ~HandProxy() {
        if (fd_ >= 0) ::close(fd_);
    }
    void Send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    std::string ReadUntil(const std::string& needle) {
        std::string out;
        char c;
        while (out.find(needle) == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
        return out;
    }
    // True once the node has closed the channel (within the read time-out).
    bool Closed() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    KaSecTest::TcpListener listener_;
    int fd_ = -1;
};

// Whether the answer's head asks to close the connection (field names come in lower case).
bool Closes(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("\r\nconnection: close\r\n") != std::string::npos;
}

std::string DataRequest(const std::string& fields) {
    return "GET /com.qx.ka.nuv.rcserver HTTP/1.1\r\nHost: node\r\n" + fields + "\r\n";
}

class NUVReverseChannelDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyCert = pki.Issue("proxy-core");
        nodeCert = pki.Issue("node-a");
    }
    RcProxySettings Tls() {
        RcProxySettings s;
        s.certificateFile = proxyCert.certificateFile;
        s.keyFile = proxyCert.keyFile;
        s.caFile = pki.GetCaFile();
        return s;
    }
    static std::string Https(int port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

    KaNuvServerTest::ConfigKeys configKeys;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyCert;
    KaSecTest::TestPki::Node nodeCert;
};

// The node with the reverse-channel handler registered at its path.
class HandledNode : public Node {
public:
    HandledNode(KaSecTest::TestPki& pki, const KaSecTest::TestPki::Node* node)
        : Node(pki, node), handler_(Dispatcher()) {
        Dispatcher().Register(&handler_);
    }
    ~HandledNode() { Dispatcher().Deregister(&handler_); }

private:
    NUVReverseChannelHandler handler_;
};

// The node opens its administration channel to the proxy, which then asks it over that channel for
// the data channel `key` (the request is not yet sent).
KaNuvHttp::HttpOutputRequest AskOverChannel(RcProxy& proxy, Node& node, const std::string& key) {
    if (!node.Open({"https://127.0.0.1:" + std::to_string(proxy.Port()) + "/"}, "proxy-core") || !proxy.WaitRecords(1))
        throw std::runtime_error("no administration channel");
    const std::string target = "https://" + node.Key() + "/com.qx.ka.nuv.rcserver/" + key;
    return proxy.Client()->CreateRcRequest(KaNuvHttp::HttpMethod("GET"), KaPaxNet::URI_t(target.c_str()),
                                           KaNuvHttp::HttpOutputRequest::Options());
}

TEST_F(NUVReverseChannelDataTest, AProxyGetsTheDataChannelItAskedForOverItsAdministrationChannel) {
    RcProxy proxy(Tls());
    HandledNode node(pki, &nodeCert);
    KaNuvHttp::HttpOutputRequest request = AskOverChannel(proxy, node, "K9");
    request.SetHeader(KaNuvHttp::HttpHeaderKey("TargetUri"), "tcp://inner:22");
    request.Close();
    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
    EXPECT_STREQ(response.GetStatus().GetCode(), "200");
    const char* key = response.GetHeader(KaNuvHttp::HttpHeaderKey("nuvrcconnkey"));
    EXPECT_STREQ(key ? key : "", "K9");
    // The request's "TargetUri" comes back (the client adds its own "TargetURI", the same field).
    const char* echoed = response.GetHeader(KaNuvHttp::HttpHeaderKey("TargetUri"));
    EXPECT_EQ(std::string(echoed ? echoed : "").rfind("tcp://inner:22,", 0), 0u) << (echoed ? echoed : "");
    response.Close();
    // The channel was opened before the answer: its "RCCOMM" carried the key.
    ASSERT_TRUE(proxy.WaitRecords(2));
    const KaNuvRcTest::RccommRecord data = proxy.Records()[1];
    EXPECT_NE(std::find(data.fields.begin(), data.fields.end(), "nuvconnkey: K9"), data.fields.end())
        << ::testing::PrintToString(data.fields);
    EXPECT_EQ(data.outcome, "turned");
    EXPECT_EQ(data.peerId, "node-a");
    // The dispatcher serves it beside the administration channel.
    EXPECT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 2; }));
}

// A data channel back to the proxy it was asked over must come from that proxy's configured core
// ID, as its administration channel did.
TEST_F(NUVReverseChannelDataTest, AChannelBackToTheAskingProxyChecksItsConfiguredCoreId) {
    for (const char* configured : {"proxy-core", "other-core"}) {
        SCOPED_TRACE(configured);
        RcProxy proxy(Tls());
        HandledNode node(pki, &nodeCert);
        // The node's proxy settings name the proxy with that core ID.
        KaPaxConfig::Configuration_t settings;
        settings.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
        settings.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
        settings.SetAttrValue("RC_CHANNELS", ("127.0.0.1:" + std::to_string(proxy.Port()) + "," + configured).c_str());
        (void)node.Server()->RcProxyConfigUpdated(settings);
        ASSERT_NE(node.Server()->GetRCConfigObject(), nullptr);
        KaNuvHttp::HttpOutputRequest request = AskOverChannel(proxy, node, "K7");
        std::string status;
        try {
            request.Close();
            KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
            status = response.GetStatus().GetCode();
            response.Close();
        } catch (const KaPaxMsg::Exception_t&) {
            status = "failed";
        }
        if (std::string(configured) == "proxy-core") {
            EXPECT_EQ(status, "200");
            EXPECT_TRUE(proxy.WaitRecords(2));
        } else {
            // The node refuses the proxy's certificate before its "RCCOMM": no data channel, and the
            // administration channel ends with the failed request.
            EXPECT_EQ(status, "failed");
            EXPECT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 0; }));
            EXPECT_EQ(proxy.Records().size(), 1u);
        }
    }
}

TEST_F(NUVReverseChannelDataTest, AnEmptyKeyIsRefusedAndEndsTheChannel) {
    RcProxy proxy(Tls());
    HandledNode node(pki, &nodeCert);
    KaNuvHttp::HttpOutputRequest request = AskOverChannel(proxy, node, "");
    request.Close();
    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
    EXPECT_STREQ(response.GetStatus().GetCode(), "400");
    const char* connection = response.GetHeader(KaNuvHttp::HttpHeaderKey("Connection"));
    EXPECT_STREQ(connection ? connection : "", "close");
    response.Close();
    EXPECT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 0; }));
    EXPECT_EQ(proxy.Records().size(), 1u);
}

// The whole path on a node whose dispatcher hosts the handler: its establisher opens the channel
// that RC_CHANNELS names, the status page lists the proxy, the proxy's data-channel request is
// served, and a broken channel is reported and opened again.
TEST_F(NUVReverseChannelDataTest, TheDispatchersHandlerServesTheChannelsItsEstablisherOpened) {
    RcProxy proxy(Tls());
    const std::string proxyKey = "127.0.0.1:" + std::to_string(proxy.Port());
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    // Not on 127.0.0.1: a node there keeps no administration channels.
    KaNuvHttp::HttpServer server =
        KaNuvServerTest::MakeServer({{"SERVER_BIND_ADDR", "127.0.0.2"},
                                     {"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"},
                                     {"RC_CHANNELS", proxyKey + ",proxy-core"},
                                     {"RETRY_INTERVAL", "1"},
                                     {"SSL_OWN_CERTIFICATE_FILENAME", nodeCert.certificateFile},
                                     {"SSL_PRIVATE_KEY_FILENAME", nodeCert.keyFile},
                                     {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}},
                                    "rcnode");
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    ASSERT_TRUE(proxy.WaitRecords(1, std::chrono::seconds(10)));
    const std::string nodeKey = "127.0.0.2:" + std::to_string(server.GetPort());
    const auto report = [&](bool html) {
        KaPaxIo::CharArrayOutputStream_t out;
        dispatcher->WriteServerInfo(out, html, true);
        return std::string(out.GetData(), static_cast<size_t>(out.GetLength()));
    };
    EXPECT_TRUE(WaitFor([&] { return report(false).find(proxyKey) != std::string::npos; })) << report(false);
    EXPECT_NE(report(true).find("<pre>"), std::string::npos);
    EXPECT_NE(report(true).find(proxyKey), std::string::npos);

    const std::string target = "https://" + nodeKey + "/com.qx.ka.nuv.rcserver/K3";
    KaNuvHttp::HttpOutputRequest request = proxy.Client()->CreateRcRequest(
        KaNuvHttp::HttpMethod("GET"), KaPaxNet::URI_t(target.c_str()), KaNuvHttp::HttpOutputRequest::Options());
    request.Close();
    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
    EXPECT_STREQ(response.GetStatus().GetCode(), "200");
    response.Close();
    ASSERT_TRUE(proxy.WaitRecords(2));
    const KaNuvRcTest::RccommRecord data = proxy.Records()[1];
    EXPECT_NE(std::find(data.fields.begin(), data.fields.end(), "nuvconnkey: K3"), data.fields.end());

    // The proxy drops the administration channel: the node notices and opens a new one.
    ASSERT_TRUE(proxy.DropChannel(nodeKey));
    EXPECT_TRUE(proxy.WaitRecords(3, std::chrono::seconds(10)));
    dispatcher.RemoveAllServers();
    EXPECT_EQ(dispatcher->GetReverseChannelHandler(), nullptr);
}

// A node (TLS, with its certificate) whose administration channel goes to a proxy spoken by hand,
// in plain HTTP.
class NUVReverseChannelHandTest : public NUVReverseChannelDataTest {
protected:
    void SetUp() override {
        NUVReverseChannelDataTest::SetUp();
        node = std::make_unique<HandledNode>(pki, &nodeCert);
        ASSERT_TRUE(hand.Take(
            [this] { return node->Open({"http://127.0.0.1:" + std::to_string(hand.Port()) + "/"}) != nullptr; }));
    }
    void TearDown() override { node.reset(); }
    // The head of the node's answer to a data-channel request with `fields`.
    std::string Ask(const std::string& fields) {
        hand.Send(DataRequest(fields));
        return hand.ReadUntil("\r\n\r\n");
    }

    HandProxy hand;
    std::unique_ptr<HandledNode> node;
};

TEST_F(NUVReverseChannelHandTest, TheProxyTheRequestNamesGetsTheChannel) {
    RcProxy proxy(Tls());
    const std::string answer =
        Ask("NUVRcConnKey: K5\r\nRCPServerKey: 127.0.0.1:" + std::to_string(proxy.Port()) + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    std::string lower = answer;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("\r\nnuvrcconnkey: k5\r\n"), std::string::npos) << answer;
    // No "TargetUri" asked, none echoed.
    EXPECT_EQ(lower.find("targeturi"), std::string::npos) << answer;
    // Bodiless, and said so in the head: nothing follows it, not even an empty chunk.
    EXPECT_NE(lower.find("\r\ncontent-length: 0\r\n"), std::string::npos) << answer;
    EXPECT_EQ(lower.find("transfer-encoding"), std::string::npos) << answer;
    ASSERT_TRUE(proxy.WaitRecords(1));
    const KaNuvRcTest::RccommRecord data = proxy.Records()[0];
    EXPECT_NE(std::find(data.fields.begin(), data.fields.end(), "nuvconnkey: K5"), data.fields.end())
        << ::testing::PrintToString(data.fields);
    EXPECT_EQ(data.outcome, "turned");
    // The administration channel serves on.
    EXPECT_FALSE(Closes(answer));
}

TEST_F(NUVReverseChannelHandTest, AKeyWithAControlByteIsRefused) {
    Listener elsewhere;
    // A tab passes the header reader; a key cannot carry it into the node's "RCCOMM".
    const std::string answer =
        Ask("NUVRcConnKey: K\tZ\r\nRCPServerKey: 127.0.0.1:" + std::to_string(elsewhere.Port()) + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_TRUE(hand.Closed());
    EXPECT_FALSE(elsewhere.Accepts(0));
}

TEST_F(NUVReverseChannelHandTest, AKeyOverAKibibyteIsRefused) {
    Listener elsewhere;
    const std::string answer = Ask("NUVRcConnKey: " + std::string(1025, 'k') +
                                   "\r\nRCPServerKey: 127.0.0.1:" + std::to_string(elsewhere.Port()) + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_TRUE(Closes(answer)) << answer;
    EXPECT_TRUE(hand.Closed());
    EXPECT_FALSE(elsewhere.Accepts(0));
}

TEST_F(NUVReverseChannelHandTest, AKeyOfAKibibyteIsTaken) {
    Listener elsewhere;
    hand.Send(DataRequest("NUVRcConnKey: " + std::string(1024, 'k') +
                          "\r\nRCPServerKey: 127.0.0.1:" + std::to_string(elsewhere.Port()) + "\r\n"));
    // The node dials the proxy the request names (TLS, which this listener does not speak).
    EXPECT_TRUE(elsewhere.Accepts(10000));
}

TEST_F(NUVReverseChannelHandTest, AnUnusableProxyKeyIsRefused) {
    const std::string answer = Ask("NUVRcConnKey: K1\r\nRCPServerKey: 127.0.0.1:65536\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_TRUE(hand.Closed());
}

// The node's own port: nobody but a proxy over an administration channel gets a data channel.
TEST_F(NUVReverseChannelDataTest, TheRequestOnTheNodesOwnPortIsForbiddenAndDialsNothing) {
    HandledNode node(pki, nullptr);
    Listener elsewhere;
    const std::string named = "RCPServerKey: 127.0.0.1:" + std::to_string(elsewhere.Port()) + "\r\n";
    for (const std::string& fields :
         {"NUVRcConnKey: K1\r\n" + named, named, std::string("NUVRcConnKey: K1\r\n"), std::string()}) {
        SCOPED_TRACE(fields);
        RawClient client(node.Server().GetPort());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(DataRequest(fields)));
        bool closed = false;
        const std::string answer = client.ReadAll(&closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
        EXPECT_TRUE(Closes(answer)) << answer;
        EXPECT_TRUE(closed);
        // The answer follows the decision: a connection the node made would wait here already.
        EXPECT_FALSE(elsewhere.Accepts(0));
    }
}

// A data channel that cannot be opened (nothing listens where it would go) is refused 502 over the
// administration channel, which stays: the proxy's next request over it is answered as well.
TEST_F(NUVReverseChannelDataTest, AChannelThatCannotBeOpenedIsAnswered502AndTheAdministrationChannelStays) {
    HandledNode node(pki, &nodeCert);
    int nobody = 0;
    {
        Listener gone;
        nobody = gone.Port();
    }
    HandProxy hand;
    ASSERT_TRUE(
        hand.Take([&] { return node.Open({"http://127.0.0.1:" + std::to_string(hand.Port()) + "/"}) != nullptr; }));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        hand.Send(DataRequest("NUVRcConnKey: K" + std::to_string(i) +
                              "\r\nRCPServerKey: 127.0.0.1:" + std::to_string(nobody) + "\r\n"));
        const std::string answer = hand.ReadUntil("\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
        EXPECT_FALSE(Closes(answer)) << answer;
    }
}

// A data channel that the dispatcher cannot serve (a pipelining one serves no handed-over
// connection) is closed, and the proxy is told 503 with a close.
TEST_F(NUVReverseChannelDataTest, AChannelTheDispatcherCannotServeIsClosedAndAnswered503) {
    RcProxy proxy(Tls());
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("OPTIMIZATION", "pipelining");
    KaNuvHttp::Dispatcher pipelining(config, true, false);
    Node node(pki, &nodeCert);
    NUVReverseChannelHandler handler(pipelining);
    node.Dispatcher().Register(&handler);
    HandProxy hand;
    ASSERT_TRUE(
        hand.Take([&] { return node.Open({"http://127.0.0.1:" + std::to_string(hand.Port()) + "/"}) != nullptr; }));
    hand.Send(DataRequest("NUVRcConnKey: K8\r\nRCPServerKey: 127.0.0.1:" + std::to_string(proxy.Port()) + "\r\n"));
    const std::string answer = hand.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_TRUE(Closes(answer)) << answer;
    EXPECT_TRUE(hand.Closed());
    // The channel was opened (and closed at once: the proxy may see its end before it has taken the
    // turn-around).
    ASSERT_TRUE(proxy.WaitRecords(1));
    const KaNuvRcTest::RccommRecord data = proxy.Records()[0];
    EXPECT_NE(std::find(data.fields.begin(), data.fields.end(), "nuvconnkey: K8"), data.fields.end());
    node.Dispatcher().Deregister(&handler);
}

}  // namespace
