// The dispatcher's connection handler. A kept-alive connection that goes idle gives its empty input
// buffers back and takes them again at its next activity: nothing that has arrived may be lost with
// them (requests pipelined behind others, requests and TLS records that come in pieces across
// activities are all answered). Connections closed while their requests are served end cleanly.
#include "KaNuvHttp/DisSocketHandler.h"
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

using KaNuvDisTest::ServedHandler;

std::string Get(const std::string& path) { return "GET /a/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
std::string Served(const std::string& path) { return "served /" + path; }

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
        // The test's clients are closed: their connections end, and with them the pool.
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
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

    const int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);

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

TEST_F(DisSocketHandlerTest, TlsRequestsPipelinedAndRecordsCutAtEveryByteAreAnsweredAcrossIdleTimes) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    const int port = StartTls(pki, node);
    KaNuvDisTest::TlsRecordClient client(port, pki.GetCaFile());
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

// Answers with a body written in pieces after a little work, so that clients that go away meet it
// in the middle; counts the calls that begin, or are still running, once it has been taken away.
class BusyHandler : public KaNuvHttp::URIHandler {
public:
    static constexpr int PieceBytes = 2048;
    static constexpr int Pieces = 8;

    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        if (gone.load()) ++lateCalls;
        ++calls;
        for (int i = 0; i < 200; ++i) std::this_thread::yield();
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(PieceBytes * Pieces);
        const std::string piece(PieceBytes, 'b');
        for (int i = 0; i < Pieces; ++i) {
            response.Write(piece.data(), PieceBytes);
            response.Flush();
        }
        response.Close();
        if (gone.load()) ++lateCalls;
    }
    const char* GetURI() override { return "/busy/"; }
    bool GetThreadAwareFlag() const override { return true; }

    std::atomic<bool> gone{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
};

// One client connection that reads whole answers (head and sized body) and tells an answer from a
// connection the server closed and from a server that never answers.
class AnswerClient {
public:
    enum class Outcome { Answered, Closed, Hung };

    AnswerClient(int port, int timeoutMs) : client_(port, timeoutMs) {}

    bool Connected() const { return client_.Connected(); }
    bool Send(const std::string& bytes) { return client_.Send(bytes); }
    // The close that ends the connection with a reset instead of an orderly end.
    void Reset() {
        linger l{1, 0};
        ::setsockopt(client_.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    Outcome ReadAnswer() {
        for (;;) {
            const size_t head = data_.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::string lower = data_.substr(0, head);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t at = lower.find("content-length:");
                const size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
                if (data_.size() >= head + 4 + length) {
                    data_.erase(0, head + 4 + length);
                    return Outcome::Answered;
                }
            }
            char buf[8192];
            const ssize_t n = ::recv(client_.Fd(), buf, sizeof buf, 0);
            if (n > 0) {
                data_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno == ECONNRESET) return Outcome::Closed;
            return Outcome::Hung;
        }
    }

private:
    RawClient client_;
    std::string data_;
};

// A default handler (it runs on the set thread) is at work while its server is removed: the pool's
// passes of closes find its connection active and leave it. When the handler returns, its
// connection must leave with the pool, although its client keeps it open: otherwise the set and
// its thread stay as long as the client does.
TEST_F(DisSocketHandlerTest, ConnectionServedWhileItsServerGoesLeavesWhenItsHandlerReturns) {
    struct Blocking : KaNuvHttp::URIHandler {
        void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
            entered.set_value();
            release.get_future().wait();
            KaNuvDisTest::AnswerOk(request, "late");
        }
        const char* GetURI() override { return "/"; }
        std::promise<void> entered, release;
    } blocking;
    dispatcher->Register(&blocking, true);
    const int port = Start();
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    RawClient client(port);
    ASSERT_TRUE(client.Send(Get("x")));
    ASSERT_EQ(blocking.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::thread remover([&] { dispatcher.RemoveAllServers(); });
    // The handler is still linked, so the pool lives until it has marked itself going.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pool->IsToBeDeleted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool marked = pool->IsToBeDeleted();
    blocking.release.set_value();
    remover.join();
    ASSERT_TRUE(marked);
    EXPECT_NE(client.ReadUntil("late").find("late"), std::string::npos);
    // The client has not closed: only the server can end the connection, and with it the threads.
    EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    dispatcher.Deregister(&blocking);
}

// Clients close their connections while set threads serve their requests (orderly, with a reset,
// before the answer, in the middle of a request), eviction closes the idle ones at every new
// connection, and the servers are removed and the handler deregistered in the middle of it all.
// Every request is answered or its connection closed, the handler is never called once it has
// been deregistered, and every pool, set and thread is gone at the end.
TEST_F(DisSocketHandlerTest, ClientsClosingWhileTheirRequestsAreServedStress) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int ReadTimeoutMs = 20000;
#else
    constexpr int ReadTimeoutMs = 5000;
#endif
    constexpr int Clients = 4;
    constexpr int Rounds = 60;
    server = MakeServer({{"MAX_CONNECTIONS", "6"}});
    BusyHandler busy;
    dispatcher.Register(&busy);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int port = server.GetPort();
    const std::string request = "GET /busy/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<int> rounds{0};
    std::atomic<int> answered{0};
    std::atomic<int> hung{0};
    // One request served before the load: on a busy machine the clients' connections may all be
    // evicted before a set thread reads them, and the run would prove nothing about serving.
    {
        AnswerClient first(port, ReadTimeoutMs);
        ASSERT_TRUE(first.Send(request));
        ASSERT_EQ(first.ReadAnswer(), AnswerClient::Outcome::Answered);
        ++answered;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> clients;
    for (int t = 0; t < Clients; ++t) {
        clients.emplace_back([&, t] {
            auto expect = [&](AnswerClient::Outcome outcome) {
                if (outcome == AnswerClient::Outcome::Answered) ++answered;
                if (outcome == AnswerClient::Outcome::Hung) ++hung;
                return outcome == AnswerClient::Outcome::Answered;
            };
            for (int i = 0; i < Rounds && std::chrono::steady_clock::now() < deadline; ++i, ++rounds) {
                AnswerClient client(port, ReadTimeoutMs);
                if (!client.Connected()) continue;
                switch ((i + t) % 5) {
                    case 0:
                        // Kept alive for a second request; eviction may close it in between.
                        if (client.Send(request) && expect(client.ReadAnswer()) && client.Send(request))
                            expect(client.ReadAnswer());
                        break;
                    case 1: client.Send(request); break;
                    case 2:
                        client.Send(request);
                        client.Reset();
                        break;
                    case 3:
                        if (client.Send(request + request)) expect(client.ReadAnswer());
                        break;
                    default: client.Send(request.substr(0, 20)); break;
                }
            }
        });
    }
    // Half-way, the servers go and the handler with them, while the clients go on.
    while (rounds.load() < Clients * Rounds / 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&busy);
    busy.gone = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(hung.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(busy.calls.load(), 0);
    EXPECT_EQ(busy.lateCalls.load(), 0);
    // The last connections have ended: their pool, its sets and their threads with them.
    EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    RawClient refused(port);
    EXPECT_FALSE(refused.Connected());
}

}  // namespace
