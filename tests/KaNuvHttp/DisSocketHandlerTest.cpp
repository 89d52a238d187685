// A kept-alive connection that goes idle gives its empty input buffers back and takes them again at
// its next activity. Nothing that has arrived may be lost with them: requests pipelined behind
// others, requests and TLS records that come in pieces across activities are all answered.
#include "KaNuvHttp/DisSocketHandler.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaSecSsl/SslClientConnection.h"
#include "platform/KaSec/FdConnection.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

// Answers 200 with "served <path>;".
class ServedHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        const std::string body = "served " + uri.GetPath().Std() + ";";
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
    const char* GetURI() override { return "/a/"; }
    bool GetThreadAwareFlag() const override { return true; }
};

std::string Get(const std::string& path) { return "GET /a/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
std::string Served(const std::string& path) { return "served /" + path + ";"; }

// Bytes the server has not read yet from its established connections on `port`, -1 when the
// kernel's table cannot be read.
long ServerReceiveQueue(int port) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return -1;
    std::string line;
    std::getline(table, line);
    long total = 0;
    while (std::getline(table, line)) {
        unsigned localPort = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%*x %x %lx:%lx", &localPort, &state, &tx, &rx) != 4) continue;
        if (static_cast<int>(localPort) == port && state == 1) total += static_cast<long>(rx);
    }
    return total;
}

class DisSocketHandlerTest : public ::testing::Test {
protected:
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&handler);
    }

    int Start(std::vector<std::pair<std::string, std::string>> serverKeys = {}) {
        server = MakeServer(std::move(serverKeys));
        dispatcher.Register(&handler);
        EXPECT_TRUE(dispatcher.AddServer(server, false));
        return server.GetPort();
    }
    int StartTls(const KaSecTest::TestPki& pki, const KaSecTest::TestPki::Node& node) {
        return Start({{"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
                      {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
                      {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}});
    }

    // True once the server has read everything its clients sent and no connection is being served:
    // the handler has gone idle after what arrived (and dropped its empty buffers).
    bool ServerTookAllAndWentIdle() {
        KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pool || ServerReceiveQueue(server.GetPort()) != 0 || pool->GetActiveCount() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!pool) pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
        }
        return true;
    }

    KaNuvServerTest::ConfigKeys keys;
    ServedHandler handler;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    KaNuvHttp::HttpServer server;
};

TEST_F(DisSocketHandlerTest, RequestsPipelinedAndCutAtEveryByteAreAnsweredAcrossIdleTimes) {
    const int port = Start();
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    const std::string cut = Get("cut");
    for (size_t at = 1; at < cut.size(); ++at) {
        const std::string n = std::to_string(at);
        // Two whole requests and the start of a third come together: the buffer holds the second
        // (and then the third's start) when the first is answered.
        ASSERT_TRUE(client.Send(Get("one" + n) + Get("two" + n) + cut.substr(0, at)));
        const std::string replies = client.ReadUntil(Served("two" + n));
        EXPECT_NE(replies.find(Served("one" + n)), std::string::npos) << at << ": " << replies;
        ASSERT_NE(replies.find(Served("two" + n)), std::string::npos) << at << ": " << replies;
        ASSERT_TRUE(ServerTookAllAndWentIdle()) << at;
        ASSERT_TRUE(client.Send(cut.substr(at)));
        ASSERT_NE(client.ReadUntil(Served("cut")).find(Served("cut")), std::string::npos) << at;
        ASSERT_TRUE(ServerTookAllAndWentIdle()) << at;
    }
    // Idle with nothing left: the next request takes the buffer again.
    ASSERT_TRUE(client.Send(Get("last")));
    EXPECT_NE(client.ReadUntil(Served("last")).find(Served("last")), std::string::npos);
}

// A TLS client whose next record can be cut: the server holds part of a record it cannot decrypt yet.
class TlsClient {
public:
    TlsClient(int port, const std::string& caFile)
        : connection_(KaSecTest::TcpListener::Connect(port), 20000, false), ssl_(Handshake(port, caFile)) {}
    ~TlsClient() { connection_.Close(); }

    // Writes `requests` in one record, of which only the first `passBytes` go out (all when
    // negative); true once they have.
    bool Send(const std::string& requests, int passBytes = -1) {
        if (passBytes >= 0) connection_.HoldNextWrite(passBytes);
        ssl_.GetOutputStream().Write(requests.data(), static_cast<int>(requests.size()));
        ssl_.GetOutputStream().Flush();
        return passBytes < 0 || connection_.WaitHeld(10000);
    }
    // The record whose rest was held goes out whole; the bytes of a cut record already sent stay.
    void Release() { connection_.ReleaseHeld(); }
    // Reads until `needle` came, the end, or 64 KiB.
    std::string ReadUntil(const std::string& needle) {
        std::string answer;
        char buf[4096];
        try {
            for (int n = 0; answer.find(needle) == std::string::npos && answer.size() < 65536 &&
                            (n = ssl_.GetInputStream().Read(buf, sizeof buf)) > 0;)
                answer.append(buf, static_cast<size_t>(n));
        } catch (const std::exception& e) {
            answer += std::string("failed: ") + e.what();
        }
        return answer;
    }

private:
    KaSecSsl::SslClientConnection Handshake(int port, const std::string& caFile) {
        KaSecSsl::SslConnection::Options options;
        options.SetTrustedCertificatesFilename(caFile);
        return KaSecSsl::SslClientConnection(connection_, "127.0.0.1:" + std::to_string(port), options);
    }

    KaSecTest::FdConnection connection_;
    KaSecSsl::SslClientConnection ssl_;
};

TEST_F(DisSocketHandlerTest, TlsRequestsPipelinedAndRecordsCutAtEveryByteAreAnsweredAcrossIdleTimes) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    const int port = StartTls(pki, node);
    TlsClient client(port, pki.GetCaFile());
    // Two requests in one record, then two records in one write: the second request waits decrypted
    // in the buffer over TLS, or as a whole record in the TLS layer, when the first is answered.
    ASSERT_TRUE(client.Send(Get("one") + Get("two")));
    std::string replies = client.ReadUntil(Served("two"));
    EXPECT_NE(replies.find(Served("one")), std::string::npos) << replies;
    EXPECT_NE(replies.find(Served("two")), std::string::npos) << replies;
    ASSERT_TRUE(ServerTookAllAndWentIdle());
    // The record of a request is cut at every byte: the server takes in the first part, goes
    // idle, and answers once the rest has come.
    const std::string cut = Get("cut");
    // Record header (5) + request + the AEAD tag (16): every cut lies inside it.
    const int recordBytes = 5 + static_cast<int>(cut.size()) + 16;
    for (int at = 1; at < recordBytes; ++at) {
        ASSERT_TRUE(client.Send(cut, at)) << at;
        ASSERT_TRUE(ServerTookAllAndWentIdle()) << at;
        client.Release();
        const std::string answer = client.ReadUntil(Served("cut"));
        ASSERT_NE(answer.find(Served("cut")), std::string::npos) << at << ": " << answer;
        ASSERT_TRUE(ServerTookAllAndWentIdle()) << at;
    }
    ASSERT_TRUE(client.Send(Get("last")));
    EXPECT_NE(client.ReadUntil(Served("last")).find(Served("last")), std::string::npos);
}

}  // namespace
