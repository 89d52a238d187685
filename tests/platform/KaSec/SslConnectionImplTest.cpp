// One TLS connection used from several threads over the platform's sockets: a read
// and a write at the same time, Close ending blocked calls at once, readiness and
// Available answered without waiting, and the handshake time limit whatever the
// socket's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/SocketHandler_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SslClientConnection.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/OpensslServer.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"
#include "support/CaseName.h"
#include "support/Waiting.h"

namespace {

using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A finished TLS connection over two platform sockets on loopback; time-out 0 on
// both sockets, so that only Close can end a blocked read.
struct SslPair {
    KaPaxNet::Socket_t clientSocket;
    KaPaxNet::Socket_t serverSocket;
    std::optional<KaSecSsl::SslClientConnection> client;
    std::optional<KaSecSsl::SslServerConnection> server;
};

class SslConnectionImplTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = std::make_unique<TestPki>();
        node_ = pki_->Issue("core-threads");
    }
    static void TearDownTestSuite() { pki_.reset(); }

    static Options ServerOptions() {
        Options o;
        o.SetOwnCertificate(node_.certificateFile, node_.keyFile, "");
        return o;
    }
    static Options ClientOptions() {
        Options o;
        o.SetTrustedCertificatesFilename(pki_->GetCaFile());
        return o;
    }

    static std::unique_ptr<SslPair> Connect() {
        auto pair = std::make_unique<SslPair>();
        KaPaxNet::ServerSocket_t listener(0, 5, KaPaxStr::String_t("127.0.0.1"));
        auto accepted = std::async(std::launch::async, [&listener] {
            KaPaxNet::Socket_t s = listener.Accept();
            s.SetSoTimeout(10000);
            KaSecSsl::SslServerConnection ssl(s, ServerOptions());
            s.SetSoTimeout(0);
            return std::make_pair(s, ssl);
        });
        pair->clientSocket = KaPaxNet::Socket_t(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
        pair->clientSocket.SetSoTimeout(10000);
        pair->client.emplace(pair->clientSocket, KaPaxStr::String_t("127.0.0.1"), ClientOptions());
        pair->clientSocket.SetSoTimeout(0);
        EXPECT_EQ(accepted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto [socket, server] = accepted.get();
        pair->serverSocket = socket;
        pair->server.emplace(server);
        return pair;
    }

    static std::unique_ptr<TestPki> pki_;
    static TestPki::Node node_;
};

std::unique_ptr<TestPki> SslConnectionImplTest::pki_;
TestPki::Node SslConnectionImplTest::node_;

// Reads until the end or a failure; the count of bytes read, also kept in `count` as it grows.
long long Drain(const KaPaxIo::InputStream_t& in, std::atomic<long long>& count) {
    char buf[16384];
    try {
        for (int n; (n = in.Read(buf, sizeof buf)) > 0;) count += n;
    } catch (const KaPaxIo::IOException_t&) {
    }
    return count.load();
}

long long Drain(const KaPaxIo::InputStream_t& in) {
    std::atomic<long long> count{0};
    return Drain(in, count);
}

// Writes blocks until a failure or `stop`; the count of bytes written, also kept in `count`.
long long Flood(const KaPaxIo::OutputStream_t& out, const std::atomic<bool>& stop, std::atomic<long long>& count) {
    std::string block(8192, 'w');
    try {
        while (!stop.load()) {
            out.Write(block.data(), static_cast<int>(block.size()));
            out.Flush();
            count += static_cast<long long>(block.size());
        }
    } catch (const KaPaxIo::IOException_t&) {
    }
    return count.load();
}

long long Flood(const KaPaxIo::OutputStream_t& out, const std::atomic<bool>& stop) {
    std::atomic<long long> count{0};
    return Flood(out, stop, count);
}

// Waits (at most 10 s) until `count` has moved.
bool Moved(const std::atomic<long long>& count) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (count.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    return count.load() > 0;
}

TEST_F(SslConnectionImplTest, AWriteGoesOutWhileAnotherThreadIsBlockedReading) {
    auto p = Connect();
    auto reader = std::async(std::launch::async, [&] { return Drain(p->server->GetInputStream()); });
    ASSERT_TRUE(KaNuvTest::StillBlocked(reader, milliseconds(200)));
    auto writer = std::async(std::launch::async, [&] {
        p->server->GetOutputStream().Write("pong", 4);
        p->server->GetOutputStream().Flush();
    });
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the write waited for the read";
    EXPECT_EQ(KaSecTest::ReadExactly(p->client->GetInputStream(), 4), "pong");
    p->server->Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    p->client->Close();
}

// The read has no time-out and the peer sends nothing: a Close that did not end it would leave it
// waiting for ever.
TEST_F(SslConnectionImplTest, CloseEndsABlockedRead) {
    auto p = Connect();
    auto reader = std::async(std::launch::async, [&] { return Drain(p->server->GetInputStream()); });
    ASSERT_TRUE(KaNuvTest::StillBlocked(reader, milliseconds(200)));
    const auto start = Clock::now();
    p->server->Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    EXPECT_EQ(reader.get(), 0);
    char c;
    EXPECT_EQ(p->client->GetInputStream().Read(&c, 1), -1);  // the closing alert arrived
    p->client->Close();
}

TEST_F(SslConnectionImplTest, DecryptedBytesKeepTheConnectionReadyWhileAWriterIsBlocked) {
    auto p = Connect();
    std::string data(100, 'd');
    p->client->GetOutputStream().Write(data.data(), 100);
    p->client->GetOutputStream().Flush();
    auto in = p->server->GetInputStream();
    EXPECT_EQ(KaSecTest::ReadExactly(in, 10), std::string(10, 'd'));
    // The client reads nothing: the server's writer fills the socket buffers and blocks.
    std::atomic<bool> stop{false};
    auto writer = std::async(std::launch::async, [&] { return Flood(p->server->GetOutputStream(), stop); });
    ASSERT_TRUE(KaNuvTest::StillBlocked(writer, milliseconds(500)));
    EXPECT_TRUE(p->server->GetImpl()->HasBufferedInput());
    EXPECT_EQ(p->server->GetPendingCount(), 90);
    auto rest = std::async(std::launch::async, [&] { return KaSecTest::ReadExactly(in, 90); });
    ASSERT_EQ(rest.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read waited for the writer";
    EXPECT_EQ(rest.get(), std::string(90, 'd'));
    EXPECT_FALSE(p->server->GetImpl()->HasBufferedInput());
    stop = true;
    const auto start = Clock::now();
    p->server->Close();
    // The client reads nothing: a writer that Close did not end would stay blocked for ever.
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    p->client->Close();
}

// Reads ten bytes per activity, as a handler that parses in small steps does.
class TenBytesAtATime : public KaPaxNet::SocketHandler_t {
public:
    TenBytesAtATime(const KaPaxIo::InputStream_t& in, std::atomic<int>& got) : in_(in), got_(got) {}
    void Process(KaPaxIo::Connection_t&) override {
        char buf[10];
        int n = in_.Read(buf, sizeof buf);
        if (n > 0) got_ += n;
    }

private:
    KaPaxIo::InputStream_t in_;
    std::atomic<int>& got_;
};

// A socket set serves decrypted bytes that wait in the TLS layer although other
// threads write to the same connection all the while.
TEST_F(SslConnectionImplTest, SocketSetServesEveryRecordWhileOtherThreadsWrite) {
    constexpr int Records = 10;
    constexpr int RecordBytes = 100;
    auto p = Connect();
    std::atomic<int> got{0};
    TenBytesAtATime handler(p->server->GetInputStream(), got);
    KaPaxNet::SocketSet_t set(8);
    set.Add(p->serverSocket, &handler);
    ASSERT_TRUE(set.SetInputLayer(p->serverSocket, *p->server));
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&set] {
            try {
                while (set.Wait()) {
                }
            } catch (...) {
            }
        });
    std::atomic<bool> stop{false};
    std::vector<std::future<long long>> writers;
    for (int i = 0; i < 3; ++i)
        writers.push_back(std::async(std::launch::async, [&] { return Flood(p->server->GetOutputStream(), stop); }));
    auto drain = std::async(std::launch::async, [&] { return Drain(p->client->GetInputStream()); });

    const std::string record(RecordBytes, 'r');
    for (int i = 0; i < Records; ++i) {
        p->client->GetOutputStream().Write(record.data(), RecordBytes);
        p->client->GetOutputStream().Flush();
        std::this_thread::sleep_for(milliseconds(2));
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (got.load() < Records * RecordBytes && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(got.load(), Records * RecordBytes) << "bytes left unserved in the TLS layer";

    stop = true;
    set.Close();
    for (auto& t : waiters) t.join();
    p->server->Close();
    for (auto& w : writers) ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    p->client->Close();
    ASSERT_EQ(drain.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Three threads on one connection: one reads, one writes, one closes. Whatever each
// is doing at that moment (blocked on the network, or busy), both the reader and the
// writer end after Close, where a peer that stopped reading or writing would otherwise hold them
// for ever; the peer's threads likewise after its Close.
TEST_F(SslConnectionImplTest, ReadWriteAndCloseFromThreeThreadsAllEnd) {
    constexpr int Rounds = 24;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto p = Connect();
        // Round kinds: peer active both ways; peer not reading (server writer blocked);
        // peer not writing (server reader blocked).
        const int kind = round % 3;
        std::atomic<bool> stopPeer{false};
        std::atomic<long long> peerRead{0}, peerWritten{0}, serverRead{0}, serverWritten{0};
        auto peerReader = std::async(std::launch::async, [&] {
            if (kind == 1) return 0LL;
            return Drain(p->client->GetInputStream(), peerRead);
        });
        auto peerWriter = std::async(std::launch::async, [&] {
            if (kind == 2) return 0LL;
            return Flood(p->client->GetOutputStream(), stopPeer, peerWritten);
        });
        std::atomic<bool> stopServer{false};
        auto reader = std::async(std::launch::async, [&] { return Drain(p->server->GetInputStream(), serverRead); });
        auto writer = std::async(std::launch::async,
                                 [&] { return Flood(p->server->GetOutputStream(), stopServer, serverWritten); });
        // Traffic first, then Close at a varying moment within it.
        EXPECT_TRUE(Moved(serverWritten));
        EXPECT_TRUE(kind == 1 || Moved(peerRead));
        EXPECT_TRUE(kind == 2 || Moved(serverRead));
        std::this_thread::sleep_for(milliseconds((round * 7) % 40));
        auto closer = std::async(std::launch::async, [&] { p->server->Close(); });
        const auto start = Clock::now();
        ASSERT_EQ(closer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Close waited";
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "reader kept going";
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "writer kept going";
        EXPECT_LT(Clock::now() - start, milliseconds(5000));
        stopPeer = true;
        p->client->Close();
        ASSERT_EQ(peerReader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        ASSERT_EQ(peerWriter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

// Available never waits and tells a finished peer (-1) from one that is quiet (0).
struct PeerAct {
    const char* name;
    int expected;  // 1: some bytes (> 0)
    void (*act)(SslPair&);
};

void PrintTo(const PeerAct& c, std::ostream* os) { *os << c.name; }

class SslAvailable : public SslConnectionImplTest, public ::testing::WithParamInterface<PeerAct> {};

TEST_P(SslAvailable, AnswersWithoutWaiting) {
    const PeerAct& c = GetParam();
    auto p = Connect();
    c.act(*p);
    auto in = p->server->GetInputStream();
    int answer = 0;
    // The peer's bytes need a moment to arrive: ask until they are seen (a quiet peer: once).
    const auto until = Clock::now() + std::chrono::seconds(30);
    do {
        const auto asked = Clock::now();
        answer = in.Available();
        // The sockets have no read time-out: an Available that waited for the peer would stay.
        EXPECT_LT(Clock::now() - asked, milliseconds(5000));
        if (answer != 0) break;
        std::this_thread::sleep_for(milliseconds(20));
    } while (Clock::now() < until && c.expected != 0);
    if (c.expected > 0)
        EXPECT_GT(answer, 0);
    else
        EXPECT_EQ(answer, c.expected);
    // Nothing changes any more: a hundred asks give the same answer, and one that waited even
    // 50 ms (a poll with a short time-out) would take 5 s together.
    int changed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) {
        const int again = in.Available();
        changed += answer > 0 ? again <= 0 : again != answer;
    }
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    EXPECT_EQ(changed, 0);
    p->server->Close();
    p->client->Close();
}

const PeerAct PeerActs[] = {
    {"Quiet", 0, [](SslPair&) {}},
    {"SentData", 1,
     [](SslPair& p) {
         p.client->GetOutputStream().Write("12345", 5);
         p.client->GetOutputStream().Flush();
     }},
    {"SentClosingAlert", -1, [](SslPair& p) { p.client->GetOutputStream().Close(); }},
    {"ClosedTcpWithoutAlert", -1, [](SslPair& p) { p.clientSocket.Close(); }},
    {"ClosedAfterData", 1,
     [](SslPair& p) {
         p.client->GetOutputStream().Write("last", 4);
         p.client->Close();
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SslAvailable, ::testing::ValuesIn(PeerActs),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

TEST_F(SslConnectionImplTest, SessionTicketsAreNoClose) {
    if (!KaSecTest::OpensslServer::Available()) GTEST_SKIP() << "openssl missing";
    KaSecTest::OpensslServer server(node_.certificateFile, node_.keyFile, {"-www", "-num_tickets", "2"});
    ASSERT_TRUE(server.IsRunning());
    KaPaxNet::Socket_t socket(KaPaxStr::String_t("127.0.0.1"), server.GetPort());
    socket.SetSoTimeout(10000);
    KaSecSsl::SslClientConnection client(socket, KaPaxStr::String_t("127.0.0.1"), ClientOptions());
    std::this_thread::sleep_for(milliseconds(300));  // the tickets arrive after the handshake
    EXPECT_EQ(client.GetInputStream().Available(), 0);
    EXPECT_EQ(client.GetInputStream().Available(), 0);
    server.Kill();
    int answer = 0;
    for (int i = 0; i < 100 && answer == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        answer = client.GetInputStream().Available();
    }
    EXPECT_EQ(answer, -1);
    client.Close();
}

// The handshake time limit holds on both sides although the sockets have no read
// time-out: a peer that sends part of its first flight, or nothing, or drips bytes.
struct StallCase {
    const char* name;
    bool serverSide;  // the side under test; the other side is a raw socket
    const char* sent;
    int dripEveryMs;  // 0: send once
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class SslHandshakeLimit : public SslConnectionImplTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(SslHandshakeLimit, EndsTheHandshakeInTime) {
    const StallCase& c = GetParam();
    constexpr int LimitMs = 600;
    KaPaxNet::ServerSocket_t listener(0, 5, KaPaxStr::String_t("127.0.0.1"));
    KaPaxNet::Socket_t near(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
    KaPaxNet::Socket_t far = listener.Accept();
    KaPaxNet::Socket_t& tested = c.serverSide ? far : near;
    KaPaxNet::Socket_t& stalling = c.serverSide ? near : far;
    tested.SetSoTimeout(0);
    std::atomic<bool> stop{false};
    auto staller = std::async(std::launch::async, [&] {
        const std::string bytes(c.sent, std::char_traits<char>::length(c.sent));
        auto out = stalling.GetOutputStream();
        for (size_t i = 0; i < bytes.size() && !stop.load(); ++i) {
            out.Write(&bytes[i], 1);
            const auto next = Clock::now() + milliseconds(c.dripEveryMs);
            while (!stop.load() && Clock::now() < next) std::this_thread::sleep_for(milliseconds(5));
        }
    });
    const auto start = Clock::now();
    auto handshake = std::async(std::launch::async, [&] {
        if (c.serverSide) {
            Options o = ServerOptions();
            o.SetHandshakeTimeLimit(LimitMs);
            KaSecSsl::SslServerConnection conn(tested, o);
        } else {
            Options o = ClientOptions();
            o.SetHandshakeTimeLimit(LimitMs);
            KaSecSsl::SslClientConnection conn(tested, KaPaxStr::String_t("127.0.0.1"), o);
        }
    });
    // Far below the next dripped byte: a limit looked at only when bytes come would end there.
    const bool ended = handshake.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    stop = true;
    if (!ended) {
        tested.Close();  // lets a failing run end
        handshake.wait();
    }
    EXPECT_TRUE(ended) << "the handshake outlived its limit";
    EXPECT_THROW(handshake.get(), KaSecSsl::SecSslException);
    // Well before a dripped byte comes: the limit ends a read blocked in between.
    EXPECT_GE(Clock::now() - start, milliseconds(LimitMs - 10));
    EXPECT_LT(Clock::now() - start, milliseconds(LimitMs + 5000));
    stalling.Close();
    staller.wait();
}

const StallCase StallCases[] = {
    {"ServerGetsThreeBytesOfAClientHello", true, "\x16\x03\x01", 0},
    {"ServerGetsNothing", true, "", 0},
    {"ServerGetsADrip", true, "\x16\x03\x01\x02\x01\x01\x01\x01\xfc\x03\x03", 20000},
    {"ClientGetsNothing", false, "", 0},
    {"ClientGetsADrip", false, "\x16\x03\x03\x01\x7a\x02\x01\x01\x76\x03\x03", 20000},
};

INSTANTIATE_TEST_SUITE_P(Cases, SslHandshakeLimit, ::testing::ValuesIn(StallCases),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

}  // namespace
