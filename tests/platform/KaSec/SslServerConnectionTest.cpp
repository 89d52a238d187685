// The server handshake in steps, driven by a socket set as a server with few threads
// drives it: each step takes what has arrived and never waits for the client, the
// handshake resumes wherever the client's first flight was cut, and the time limit
// still ends a client that stops sending, through the server's own wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
#include "platform/KaSec/FdConnection.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Moves one connection's handshake on at each activity of its socket, as a server's set does.
class StepHandler : public KaPaxNet::SocketHandler_t {
public:
    enum class Outcome { Pending, Established, Failed };

    StepHandler(KaPaxNet::SocketSet_t set, KaPaxNet::Socket_t socket, KaSecSsl::SslServerConnection ssl)
        : set_(std::move(set)), socket_(std::move(socket)), ssl_(std::move(ssl)) {}

    void Process(KaPaxIo::Connection_t&) override {
        try {
            ssl_.ContinueHandshake();
            Finish(Outcome::Established, "");
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++waits_;
            changed_.notify_all();
        } catch (const KaSecSsl::SecSslException& e) {
            Finish(Outcome::Failed, e.what());
        }
    }

    // Waits (bounded) until the handshake has waited for the client `count` times.
    bool WaitForWaits(int count, milliseconds limit = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waits_ >= count || outcome_ != Outcome::Pending; }) &&
               waits_ >= count;
    }
    Outcome WaitForOutcome(milliseconds limit = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return outcome_ != Outcome::Pending; });
        return outcome_;
    }
    std::string Failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }
    const KaSecSsl::SslServerConnection& Ssl() const { return ssl_; }
    const KaPaxNet::Socket_t& Socket() const { return socket_; }

private:
    void Finish(Outcome outcome, const std::string& failure) {
        set_.Remove(socket_);
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = outcome;
        failure_ = failure;
        changed_.notify_all();
    }

    KaPaxNet::SocketSet_t set_;
    KaPaxNet::Socket_t socket_;
    KaSecSsl::SslServerConnection ssl_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waits_ = 0;
    Outcome outcome_ = Outcome::Pending;
    std::string failure_;
};

// A socket set served by `threads` threads until the object goes.
class ServedSet {
public:
    explicit ServedSet(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                try {
                    while (set.Wait()) {
                    }
                } catch (...) {
                }
            });
    }
    ~ServedSet() {
        set.Close();
        for (auto& t : threads_) t.join();
    }
    ServedSet(const ServedSet&) = delete;
    ServedSet& operator=(const ServedSet&) = delete;

    KaPaxNet::SocketSet_t set{64};

private:
    std::vector<std::thread> threads_;
};

class SslServerConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = std::make_unique<TestPki>();
        node_ = pki_->Issue("core-steps");
    }
    static void TearDownTestSuite() { pki_.reset(); }

    static Options ServerOptions(int limitMs = 10000) {
        Options o;
        o.SetOwnCertificate(node_.certificateFile, node_.keyFile, "");
        o.SetHandshakeTimeLimit(limitMs);
        return o;
    }
    static Options ClientOptions() {
        Options o;
        o.SetTrustedCertificatesFilename(pki_->GetCaFile());
        return o;
    }

    // The next accepted connection with a stepwise server handshake, served by `served`.
    std::unique_ptr<StepHandler> Accept(ServedSet& served, int limitMs = 10000,
                                        std::function<void(const KaPaxNet::Socket_t&)> onTimeLimit = {}) {
        KaPaxNet::Socket_t socket = listener_.Accept();
        socket.SetSoTimeout(5000);
        std::function<void()> wake;
        if (onTimeLimit) wake = [onTimeLimit, socket] { onTimeLimit(socket); };
        KaSecSsl::SslServerConnection ssl(socket, ServerOptions(limitMs), KaSecSsl::SslServerConnection::Stepwise{},
                                          wake);
        auto handler = std::make_unique<StepHandler>(served.set, socket, ssl);
        served.set.Add(socket, handler.get());
        return handler;
    }
    KaSecTest::FdConnection ConnectRaw() {
        return KaSecTest::FdConnection(KaSecTest::TcpListener::Connect(listener_.GetLocalPort()), 10000, false);
    }
    // A client whose handshake with a stepwise server has ended on both sides.
    void Establish(ServedSet& served, std::optional<KaSecSsl::SslClientConnection>& client,
                   std::unique_ptr<StepHandler>& handler) {
        KaSecTest::FdConnection raw = ConnectRaw();
        auto handshake = std::async(std::launch::async, [raw] {
            return KaSecSsl::SslClientConnection(raw, KaPaxStr::String_t("127.0.0.1"), ClientOptions());
        });
        handler = Accept(served);
        ASSERT_EQ(handshake.wait_for(seconds(10)), std::future_status::ready);
        client.emplace(handshake.get());
        ASSERT_EQ(handler->WaitForOutcome(), StepHandler::Outcome::Established) << handler->Failure();
    }

    static std::unique_ptr<TestPki> pki_;
    static TestPki::Node node_;
    KaPaxNet::ServerSocket_t listener_{0, 50, KaPaxStr::String_t("127.0.0.1")};
};

std::unique_ptr<TestPki> SslServerConnectionTest::pki_;
TestPki::Node SslServerConnectionTest::node_;

// The client's first flight as this client sends it: a server that reads it and hangs up.
int ClientHelloBytes(const Options& clientOptions) {
    KaSecTest::TcpListener listener;
    KaSecTest::FdConnection client(KaSecTest::TcpListener::Connect(listener.GetPort()), 5000, false);
    auto handshake = std::async(std::launch::async, [&] {
        try {
            KaSecSsl::SslClientConnection c(client, KaPaxStr::String_t("127.0.0.1"), clientOptions);
        } catch (...) {
        }
    });
    KaSecTest::FdConnection server(listener.Accept(5000), 5000, false);
    const std::string head = KaSecTest::ReadExactly(server.GetInputStream(), 5);
    server.Close();
    handshake.wait();
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    return head.size() == 5 && h[0] == 0x16 ? 5 + ((h[3] << 8) | h[4]) : 0;
}

TEST_F(SslServerConnectionTest, HandshakeResumesAtEveryOffsetOfTheClientHello) {
    const int hello = ClientHelloBytes(ClientOptions());
    ASSERT_GT(hello, 5);
    ServedSet served(1);
    for (int cut = 1; cut < hello; ++cut) {
        SCOPED_TRACE("ClientHello cut after " + std::to_string(cut) + " of " + std::to_string(hello) + " bytes");
        KaSecTest::FdConnection client = ConnectRaw();
        client.HoldNextWrite(cut);
        auto handshake = std::async(std::launch::async, [&] {
            return KaSecSsl::SslClientConnection(client, KaPaxStr::String_t("127.0.0.1"), ClientOptions());
        });
        auto handler = Accept(served);
        ASSERT_TRUE(handler->WaitForWaits(1)) << "the step did not give the thread back";
        client.ReleaseHeld();
        ASSERT_EQ(handshake.wait_for(seconds(10)), std::future_status::ready);
        KaSecSsl::SslClientConnection established = handshake.get();
        ASSERT_EQ(handler->WaitForOutcome(), StepHandler::Outcome::Established) << handler->Failure();
        established.GetOutputStream().Write("ping", 4);
        established.GetOutputStream().Flush();
        EXPECT_EQ(KaSecTest::ReadExactly(handler->Ssl().GetInputStream(), 4), "ping");
        handler->Ssl().Close();
        established.Close();
    }
}

TEST_F(SslServerConnectionTest, EveryStepReturnsAtOnceAndTheSessionCarriesDataBothWays) {
    ServedSet served(1);
    KaSecTest::FdConnection raw = ConnectRaw();
    // The client's answer to the server's flight is held back until the server has given its
    // thread back: without the hold a quick client could answer before the server's step looked.
    raw.HoldNextWrite(0);
    auto handshake = std::async(std::launch::async, [raw] {
        return KaSecSsl::SslClientConnection(raw, KaPaxStr::String_t("127.0.0.1"), ClientOptions());
    });
    ASSERT_TRUE(raw.WaitHeld(10000)) << "no ClientHello";
    raw.HoldNextWrite(0);
    std::unique_ptr<StepHandler> handler = Accept(served);
    raw.ReleaseHeld();
    // The server's flight leaves in one step, which returns without the client's answer.
    ASSERT_TRUE(handler->WaitForWaits(1)) << handler->Failure();
    ASSERT_TRUE(raw.WaitHeld(10000)) << "the client did not answer the server's flight";
    EXPECT_EQ(handler->WaitForOutcome(milliseconds(0)), StepHandler::Outcome::Pending);
    // The answer is the next activity, which ends the handshake.
    raw.ReleaseHeld();
    ASSERT_EQ(handshake.wait_for(seconds(10)), std::future_status::ready);
    KaSecSsl::SslClientConnection established = handshake.get();
    ASSERT_EQ(handler->WaitForOutcome(), StepHandler::Outcome::Established) << handler->Failure();
    EXPECT_EQ(established.GetPeerId().Std(), "core-steps");
    handler->Ssl().GetOutputStream().Write("pong", 4);
    handler->Ssl().GetOutputStream().Flush();
    EXPECT_EQ(KaSecTest::ReadExactly(established.GetInputStream(), 4), "pong");
    established.GetOutputStream().Write("ping", 4);
    established.GetOutputStream().Flush();
    EXPECT_EQ(KaSecTest::ReadExactly(handler->Ssl().GetInputStream(), 4), "ping");
    // Once ended, another step changes nothing.
    EXPECT_NO_THROW(handler->Ssl().ContinueHandshake());
    established.Close();
}

TEST_F(SslServerConnectionTest, ReadsAndWritesWaitForTheEndOfTheHandshake) {
    KaSecTest::FdConnection client = ConnectRaw();
    KaPaxNet::Socket_t socket = listener_.Accept();
    KaSecSsl::SslServerConnection ssl(socket, ServerOptions(), KaSecSsl::SslServerConnection::Stepwise{});
    char c;
    EXPECT_THROW(ssl.GetInputStream().Read(&c, 1), KaPaxIo::IOException_t);
    EXPECT_THROW(ssl.GetOutputStream().Write("x", 1), KaPaxIo::IOException_t);
    EXPECT_EQ(ssl.GetInputStream().Available(), 0);
    EXPECT_THROW(ssl.ContinueHandshake(), KaPaxIo::InterruptedIOException_t);
    ssl.Close();
}

TEST_F(SslServerConnectionTest, TimeLimitWakesTheServerWhichEndsTheStalledHandshake) {
    constexpr int LimitMs = 300;
    ServedSet served(1);
    std::atomic<int> woken{0};
    KaSecTest::FdConnection client = ConnectRaw();
    client.WriteRaw(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00", 8));
    const auto start = Clock::now();
    auto handler = Accept(served, LimitMs, [&woken](const KaPaxNet::Socket_t& socket) {
        ++woken;
        socket.Interrupt();
    });
    ASSERT_TRUE(handler->WaitForWaits(1));
    ASSERT_EQ(handler->WaitForOutcome(seconds(5)), StepHandler::Outcome::Failed);
    EXPECT_LT(Clock::now() - start, milliseconds(LimitMs + 2000));
    EXPECT_NE(handler->Failure().find("time limit"), std::string::npos) << handler->Failure();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_TRUE(handler->Socket().IsClosed());
    char c;
    int got = 0;
    try {
        got = client.GetInputStream().Read(&c, 1);
    } catch (const KaPaxIo::IOException_t&) {
        got = -1;  // a reset ends it too
    }
    EXPECT_EQ(got, -1) << "the client still holds an open connection";
    EXPECT_THROW(handler->Ssl().ContinueHandshake(), KaSecSsl::SecSslException);
}

TEST_F(SslServerConnectionTest, ClientThatHangsUpMidHandshakeFailsTheNextStep) {
    ServedSet served(1);
    KaSecTest::FdConnection client = ConnectRaw();
    client.WriteRaw(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00", 8));
    auto handler = Accept(served);
    ASSERT_TRUE(handler->WaitForWaits(1));
    client.Close();
    ASSERT_EQ(handler->WaitForOutcome(), StepHandler::Outcome::Failed);
    EXPECT_NE(handler->Failure().find("closed"), std::string::npos) << handler->Failure();
}

// Handshakes that finish, and handshakes whose clients stall until the time limit wakes them,
// on one set with a few threads: each ends exactly once, in time, and none holds a thread.
TEST_F(SslServerConnectionTest, StalledAndFinishingHandshakesShareFewThreads) {
    constexpr int Pairs = 8;
    constexpr int LimitMs = 400;
    ServedSet served(2);
    std::vector<KaSecTest::FdConnection> stalled;
    std::vector<std::unique_ptr<StepHandler>> stalledHandlers;
    for (int i = 0; i < Pairs; ++i) {
        stalled.push_back(ConnectRaw());
        stalled.back().WriteRaw(std::string("\x16\x03\x01\x00\xc8\x01\x00", 7));
        stalledHandlers.push_back(
            Accept(served, LimitMs, [](const KaPaxNet::Socket_t& socket) { socket.Interrupt(); }));
    }
    const auto start = Clock::now();
    for (int i = 0; i < Pairs; ++i) {
        std::optional<KaSecSsl::SslClientConnection> client;
        std::unique_ptr<StepHandler> handler;
        Establish(served, client, handler);
        ASSERT_TRUE(client && handler);
        client->Close();
    }
    for (auto& h : stalledHandlers)
        EXPECT_EQ(h->WaitForOutcome(seconds(5)), StepHandler::Outcome::Failed) << h->Failure();
    // The stalled clients never send again: handshakes that held the set's two threads until
    // then would keep the others waiting for ever, so a generous bound costs nothing.
    EXPECT_LT(Clock::now() - start, seconds(60));
}

}  // namespace
