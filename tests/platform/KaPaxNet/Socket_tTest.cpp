#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxIo/BufferedInputStream_t.h"
#include "NetTestUtil.h"

using namespace KaPaxNet;
using NetTest::Clock;
using NetTest::MsSince;

namespace {

// A port on which nothing listens: bound once, then released.
int ClosedPort() {
    // Port 0 lets the system choose a free port. Closing the listener right away leaves a port
    // number on which connects are then refused.
    ServerSocket_t s(0, 1, "127.0.0.1");
    const int port = s.GetLocalPort();
    s.Close();
    return port;
}

// The family of exception that each connect case must raise.
enum class Expect_t { Refused, Bind, UnknownHost, Timeout };

// Tells whether the caught exception belongs to the expected family, using dynamic_cast against
// the exception types.
bool Matches(Expect_t e, const KaPaxMsg::Exception_t& ex) {
    switch (e) {
        case Expect_t::Refused: return dynamic_cast<const ConnectionRefusedException_t*>(&ex) != nullptr;
        case Expect_t::Bind:
            // A bind failure counts only if it is not also a ConnectException_t.
            // BindExceptionIsNotAConnectException checks the same split on the types alone.
            return dynamic_cast<const BindException_t*>(&ex) != nullptr &&
                   dynamic_cast<const ConnectException_t*>(&ex) == nullptr;
        case Expect_t::UnknownHost: return dynamic_cast<const UnknownHostException_t*>(&ex) != nullptr;
        case Expect_t::Timeout: return dynamic_cast<const ConnectionTimeoutException_t*>(&ex) != nullptr;
    }
    // Reached only for a value outside the four enumerators.
    return false;
}

// One named connect attempt. The attempt constructs a Socket_t, and the test requires it to throw.
struct ConnectCase_t {
    const char* name;
    Expect_t expect;
    std::function<void()> attempt;
};

}  // namespace

TEST(Socket_t, ConnectFailuresMapToTheirExceptions) {
    // taken holds a local port, so binding the client's local end to that port must fail. target
    // is only something to connect to.
    ServerSocket_t taken(0, 5, "127.0.0.1");
    ServerSocket_t target(0, 5, "127.0.0.1");
    const int closed = ClosedPort();
    // The 300-character host text is expected as an unknown host, like a name that does not
    // resolve.
    const std::vector<ConnectCase_t> cases = {
        {"closed port", Expect_t::Refused, [&] { Socket_t("127.0.0.1", closed, 2000); }},
        {"closed port, by name", Expect_t::Refused, [&] { Socket_t("localhost", closed, 2000); }},
        {"local port in use", Expect_t::Bind,
         [&] { Socket_t("127.0.0.1", target.GetLocalPort(), InetAddress_t("127.0.0.1"), taken.GetLocalPort(), 2000); }},
        {"unknown host", Expect_t::UnknownHost, [&] { Socket_t("no-such-host.invalid", 80, 2000); }},
        {"host text too long", Expect_t::UnknownHost, [&] { Socket_t(std::string(300, 'a'), 80, 2000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.attempt();
            // ADD_FAILURE instead of FAIL, so the remaining cases still run after one that did not
            // throw.
            ADD_FAILURE() << "no exception";
        } catch (const KaPaxMsg::Exception_t& ex) {
            EXPECT_TRUE(Matches(c.expect, ex)) << ex.GetClassName() << ": " << ex.what();
            // The message must contain a colon, which this test takes as the sign that a reason
            // follows the kind of error.
            EXPECT_NE(std::string(ex.what()).find(':'), std::string::npos) << "message carries the reason";
        }
    }
}

// Casts through an IOException_t reference: a BindException_t must be outside the
// ConnectException_t branch, and a ConnectionRefusedException_t inside it.
TEST(Socket_t, BindExceptionIsNotAConnectException) {
    const BindException_t b("x");
    const KaPaxIo::IOException_t& io = b;
    EXPECT_EQ(dynamic_cast<const ConnectException_t*>(&io), nullptr);
    const ConnectionRefusedException_t r("x");
    const KaPaxIo::IOException_t& io2 = r;
    EXPECT_NE(dynamic_cast<const ConnectException_t*>(&io2), nullptr);
}

// The backlog is 1 and nothing calls Accept, so after a few connects one must hit its 300 ms
// time-out. The lower bound of 250 ms leaves slack under 300 ms, and at most 10 attempts are made.
TEST(Socket_t, ConnectToAFullBacklogTimesOutInTime) {
    // Nobody accepts: once the accept queue is full, further handshakes hang.
    ServerSocket_t listener(0, 1, "127.0.0.1");
    // Earlier sockets are kept alive so their connections keep occupying the accept queue.
    std::vector<Socket_t> queued;
    bool timedOut = false;
    for (int i = 0; i < 10 && !timedOut; ++i) {
        const auto start = Clock::now();
        try {
            queued.emplace_back("127.0.0.1", listener.GetLocalPort(), 300);
        } catch (const ConnectionTimeoutException_t&) {
            timedOut = true;
            EXPECT_GE(MsSince(start), 250);
            EXPECT_LT(MsSince(start), 2000);
        }
    }
    EXPECT_TRUE(timedOut);
}

// The backlog is filled first with 200 ms attempts, stopping at the first time-out, so the connect
// on the thread blocks instead of completing.
TEST(Socket_t, InterruptEndsABlockedConnect) {
    ServerSocket_t listener(0, 1, "127.0.0.1");
    std::vector<Socket_t> queued;
    for (int i = 0; i < 4; ++i) {
        try {
            queued.emplace_back("127.0.0.1", listener.GetLocalPort(), 200);
        } catch (const ConnectionTimeoutException_t&) {
            break;
        }
    }
    // The socket is created unconnected so that the main thread holds it and can Interrupt it
    // while the thread connects.
    Socket_t s = Socket_t::CreateUnconnected();
    std::atomic<int> outcome{0};  // 1 interrupted, 2 other exception, 3 connected
    std::thread t([&] {
        try {
            s.Connect("127.0.0.1", listener.GetLocalPort(), 20000);
            outcome = 3;
        } catch (const ConnectException_t&) {
            outcome = 2;
        } catch (const KaPaxIo::IOException_t&) {
            outcome = 1;
        }
    });
    // Gives the thread time to enter the blocking connect before the interrupt. Nothing forces
    // this order.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    s.Interrupt();
    t.join();
    EXPECT_EQ(outcome.load(), 1);
    // Far below the connect's own 20 s time-out, which an ignored interrupt would wait for.
    EXPECT_LT(MsSince(start), 5000);
}

// A read that times out throws InterruptedIOException_t after about 100 ms. The same stream must
// then still deliver data that arrives later.
TEST(Socket_t, ReadTimeOutLeavesTheStreamUsable) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    p.client.SetSoTimeout(100);
    EXPECT_EQ(p.client.GetSoTimeout(), 100);
    KaPaxIo::InputStream_t in = p.client.GetInputStream();
    char buf[8];
    const auto start = Clock::now();
    EXPECT_THROW(in.Read(buf, sizeof buf), KaPaxIo::InterruptedIOException_t);
    EXPECT_GE(MsSince(start), 90);
    // A read without its time-out would wait for ever; a busy machine may add a second or so.
    EXPECT_LT(MsSince(start), 5000);
    NetTest::WriteText(p.server, "ok");
    EXPECT_EQ(NetTest::ReadExactly(in, 2), "ok");
}

// InterruptedIOException_t is caught before IOException_t, so a time-out (2) stays apart from the
// plain IOException_t (1) that an interrupt must give.
TEST(Socket_t, InterruptEndsABlockedRead) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    std::atomic<int> outcome{0};  // 1 IOException_t, 2 time-out, 3 data or end
    std::thread t([&] {
        char c;
        try {
            p.client.GetInputStream().Read(&c, 1);
            outcome = 3;
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            outcome = 2;
        } catch (const KaPaxIo::IOException_t&) {
            outcome = 1;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    p.client.Interrupt();
    t.join();
    EXPECT_EQ(outcome.load(), 1);
    // The read has no time-out: an ignored interrupt would leave it waiting for ever.
    EXPECT_LT(MsSince(start), 5000);
}

// Closing the socket from the main thread must make the reader's blocked Read throw, and the
// socket must report closed afterwards.
TEST(Socket_t, CloseFromAnotherThreadEndsABlockedRead) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    std::atomic<bool> threw{false};
    std::thread t([&] {
        char c;
        try {
            p.server.GetInputStream().Read(&c, 1);
        } catch (const KaPaxIo::IOException_t&) {
            threw = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.server.Close();
    t.join();
    EXPECT_TRUE(threw.load());
    EXPECT_TRUE(p.server.IsClosed());
}

// Available must give 0 at once when nothing has come, the byte count once data arrives, and -1
// after the peer's end, after which Read also returns -1.
TEST(Socket_t, AvailableNeverBlocksAndSeesThePeersEnd) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    KaPaxIo::InputStream_t in = p.client.GetInputStream();
    // A hundred asks: one that waited even 50 ms for data would take 5 s together.
    int wrong = 0;
    // wrong is shared by both loops of 100 calls. It is still 0 here only if every first-phase
    // call returned 0.
    EXPECT_LT(NetTest::MsForCalls(100, [&] { wrong += in.Available() != 0; }), 5000);
    EXPECT_EQ(wrong, 0);
    NetTest::WriteText(p.server, "12345");
    // Data arrives asynchronously, so the test polls with WaitFor instead of checking once.
    ASSERT_TRUE(NetTest::WaitFor([&] { return in.Available() == 5; }));
    EXPECT_EQ(NetTest::ReadExactly(in, 5), "12345");
    p.server.Close();
    ASSERT_TRUE(NetTest::WaitFor([&] { return in.Available() == -1; }));
    EXPECT_LT(NetTest::MsForCalls(100, [&] { wrong += in.Available() != -1; }), 5000);
    EXPECT_EQ(wrong, 0);
    char c;
    EXPECT_EQ(in.Read(&c, 1), -1);
}

// ReadNow takes what has arrived in one step and never waits: 0 while nothing is there, the
// bytes once they are, -1 after the peer's end.
TEST(Socket_t, ReadNowTakesWhatHasArrivedWithoutWaiting) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    // With a 5 s read time-out, any ReadNow that waited for it would alone push the 100 calls past
    // the 5000 ms bound.
    p.client.SetSoTimeout(5000);
    KaPaxIo::InputStream_t in = p.client.GetInputStream();
    char buffer[16];
    // A hundred tries: one that waited even 50 ms for data would take 5 s together.
    int wrong = 0;
    EXPECT_LT(NetTest::MsForCalls(100, [&] { wrong += in.ReadNow(buffer, sizeof buffer) != 0; }), 5000);
    EXPECT_EQ(wrong, 0);
    NetTest::WriteText(p.server, "12345");
    int n = 0;
    ASSERT_TRUE(NetTest::WaitFor([&] { return (n = in.ReadNow(buffer, sizeof buffer)) != 0; }));
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buffer, 5), "12345");
    EXPECT_EQ(in.ReadNow(buffer, sizeof buffer), 0);
    NetTest::WriteText(p.server, "6789");
    // Waiting until all 4 bytes are there makes the partial reads exact: 2 bytes "67" are taken, a
    // zero-length request gives 0, and the remaining 2 follow.
    ASSERT_TRUE(NetTest::WaitFor([&] { return in.Available() == 4; }));
    EXPECT_EQ(in.ReadNow(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "67");
    EXPECT_EQ(in.ReadNow(buffer, 0), 0);
    EXPECT_EQ(in.ReadNow(buffer, sizeof buffer), 2);
    p.server.Close();
    // After the server closes, the first non-zero result must be -1, meaning no unread bytes were
    // left before the end.
    ASSERT_TRUE(NetTest::WaitFor([&] { return (n = in.ReadNow(buffer, sizeof buffer)) != 0; }));
    EXPECT_EQ(n, -1);
    EXPECT_LT(NetTest::MsForCalls(100, [&] { wrong += in.ReadNow(buffer, sizeof buffer) != -1; }), 5000);
    EXPECT_EQ(wrong, 0);
}

// The first writes after the peer closed may still go into local buffers. Up to 1000 chunks of 64
// KiB are written until one throws IOException_t. If a write raised SIGPIPE with its default
// action, the process would end before reaching the expectation.
TEST(Socket_t, WritingToAClosedPeerThrowsInsteadOfRaisingSigpipe) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    p.server.Close();
    std::vector<char> chunk(64 * 1024, 'x');
    KaPaxIo::OutputStream_t out = p.client.GetOutputStream();
    bool threw = false;
    for (int i = 0; i < 1000 && !threw; ++i) {
        try {
            out.Write(chunk.data(), static_cast<int>(chunk.size()));
        } catch (const KaPaxIo::IOException_t&) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
}

TEST(Socket_t, LargeWritesArriveWhole) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    // The byte at i is i*7+3 truncated to char (i=0 gives 3, i=1 gives 10, i=37 gives 262, stored
    // as 6), so lost or reordered bytes show in the comparison.
    std::string data(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::string got;
    // The reader runs on its own thread because 8 MiB exceeds the socket buffers. Without a
    // concurrent reader, WriteText would block for ever.
    std::thread reader([&] {
        p.server.SetSoTimeout(5000);
        got = NetTest::ReadExactly(p.server.GetInputStream(), static_cast<int>(data.size()));
    });
    NetTest::WriteText(p.client, data);
    reader.join();
    EXPECT_TRUE(got == data);
}

// The peer never reads, so the buffers fill and a write blocks. The 200 ms write time-out must end
// it with an IOException_t that is not InterruptedIOException_t, well under 5 s.
TEST(Socket_t, WriteToAPeerThatNeverReadsTimesOut) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    p.client.SetWriteTimeout(200);
    std::vector<char> chunk(1024 * 1024, 'x');
    const auto start = Clock::now();
    bool threw = false;
    for (int i = 0; i < 200 && !threw; ++i) {
        try {
            p.client.GetOutputStream().Write(chunk.data(), static_cast<int>(chunk.size()));
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            ADD_FAILURE() << "a write time-out is not a resumable read time-out";
            threw = true;
        } catch (const KaPaxIo::IOException_t&) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_LT(MsSince(start), 5000);
}

// Each end's remote address and port must equal the other end's local ones. After Close, GetPort
// still returns the remote port, while a Read must throw.
TEST(Socket_t, AddressesPortsAndOptions) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    EXPECT_EQ(p.client.GetInetAddress().GetHostAddress(), "127.0.0.1");
    EXPECT_EQ(p.client.GetPort(), listener.GetLocalPort());
    EXPECT_EQ(p.server.GetLocalPort(), listener.GetLocalPort());
    EXPECT_EQ(p.server.GetPort(), p.client.GetLocalPort());
    EXPECT_EQ(p.server.GetInetAddress(), p.client.GetLocalAddress());
    p.client.SetKeepAlive(true);
    EXPECT_TRUE(p.client.GetKeepAlive());
    p.client.SetTcpNoDelay(true);
    EXPECT_TRUE(p.client.GetTcpNoDelay());
    EXPECT_THROW(p.client.SetSoTimeout(-1), KaPaxMsg::IllegalArgumentError_t);
    p.client.Close();
    EXPECT_EQ(p.client.GetPort(), listener.GetLocalPort());
    EXPECT_THROW(p.client.GetInputStream().Read(), KaPaxIo::IOException_t);
}

// Connection_t and FromConnection share one socket: a time-out set through back is seen on
// p.server. A default Connection_t gives a null Socket_t, and a default Socket_t refuses GetPort
// with IllegalStateError_t.
TEST(Socket_t, ConnectionConvertsBackToTheSameSocket) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    const KaPaxIo::Connection_t c = p.server;
    const Socket_t back = Socket_t::FromConnection(c);
    EXPECT_EQ(back, p.server);
    back.SetSoTimeout(1234);
    EXPECT_EQ(p.server.GetSoTimeout(), 1234);
    EXPECT_TRUE(Socket_t(KaPaxIo::Connection_t()).IsNull());
    EXPECT_THROW(Socket_t().GetPort(), KaPaxMsg::IllegalStateError_t);
}

// The client shuts down only its sending side: the server reads the end (-1), and the client can
// still receive "z".
TEST(Socket_t, ShutdownOutputSendsTheEndButKeepsReading) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    p.server.SetSoTimeout(2000);
    p.client.ShutdownOutput();
    char c;
    EXPECT_EQ(p.server.GetInputStream().Read(&c, 1), -1);
    NetTest::WriteText(p.server, "z");
    p.client.SetSoTimeout(2000);
    EXPECT_EQ(NetTest::ReadExactly(p.client.GetInputStream(), 1), "z");
}

// A socket that ends with a lingering close reads away what its peer still sends after the
// answer (Interrupt and Close shut only the sending side), so the peer's writes succeed and it
// reads the whole answer and a clean end, never a reset.
TEST(Socket_t, LingerOnCloseReadsAwayWhatThePeerStillSends) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    NetTest::WriteText(p.server, "answer");
    // Lingering is set before Interrupt and Close, so that the close the test then makes is a
    // lingering one.
    p.server.LingerOnClose();
    p.server.Interrupt();
    p.server.Close();
    p.client.SetSoTimeout(10000);
    p.client.SetWriteTimeout(10000);
    const std::string piece(64 * 1024, 'b');
    // The client sends 128 pieces of 64 KiB, 8 MiB in all, after the server's close. These writes
    // can succeed only if the closed side keeps reading them away.
    for (int i = 0; i < 128; ++i) p.client.GetOutputStream().Write(piece.data(), static_cast<int>(piece.size()));
    EXPECT_EQ(NetTest::ReadExactly(p.client.GetInputStream(), 6), "answer");
    char c;
    EXPECT_EQ(p.client.GetInputStream().Read(&c, 1), -1);
}

// Socket_t is a handle. After client is reset, the InputStream_t keep still holds the socket open,
// so the server's read times out instead of seeing an end.
TEST(Socket_t, LastHandleClosesTheSocket) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    Socket_t server;
    {
        Socket_t client("127.0.0.1", listener.GetLocalPort());
        server = listener.Accept();
        KaPaxIo::InputStream_t keep = client.GetInputStream();
        client = Socket_t();
        // A stream still holds the socket open.
        server.SetSoTimeout(100);
        char c;
        EXPECT_THROW(server.GetInputStream().Read(&c, 1), KaPaxIo::InterruptedIOException_t);
    }
    // keep has gone out of scope with its block, so the last handle is released and the server now
    // reads the end.
    server.SetSoTimeout(2000);
    char c;
    EXPECT_EQ(server.GetInputStream().Read(&c, 1), -1);
}
