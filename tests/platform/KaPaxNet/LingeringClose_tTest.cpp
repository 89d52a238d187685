#include "KaPaxNet/LingeringClose_t.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "NetTestUtil.h"

using KaPaxNet::LingeringClose_t;
using NetTest::Clock;
using NetTest::MsSince;

namespace {

// A connected pair of local stream sockets: `taken` goes to the lingering close, `peer` is the
// client that may still be sending.
struct LocalPair {
    LocalPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            taken = KaPaxIo::FileDescriptor_t(fds[0]);
            peer = KaPaxIo::FileDescriptor_t(fds[1]);
        }
        const timeval limit{10, 0};
        ::setsockopt(peer.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Sends up to `bytes`; the count taken before a write failed (errno tells why).
    long long Send(long long bytes) const {
        const std::string piece(64 * 1024, 'x');
        long long sent = 0;
        while (sent < bytes) {
            const ssize_t n = ::send(peer.Get(), piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
        return sent;
    }
    // Whether the taken end is closed (not only shut for sending), waiting at most `ms`.
    bool ClosedWithin(int ms) const {
        pollfd p{peer.Get(), POLLHUP, 0};
        return ::poll(&p, 1, ms) == 1 && (p.revents & POLLHUP);
    }

    KaPaxIo::FileDescriptor_t taken;
    KaPaxIo::FileDescriptor_t peer;
};

// The lingering close shuts the sending side at once: the peer reads the end of the stream.
bool PeerReadsTheEnd(const LocalPair& pair) {
    char c;
    return ::recv(pair.peer.Get(), &c, 1, 0) == 0;
}

}  // namespace

TEST(LingeringClose_t, PeerStillSendingIsReadUntilItEnds) {
    const int before = LingeringClose_t::Lingering();
    LocalPair pair;
    ASSERT_TRUE(pair.peer);
    LingeringClose_t::Take(std::move(pair.taken));
    EXPECT_TRUE(PeerReadsTheEnd(pair));
    // Far more than the socket buffers hold: every write succeeds because the rest is read away.
    constexpr long long Bytes = 4LL << 20;
    EXPECT_EQ(pair.Send(Bytes), Bytes) << std::strerror(errno);
    EXPECT_FALSE(pair.ClosedWithin(0));
    const Clock::time_point ended = Clock::now();
    ::shutdown(pair.peer.Get(), SHUT_WR);
    EXPECT_TRUE(pair.ClosedWithin(5000));
    EXPECT_LT(MsSince(ended), LingeringClose_t::LingerMs);
    EXPECT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == before; }, 5000));
}

TEST(LingeringClose_t, SilentPeerIsClosedAtTheQuietLimit) {
    const int before = LingeringClose_t::Lingering();
    LocalPair pair;
    ASSERT_TRUE(pair.peer);
    const Clock::time_point taken = Clock::now();
    LingeringClose_t::Take(std::move(pair.taken));
    EXPECT_TRUE(PeerReadsTheEnd(pair));
    EXPECT_EQ(LingeringClose_t::Lingering(), before + 1);
    EXPECT_TRUE(pair.ClosedWithin(LingeringClose_t::QuietMs + 5000));
    EXPECT_GE(MsSince(taken), LingeringClose_t::QuietMs - 10);
    EXPECT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == before; }, 5000));
}

// A peer that keeps sending is read for as long as it sends, however much: a body refused for its
// size is larger than any byte bound below what the server refuses, and a proxy writing it must be
// able to write it whole before it reads the refusal.
TEST(LingeringClose_t, PeerSendingALargeBodyIsReadWhileItSends) {
    const int before = LingeringClose_t::Lingering();
    LocalPair pair;
    ASSERT_TRUE(pair.peer);
    LingeringClose_t::Take(std::move(pair.taken));
    constexpr long long Bytes = 64LL << 20;
    EXPECT_EQ(pair.Send(Bytes), Bytes) << std::strerror(errno);
    ::shutdown(pair.peer.Get(), SHUT_WR);
    EXPECT_TRUE(pair.ClosedWithin(5000));
    EXPECT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == before; }, 5000));
}

// A peer that never ends is closed at the bound of the whole time, though it is never quiet (a
// bound of the caller's, so that the test takes a second).
TEST(LingeringClose_t, PeerSendingWithoutEndIsClosedAtTheTimeBound) {
    const int before = LingeringClose_t::Lingering();
    constexpr int BoundMs = 1000;
    LocalPair pair;
    ASSERT_TRUE(pair.peer);
    const auto start = Clock::now();
    LingeringClose_t::Take(std::move(pair.taken), BoundMs, LingeringClose_t::QuietMs);
    // Sends until the write fails, within a bound of its own.
    long long sent = 0;
    while (MsSince(start) < 20 * BoundMs) {
        const long long n = pair.Send(1LL << 20);
        sent += n;
        if (n < (1LL << 20)) break;
    }
    // The close at the bound leaves bytes unread, so the peer may see the reset before its next write.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    EXPECT_GE(MsSince(start), BoundMs - 10);
    EXPECT_LT(MsSince(start), BoundMs + 5000) << sent << " bytes sent";
    EXPECT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == before; }, 5000));
}

// A caller's quiet time never goes past the default one.
TEST(LingeringClose_t, CallersQuietTimeIsCutToTheDefault) {
    const int before = LingeringClose_t::Lingering();
    LocalPair pair;
    ASSERT_TRUE(pair.peer);
    LingeringClose_t::Take(std::move(pair.taken), LingeringClose_t::LingerMs, 10 * LingeringClose_t::QuietMs);
    EXPECT_TRUE(pair.ClosedWithin(LingeringClose_t::QuietMs + 5000));
    EXPECT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == before; }, 5000));
}

// Past the bound a socket is closed at once; those lingering already stay until their end.
TEST(LingeringClose_t, PastTheBoundASocketIsClosedAtOnce) {
    // Sockets of other tests may still be closing.
    ASSERT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == 0; }, LingeringClose_t::QuietMs + 5000));
    std::vector<LocalPair> held(LingeringClose_t::MaxSockets);
    for (LocalPair& pair : held) {
        ASSERT_TRUE(pair.peer);
        LingeringClose_t::Take(std::move(pair.taken));
    }
    EXPECT_EQ(LingeringClose_t::Lingering(), LingeringClose_t::MaxSockets);
    LocalPair extra;
    ASSERT_TRUE(extra.peer);
    LingeringClose_t::Take(std::move(extra.taken));
    EXPECT_TRUE(extra.ClosedWithin(0));
    EXPECT_FALSE(held.front().ClosedWithin(0));
    EXPECT_FALSE(held.back().ClosedWithin(0));
    for (LocalPair& pair : held) ::shutdown(pair.peer.Get(), SHUT_WR);
    EXPECT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == 0; }, 5000));
    EXPECT_TRUE(held.back().ClosedWithin(1000));
}

// Sockets handed over from many threads at once, while the lingering thread reads and closes
// others, are each closed once their peer ends, and the count comes back to where it was.
TEST(LingeringClose_t, SocketsTakenFromManyThreadsAtOnceAllEnd) {
    constexpr int Threads = 8;
    constexpr int PerThread = 16;
    const int before = LingeringClose_t::Lingering();
    std::vector<std::thread> threads;
    std::atomic<int> closed{0};
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            std::vector<LocalPair> pairs(PerThread);
            for (LocalPair& pair : pairs) {
                if (!pair.peer) continue;
                LingeringClose_t::Take(std::move(pair.taken));
                pair.Send(64 * 1024);
                ::shutdown(pair.peer.Get(), SHUT_WR);
            }
            for (LocalPair& pair : pairs)
                if (pair.peer && pair.ClosedWithin(LingeringClose_t::LingerMs + 5000)) ++closed;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(closed.load(), Threads * PerThread);
    EXPECT_TRUE(NetTest::WaitFor([&] { return LingeringClose_t::Lingering() == before; }, 5000));
}
