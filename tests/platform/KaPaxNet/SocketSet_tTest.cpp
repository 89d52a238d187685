#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <alloca.h>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxNet/SocketDescriptor_t.h"
#include "KaPaxNet/SocketImpl_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "NetTestUtil.h"
#include "SetWaiters.h"

using namespace KaPaxNet;
using NetTest::Clock;
using NetTest::MsSince;
using NetTest::Waiters_t;

namespace {

constexpr int RequestSize = 100;

// Reads one request per activity and echoes it; notes overlapping calls.
class EchoHandler_t : public SocketHandler_t {
public:
    void Process(KaPaxIo::Connection_t& c) override {
        if (busy_.exchange(true)) ++overlaps;
        const Socket_t s(c);
        s.SetSoTimeout(2000);
        const std::string req = NetTest::ReadExactly(s.GetInputStream(), RequestSize);
        if (static_cast<int>(req.size()) == RequestSize) {
            ++served;
            s.GetOutputStream().Write(req.data(), RequestSize);
        }
        busy_ = false;
    }
    std::atomic<int> served{0};
    std::atomic<int> overlaps{0};

private:
    std::atomic<bool> busy_{false};
};

// A connection that reads its socket through an input buffer and says so.
class BufferedConnection_t : public KaPaxIo::ConnectionImpl_t {
public:
    explicit BufferedConnection_t(const KaPaxIo::Connection_t& socket)
        : socket_(socket), in_(socket.GetInputStream(), 4096) {}
    KaPaxIo::InputStream_t GetInputStream() override { return in_; }
    KaPaxIo::OutputStream_t GetOutputStream() override { return socket_.GetOutputStream(); }
    void Close() override { socket_.Close(); }
    bool HasBufferedInput() override { return in_.GetBufferedCount() > 0; }

private:
    KaPaxIo::Connection_t socket_;
    KaPaxIo::BufferedInputStream_t in_;
};

// Answers each line with the line upper-cased, reading through a buffer.
class LineHandler_t : public SocketHandler_t {
public:
    LineHandler_t(const SocketSet_t& set, bool registerLayer) : set_(set), register_(registerLayer) {}
    void Process(KaPaxIo::Connection_t& c) override {
        if (layer_.IsNull()) {
            layer_ = KaPaxIo::Connection_t(new BufferedConnection_t(c));
            if (register_) set_.SetInputLayer(c, layer_);
        }
        Socket_t(c).SetSoTimeout(2000);
        KaPaxIo::InputStream_t in = layer_.GetInputStream();
        std::string line;
        for (int ch = in.Read(); ch >= 0 && ch != '\n'; ch = in.Read()) line += static_cast<char>(std::toupper(ch));
        line += '\n';
        layer_.GetOutputStream().Write(line.data(), static_cast<int>(line.size()));
    }

private:
    SocketSet_t set_;
    bool register_;
    KaPaxIo::Connection_t layer_;
};

// `count` connected pairs from `listener`, the server side of each added to `set` with a handler of its own.
template <class Handler_t>
void AddConnections(const SocketSet_t& set, const ServerSocket_t& listener, int count,
                    std::vector<NetTest::Pair_t>& pairs, std::vector<std::unique_ptr<Handler_t>>& handlers) {
    for (int i = 0; i < count; ++i) {
        pairs.push_back(NetTest::MakePair(listener));
        handlers.push_back(std::make_unique<Handler_t>());
        set.Add(pairs.back().server, handlers.back().get());
    }
}

std::string ReadLine(const Socket_t& s) {
    std::string line;
    KaPaxIo::InputStream_t in = s.GetInputStream();
    for (int ch = in.Read(); ch >= 0 && ch != '\n'; ch = in.Read()) line += static_cast<char>(ch);
    return line;
}

}  // namespace

TEST(SocketSet_t, SixThreadsServeSixtyFourConnectionsEachRequestOnce) {
    constexpr int Connections = 64;
    constexpr int Rounds = 20;
    ServerSocket_t listener(0, 128, "127.0.0.1");
    SocketSet_t set;
    ASSERT_EQ(set.GetMaxSockets(), 64);
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<EchoHandler_t>> handlers;
    AddConnections(set, listener, Connections, pairs, handlers);
    EXPECT_EQ(set.GetSocketCount(), Connections);
    Waiters_t waiters(set, 6);
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int r = 0; r < Rounds; r += 2)
                for (int i = t; i < Connections; i += 8) {
                    const Socket_t& c = pairs[static_cast<size_t>(i)].client;
                    c.SetSoTimeout(5000);
                    // Two requests at once: the second is already there while the first is served.
                    std::string two(2 * RequestSize, static_cast<char>('a' + i % 26));
                    two[0] = static_cast<char>(r);
                    two[RequestSize] = static_cast<char>(r + 1);
                    NetTest::WriteText(c, two);
                    if (NetTest::ReadExactly(c.GetInputStream(), 2 * RequestSize) != two) ++wrong;
                }
        });
    for (auto& c : clients) c.join();
    waiters.Join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(waiters.exceptions.load(), 0);
    for (const auto& h : handlers) {
        EXPECT_EQ(h->served.load(), Rounds);
        EXPECT_EQ(h->overlaps.load(), 0);
    }
}

// Sockets that are ready together are taken by one system wait: the thread serves one and finds
// the others in the set's queue, so serving eight ready sockets costs one epoll wait, not eight.
TEST(SocketSet_t, OneSystemWaitTakesSeveralReadySockets) {
    constexpr int Connections = 8;
    ServerSocket_t listener(0, 16, "127.0.0.1");
    SocketSet_t set;
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<EchoHandler_t>> handlers;
    AddConnections(set, listener, Connections, pairs, handlers);
    for (int i = 0; i < Connections; ++i)
        NetTest::WriteText(pairs[static_cast<size_t>(i)].client, std::string(RequestSize, static_cast<char>('a' + i)));
    for (const auto& p : pairs)
        ASSERT_TRUE(NetTest::WaitFor([&] { return p.server.GetInputStream().Available() >= RequestSize; }, 5000));
    {
        Waiters_t waiters(set, 1, Connections);
        ASSERT_TRUE(NetTest::WaitFor(
            [&] {
                int served = 0;
                for (const auto& h : handlers) served += h->served.load();
                return served == Connections;
            },
            5000));
    }
    for (const auto& h : handlers) EXPECT_EQ(h->served.load(), 1);
    EXPECT_LE(set.GetSystemWaitCount(), 2u);
}

namespace {

// Uses DeepBytes of stack below its Process and notes where, and how many of those pages were
// resident then.
class DeepStackHandler_t : public SocketHandler_t {
public:
    static constexpr size_t DeepBytes = 64 * 1024;
    void Process(KaPaxIo::Connection_t& c) override {
        char byte = 0;
        Socket_t(c).GetInputStream().Read(&byte, 1);
        Touch();
        ++served;
    }
    std::atomic<std::uintptr_t> low{0};
    std::atomic<size_t> residentInProcess{0};
    std::atomic<int> served{0};

private:
    __attribute__((noinline)) void Touch() {
        volatile char* deep = static_cast<volatile char*>(alloca(DeepBytes));
        for (size_t i = 0; i < DeepBytes; i += 512) deep[i] = 1;
        low = reinterpret_cast<std::uintptr_t>(deep);
        residentInProcess = ResidentPages(low, DeepBytes);
    }

public:
    // Resident pages among the whole pages of [from, from + bytes).
    static size_t ResidentPages(std::uintptr_t from, size_t bytes) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t start = (from + page - 1) & ~(page - 1);
        const std::uintptr_t end = (from + bytes) & ~(page - 1);
        if (end <= start) return 0;
        std::vector<unsigned char> vec((end - start) / page);
        if (mincore(reinterpret_cast<void*>(start), end - start, vec.data()) != 0) return 0;
        size_t n = 0;
        for (unsigned char v : vec) n += v & 1;
        return n;
    }
};

}  // namespace

// A thread that served a Process and then has nothing to do gives back the stack pages that
// Process used, so that the threads of idle sets cost little memory.
TEST(SocketSet_t, AnIdleThreadGivesBackTheStackItsProcessUsed) {
    ServerSocket_t listener(0, 4, "127.0.0.1");
    SocketSet_t set;
    const NetTest::Pair_t pair = NetTest::MakePair(listener);
    DeepStackHandler_t handler;
    set.Add(pair.server, &handler);
    Waiters_t waiters(set, 1);
    NetTest::WriteText(pair.client, "x");
    ASSERT_TRUE(NetTest::WaitFor([&] { return handler.served.load() == 1; }, 5000));
    ASSERT_GE(handler.residentInProcess.load(), 8u) << "the Process did not use its stack";
    const std::uintptr_t low = handler.low.load();
    EXPECT_TRUE(
        NetTest::WaitFor([&] { return DeepStackHandler_t::ResidentPages(low, DeepStackHandler_t::DeepBytes) == 0; },
                         SocketSetImpl_t::IdleStackReleaseMs + 5000));
}

namespace {

constexpr int PieceSize = 10;

// Echoes one piece per Process, or all there is in one short read; notes
// overlapping calls and calls that find nothing to read (a Process begun by
// an event whose data an earlier Process had taken already).
class PieceHandler_t : public SocketHandler_t {
public:
    explicit PieceHandler_t(bool drain) : drain_(drain) {}
    void Process(KaPaxIo::Connection_t& c) override {
        if (busy_.exchange(true)) ++overlaps;
        const Socket_t s(c);
        KaPaxIo::InputStream_t in = s.GetInputStream();
        if (in.Available() == 0) ++empty;
        s.SetSoTimeout(2000);
        std::string got;
        if (drain_) {
            char buf[64 * PieceSize];
            const int n = in.Read(buf, sizeof buf);
            if (n > 0) got.assign(buf, static_cast<size_t>(n));
        } else {
            got = NetTest::ReadExactly(in, PieceSize);
        }
        if (!got.empty()) s.GetOutputStream().Write(got.data(), static_cast<int>(got.size()));
        ++calls;
        busy_ = false;
    }
    std::atomic<int> calls{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> empty{0};

private:
    const bool drain_;
    std::atomic<bool> busy_{false};
};

}  // namespace

// Clients send several pieces one write at a time, so that events for a socket
// come while its Process runs, while it waits in the set's queue, and in the
// same batch as other sockets' events. Every piece is echoed once and in
// order, a socket's Process never overlaps itself, and no Process begins on
// an empty socket, whether the handler reads a piece at a time (the set then
// has to look whether more is there) or everything at once.
class SocketSetPieces : public ::testing::TestWithParam<bool> {};

TEST_P(SocketSetPieces, EachPieceIsEchoedOnceInOrderByOneProcessAtATime) {
    constexpr int Connections = 40;
    constexpr int Rounds = 30;
    constexpr int Pieces = 6;
    constexpr int RunMs = 20000;
    ServerSocket_t listener(0, 128, "127.0.0.1");
    SocketSet_t set(Connections);
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<PieceHandler_t>> handlers;
    for (int i = 0; i < Connections; ++i) {
        pairs.push_back(NetTest::MakePair(listener));
        pairs.back().client.SetTcpNoDelay(true);
        pairs.back().client.SetSoTimeout(5000);
        handlers.push_back(std::make_unique<PieceHandler_t>(GetParam()));
        set.Add(pairs.back().server, handlers.back().get());
    }
    Waiters_t waiters(set, 6);
    std::atomic<int> wrong{0};
    std::vector<std::atomic<int>> rounds(Connections);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int r = 0; r < Rounds && MsSince(start) < RunMs; ++r) {
                for (int i = t; i < Connections; i += 8) {
                    const Socket_t& c = pairs[static_cast<size_t>(i)].client;
                    std::string all;
                    for (int k = 0; k < Pieces; ++k) {
                        std::string piece(PieceSize, static_cast<char>('a' + (i + k) % 26));
                        piece[0] = static_cast<char>(r);
                        piece[1] = static_cast<char>(k);
                        NetTest::WriteText(c, piece);
                        all += piece;
                    }
                    try {
                        if (NetTest::ReadExactly(c.GetInputStream(), Pieces * PieceSize) != all) ++wrong;
                    } catch (const std::exception&) {
                        ++wrong;
                    }
                    ++rounds[static_cast<size_t>(i)];
                }
            }
        });
    for (auto& c : clients) c.join();
    waiters.Join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(waiters.exceptions.load(), 0);
    for (size_t i = 0; i < handlers.size(); ++i) {
        EXPECT_GT(rounds[i].load(), 0);
        EXPECT_EQ(handlers[i]->overlaps.load(), 0);
        EXPECT_EQ(handlers[i]->empty.load(), 0);
        if (!GetParam()) {
            EXPECT_EQ(handlers[i]->calls.load(), rounds[i].load() * Pieces) << "one Process per piece";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SocketSet_t, SocketSetPieces, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "ReadsAllThereIs" : "ReadsOnePieceAtATime");
});

TEST(SocketSet_t, PipelinedRequestsInOnePacketAreServedThroughTheLayerHook) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    for (const bool hook : {true, false}) {
        SCOPED_TRACE(hook ? "with the hook" : "without the hook");
        SocketSet_t set;
        NetTest::Pair_t p = NetTest::MakePair(listener);
        LineHandler_t handler(set, hook);
        set.Add(p.server, &handler);
        Waiters_t waiters(set, 2);
        NetTest::WriteText(p.client, "one\ntwo\n");
        // The answers come when the set's thread gets to them, which a busy machine delays.
        p.client.SetSoTimeout(30000);
        EXPECT_EQ(ReadLine(p.client), "ONE");
        if (hook) {
            EXPECT_EQ(ReadLine(p.client), "TWO");
        } else {
            // The second line waits in the buffer, unseen by the set.
            p.client.SetSoTimeout(300);
            EXPECT_THROW(ReadLine(p.client), KaPaxIo::InterruptedIOException_t);
        }
        waiters.Join();
    }
}

TEST(SocketSet_t, HandlerThatDeletesItselfAndClosesItsSocketIsNotTouchedAgain) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    struct Suicidal_t : SocketHandler_t {
        std::atomic<int>* calls;
        void Process(KaPaxIo::Connection_t& c) override {
            ++*calls;
            c.Close();
            delete this;
        }
    };
    // A relay-style pair: the first one to run closes both sockets, deletes its
    // partner too, and never removes anything from the set.
    struct Pairwise_t : SocketHandler_t {
        Pairwise_t* partner = nullptr;
        Socket_t own;
        std::atomic<int>* calls;
        void Process(KaPaxIo::Connection_t&) override {
            ++*calls;
            partner->own.Close();
            own.Close();
            delete partner;
            delete this;
        }
    };
    std::atomic<int> calls{0};
    NetTest::Pair_t a = NetTest::MakePair(listener);
    NetTest::Pair_t b = NetTest::MakePair(listener);
    NetTest::Pair_t c = NetTest::MakePair(listener);
    auto* s = new Suicidal_t;
    s->calls = &calls;
    set.Add(a.server, s);
    auto* h1 = new Pairwise_t;
    auto* h2 = new Pairwise_t;
    h1->partner = h2;
    h2->partner = h1;
    h1->own = b.server;
    h2->own = c.server;
    h1->calls = h2->calls = &calls;
    set.Add(b.server, h1);
    set.Add(c.server, h2);
    a.server = b.server = c.server = Socket_t();
    Waiters_t waiters(set, 3);
    NetTest::WriteText(a.client, "x");
    NetTest::WriteText(b.client, "x");
    ASSERT_TRUE(NetTest::WaitFor([&] { return set.GetSocketCount() == 0; }));
    // More activity on the closed sockets' peers reaches nobody.
    for (Socket_t* cl : {&a.client, &b.client, &c.client}) {
        try {
            NetTest::WriteText(*cl, "more");
        } catch (const KaPaxIo::IOException_t&) {
        }
        cl->Close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiters.Join();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(waiters.exceptions.load(), 0);
}

TEST(SocketSet_t, HandlerExceptionLeavesWaitAndTheOthersAreStillServed) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    struct Throwing_t : SocketHandler_t {
        std::atomic<int> calls{0};
        void Process(KaPaxIo::Connection_t& c) override {
            char buf[16];
            c.GetInputStream().Read(buf, sizeof buf);
            ++calls;
            throw KaPaxIo::IOException_t("handler failed");
        }
    } thrower;
    EchoHandler_t echo;
    NetTest::Pair_t bad = NetTest::MakePair(listener);
    NetTest::Pair_t good = NetTest::MakePair(listener);
    set.Add(bad.server, &thrower);
    set.Add(good.server, &echo);
    Waiters_t waiters(set, 2);
    NetTest::WriteText(bad.client, "boom");
    ASSERT_TRUE(NetTest::WaitFor([&] { return waiters.exceptions.load() == 1; }));
    const std::string req(RequestSize, 'q');
    NetTest::WriteText(good.client, req);
    good.client.SetSoTimeout(2000);
    EXPECT_EQ(NetTest::ReadExactly(good.client.GetInputStream(), RequestSize), req);
    // The failing socket stays in the set and is served again.
    NetTest::WriteText(bad.client, "again");
    ASSERT_TRUE(NetTest::WaitFor([&] { return thrower.calls.load() == 2; }));
    EXPECT_EQ(set.GetSocketCount(), 2);
    waiters.Join();
    EXPECT_EQ(waiters.exceptions.load(), 2);
}

TEST(SocketSet_t, RemovedSocketCountsUntilItsHandlerReturned) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    NetTest::Pair_t p = NetTest::MakePair(listener);
    NetTest::Pair_t other = NetTest::MakePair(listener);
    struct Removing_t : SocketHandler_t {
        SocketSet_t set;
        int countInside = -1;
        bool markedInside = false;
        std::atomic<int> calls{0};
        void Process(KaPaxIo::Connection_t& c) override {
            set.Remove(c);
            countInside = set.GetSocketCount();
            markedInside = set.IsMarkedForRemoval(c);
            ++calls;
        }
    } handler;
    handler.set = set;
    EchoHandler_t idle;
    set.Add(p.server, &handler);
    set.Add(other.server, &idle);
    EXPECT_FALSE(set.IsMarkedForRemoval(p.server));
    Waiters_t waiters(set, 1);
    NetTest::WriteText(p.client, "x");
    ASSERT_TRUE(NetTest::WaitFor([&] { return handler.calls.load() == 1 && set.GetSocketCount() == 1; }));
    EXPECT_EQ(handler.countInside, 2);
    EXPECT_TRUE(handler.markedInside);
    EXPECT_FALSE(set.IsMarkedForRemoval(p.server));
    NetTest::WriteText(p.client, "y");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handler.calls.load(), 1);
    // An idle socket leaves at once; a second Remove finds nothing.
    EXPECT_EQ(set.Remove(other.server), SocketSet_t::Removal_t::Removed);
    EXPECT_EQ(set.GetSocketCount(), 0);
    EXPECT_EQ(set.Remove(other.server), SocketSet_t::Removal_t::NotInSet);
    // Removed sockets stay open and can join again.
    set.Add(other.server, &idle);
    const std::string req(RequestSize, 'r');
    NetTest::WriteText(other.client, req);
    other.client.SetSoTimeout(2000);
    EXPECT_EQ(NetTest::ReadExactly(other.client.GetInputStream(), RequestSize), req);
    waiters.Join();
}

// Two handlers leave together: each removes its socket while the other's Process still runs. The
// set still counts both sockets, but the live count says that none is left in it: a handler that
// looks after its own removal sees the set empty, whatever order the two threads run in.
TEST(SocketSet_t, LiveCountLeavesOutSocketsRemovedWhileTheirHandlersRun) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    NetTest::Pair_t p = NetTest::MakePair(listener);
    NetTest::Pair_t q = NetTest::MakePair(listener);
    std::mutex mutex;
    std::condition_variable changed;
    int removed = 0;
    struct Leaving_t : SocketHandler_t {
        SocketSet_t set;
        std::mutex* mutex = nullptr;
        std::condition_variable* changed = nullptr;
        int* removed = nullptr;
        std::atomic<int> countSeen{-1};
        std::atomic<int> liveSeen{-1};
        void Process(KaPaxIo::Connection_t& c) override {
            set.Remove(c);
            std::unique_lock<std::mutex> lock(*mutex);
            ++*removed;
            changed->notify_all();
            // Both have removed their sockets and neither has returned.
            changed->wait_for(lock, std::chrono::seconds(5), [&] { return *removed >= 2; });
            countSeen = set.GetSocketCount();
            liveSeen = set.GetLiveSocketCount();
            // Neither returns before both have looked.
            ++*removed;
            changed->notify_all();
            changed->wait_for(lock, std::chrono::seconds(5), [&] { return *removed >= 4; });
        }
    } first, second;
    for (Leaving_t* h : {&first, &second}) {
        h->set = set;
        h->mutex = &mutex;
        h->changed = &changed;
        h->removed = &removed;
    }
    set.Add(p.server, &first);
    set.Add(q.server, &second);
    EXPECT_EQ(set.GetLiveSocketCount(), 2);
    {
        Waiters_t waiters(set, 2);
        NetTest::WriteText(p.client, "x");
        NetTest::WriteText(q.client, "x");
        ASSERT_TRUE(NetTest::WaitFor([&] { return second.liveSeen.load() >= 0 && first.liveSeen.load() >= 0; }));
        // A look at the plain count ("only mine is left") would find two and remove nothing.
        EXPECT_EQ(first.countSeen.load(), 2);
        EXPECT_EQ(second.countSeen.load(), 2);
        EXPECT_EQ(first.liveSeen.load(), 0);
        EXPECT_EQ(second.liveSeen.load(), 0);
        ASSERT_TRUE(NetTest::WaitFor([&] { return set.GetSocketCount() == 0; }));
    }
}

// The waits have no time-out of their own: one that Close did not wake would wait for ever.
TEST(SocketSet_t, CloseEndsEveryWait) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    NetTest::Pair_t p = NetTest::MakePair(listener);
    EchoHandler_t h;
    set.Add(p.server, &h);
    const long long ms = NetTest::MsUntilSixWaitsEndAfterClose(set, 100, 5000);
    ASSERT_GE(ms, 0) << "a Wait outlived Close by 5 s";
    EXPECT_FALSE(set.Wait());
    EXPECT_THROW(set.Add(p.server, &h), KaPaxIo::IOException_t);
    // The set let go of its sockets without closing them.
    EXPECT_EQ(set.GetSocketCount(), 0);
    EXPECT_FALSE(p.server.IsClosed());
}

TEST(SocketSet_t, ClosedIdleSocketLeavesTheSet) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    NetTest::Pair_t p = NetTest::MakePair(listener);
    EchoHandler_t h;
    set.Add(p.server, &h);
    EXPECT_EQ(set.GetSocketCount(), 1);
    p.server.Close();
    EXPECT_EQ(set.GetSocketCount(), 0);
    EXPECT_THROW(set.Add(p.server, &h), KaPaxIo::IOException_t);
}

TEST(SocketSet_t, AddingRules) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set(2);
    EXPECT_EQ(set.GetMaxSockets(), 2);
    EchoHandler_t h;
    NetTest::Pair_t a = NetTest::MakePair(listener);
    NetTest::Pair_t b = NetTest::MakePair(listener);
    NetTest::Pair_t c = NetTest::MakePair(listener);
    set.Add(a.server, &h);
    EXPECT_THROW(set.Add(a.server, &h), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(set.Add(b.server, nullptr), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(set.Add(KaPaxIo::Connection_t(), &h), KaPaxMsg::IllegalArgumentError_t);
    set.Add(b.server, &h);
    EXPECT_THROW(set.Add(c.server, &h), KaPaxIo::IOException_t);
    const SocketSet_t copy = set;
    EXPECT_EQ(copy, set);
    EXPECT_NE(SocketSet_t(), set);
}

TEST(SocketSet_t, ListeningSocketsAreAcceptedOnTheWaitingThread) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    struct Acceptor_t : ServerSocketHandler_t {
        std::mutex m;
        std::vector<Socket_t> accepted;
        void Process(ServerSocket_t& s) override {
            Socket_t a = s.Accept();
            std::lock_guard<std::mutex> lock(m);
            accepted.push_back(a);
        }
    } acceptor;
    set.Add(listener, &acceptor);
    Waiters_t waiters(set, 2);
    Socket_t c1("127.0.0.1", listener.GetLocalPort());
    Socket_t c2("127.0.0.1", listener.GetLocalPort());
    ASSERT_TRUE(NetTest::WaitFor([&] {
        std::lock_guard<std::mutex> lock(acceptor.m);
        return acceptor.accepted.size() == 2;
    }));
    listener.Close();
    EXPECT_TRUE(NetTest::WaitFor([&] { return set.GetSocketCount() == 0; }));
    waiters.Join();
}

// Answers each byte with the same byte; a read that finds nothing ends the activity.
class ByteEchoHandler_t : public SocketHandler_t {
public:
    void Process(KaPaxIo::Connection_t& c) override {
        if (busy_.exchange(true)) ++overlaps;
        const Socket_t s(c);
        s.SetSoTimeout(20);
        try {
            char b;
            if (s.GetInputStream().Read(&b, 1) == 1) s.GetOutputStream().Write(&b, 1);
        } catch (const KaPaxIo::IOException_t&) {
        }
        busy_ = false;
    }
    std::atomic<int> overlaps{0};

private:
    std::atomic<bool> busy_{false};
};

// Round trips of one byte on `p`, each answered within two seconds, at least
// `rounds` of them and more while `more()`; the number answered, or -1 after
// the first one that was not answered.
template <class More>
int ByteRoundTrips(const NetTest::Pair_t& p, int rounds, More more) {
    p.client.SetSoTimeout(2000);
    int r = 0;
    for (; r < rounds || more(); ++r) {
        const std::string b(1, static_cast<char>('a' + r % 26));
        NetTest::WriteText(p.client, b);
        try {
            if (NetTest::ReadExactly(p.client.GetInputStream(), 1) != b) return -1;
        } catch (const KaPaxIo::IOException_t&) {
            return -1;
        }
    }
    return r;
}

int ByteRoundTrips(const NetTest::Pair_t& p, int rounds) {
    return ByteRoundTrips(p, rounds, [] { return false; });
}

TEST(SocketSet_t, SocketsRemovedAndAddedAgainUnderTrafficAreStillServed) {
    constexpr int Connections = 8;
    constexpr int Rounds = 200;
    // The clients go on until the churn has gone round every socket a few
    // times, however the threads are scheduled; the deadline only bounds a
    // broken set.
    constexpr int MinChurns = 4 * Connections;
    constexpr int DeadlineMs = 30000;
    ServerSocket_t listener(0, 16, "127.0.0.1");
    for (const bool waitForDrop : {true, false}) {
        SCOPED_TRACE(waitForDrop ? "added again once dropped" : "added again at once");
        SocketSet_t set;
        std::vector<NetTest::Pair_t> pairs;
        std::vector<std::unique_ptr<ByteEchoHandler_t>> handlers;
        for (int i = 0; i < Connections; ++i) {
            pairs.push_back(NetTest::MakePair(listener));
            handlers.push_back(std::make_unique<ByteEchoHandler_t>());
            set.Add(pairs.back().server, handlers.back().get());
        }
        Waiters_t waiters(set, 4);
        std::atomic<bool> stop{false};
        std::atomic<int> churns{0};
        std::thread churn([&] {
            for (int n = 0; !stop.load(); ++n) {
                const size_t i = static_cast<size_t>(n % Connections);
                ASSERT_NE(set.Remove(pairs[i].server), SocketSet_t::Removal_t::NotInSet);
                if (waitForDrop) {
                    ASSERT_TRUE(NetTest::WaitFor([&] { return !set.IsMarkedForRemoval(pairs[i].server); }));
                }
                set.Add(pairs[i].server, handlers[i].get());
                ++churns;
                std::this_thread::yield();
            }
        });
        const auto start = Clock::now();
        const auto more = [&] { return churns.load() < MinChurns && MsSince(start) < DeadlineMs; };
        std::vector<int> answered(Connections, 0);
        std::vector<std::thread> clients;
        for (int i = 0; i < Connections; ++i)
            clients.emplace_back([&, i] {
                answered[static_cast<size_t>(i)] = ByteRoundTrips(pairs[static_cast<size_t>(i)], Rounds, more);
            });
        for (auto& c : clients) c.join();
        stop = true;
        churn.join();
        waiters.Join();
        EXPECT_GE(churns.load(), MinChurns);
        for (int i = 0; i < Connections; ++i) {
            EXPECT_GE(answered[static_cast<size_t>(i)], Rounds);
            EXPECT_EQ(handlers[static_cast<size_t>(i)]->overlaps.load(), 0);
        }
        EXPECT_EQ(waiters.exceptions.load(), 0);
    }
}

TEST(SocketSet_t, SocketsClosedByOtherThreadsUnderTrafficLeaveTheSet) {
    constexpr int Connections = 32;
    ServerSocket_t listener(0, 64, "127.0.0.1");
    SocketSet_t set;
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<ByteEchoHandler_t>> handlers;
    AddConnections(set, listener, Connections, pairs, handlers);
    Waiters_t waiters(set, 4);
    std::vector<std::thread> clients;
    for (int i = 0; i < Connections; ++i)
        clients.emplace_back([&, i] { ByteRoundTrips(pairs[static_cast<size_t>(i)], 1000); });
    // Closed while idle or while their handler runs, in any order.
    for (int i = 0; i < Connections; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pairs[static_cast<size_t>((i * 7) % Connections)].server.Close();
    }
    for (auto& c : clients) c.join();
    EXPECT_TRUE(NetTest::WaitFor([&] { return set.GetSocketCount() == 0; }));
    waiters.Join();
    EXPECT_EQ(waiters.exceptions.load(), 0);
    for (const auto& h : handlers) EXPECT_EQ(h->overlaps.load(), 0);
}

namespace {

// Holds Process at a gate until the test opens it; drains what the peer sent.
class GateHandler_t : public SocketHandler_t {
public:
    explicit GateHandler_t(const SocketSet_t& set, bool removeInside = false)
        : set_(set), removeInside_(removeInside) {}
    void Process(KaPaxIo::Connection_t& c) override {
        if (busy_.exchange(true)) ++overlaps;
        ++begun;
        if (removeInside_) insideAnswer = set_.Remove(c);
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
        }
        Drain(c);
        busy_ = false;
        ++returned;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    static void Drain(KaPaxIo::Connection_t& c) {
        const Socket_t s(c);
        s.SetSoTimeout(5);
        try {
            char buf[256];
            s.GetInputStream().Read(buf, sizeof buf);
        } catch (const KaPaxIo::IOException_t&) {
        }
    }
    std::atomic<int> begun{0};
    std::atomic<int> returned{0};
    std::atomic<int> overlaps{0};
    std::atomic<SocketSet_t::Removal_t> insideAnswer{SocketSet_t::Removal_t::NotInSet};

private:
    SocketSet_t set_;
    const bool removeInside_;
    std::atomic<bool> busy_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct RemovalCase_t {
    const char* name;
    bool add;
    bool removeInside;  // the handler removes its own socket
    bool activity;      // the peer writes, and the test waits for Process to begin
    bool returnFirst;   // the gate opens and Process returns before the removal
    bool removeTwice;   // the answer looked at is the second Remove's
    SocketSet_t::Removal_t expected;
};

void PrintTo(const RemovalCase_t& c, std::ostream* os) { *os << c.name; }

class SocketSetRemoval : public ::testing::TestWithParam<RemovalCase_t> {};

}  // namespace

TEST_P(SocketSetRemoval, TellsWhetherTheHandlerIsTheCallersAgain) {
    const RemovalCase_t& c = GetParam();
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    NetTest::Pair_t p = NetTest::MakePair(listener);
    GateHandler_t handler(set, c.removeInside);
    if (c.add) set.Add(p.server, &handler);
    Waiters_t waiters(set, 2);
    if (c.activity) {
        NetTest::WriteText(p.client, "x");
        ASSERT_TRUE(NetTest::WaitFor([&] { return handler.begun.load() == 1; }));
    }
    if (c.returnFirst) {
        handler.Open();
        ASSERT_TRUE(NetTest::WaitFor([&] { return handler.returned.load() == 1; }));
        // Until the set has taken the entry back after Process, it still counts as in Process.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SocketSet_t::Removal_t answer;
    if (c.removeInside) {
        handler.Open();
        ASSERT_TRUE(NetTest::WaitFor([&] { return handler.returned.load() == 1; }));
        answer = handler.insideAnswer.load();
    } else {
        answer = set.Remove(p.server);
        if (c.removeTwice) answer = set.Remove(p.server);
    }
    EXPECT_EQ(answer, c.expected);
    handler.Open();
    // Whatever the answer, nothing of the socket begins any more.
    NetTest::WriteText(p.client, "y");
    ASSERT_TRUE(NetTest::WaitFor([&] { return handler.returned.load() == handler.begun.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handler.begun.load(), c.activity ? 1 : 0);
    EXPECT_TRUE(NetTest::WaitFor([&] { return set.GetSocketCount() == 0; }));
    EXPECT_FALSE(set.IsMarkedForRemoval(p.server));
    waiters.Join();
}

INSTANTIATE_TEST_SUITE_P(
    SocketSet_t, SocketSetRemoval,
    ::testing::Values(
        RemovalCase_t{"IdleSocket", true, false, false, false, false, SocketSet_t::Removal_t::Removed},
        RemovalCase_t{"NeverAdded", false, false, false, false, false, SocketSet_t::Removal_t::NotInSet},
        RemovalCase_t{"RemovedAlready", true, false, false, false, true, SocketSet_t::Removal_t::NotInSet},
        RemovalCase_t{"InsideItsOwnProcess", true, true, true, false, false, SocketSet_t::Removal_t::Removed},
        RemovalCase_t{"WhileProcessRunsElsewhere", true, false, true, false, false, SocketSet_t::Removal_t::InProcess},
        RemovalCase_t{"AfterProcessReturned", true, false, true, true, false, SocketSet_t::Removal_t::Removed}),
    [](const ::testing::TestParamInfo<RemovalCase_t>& i) { return std::string(i.param.name); });

TEST(SocketSet_t, ProcessDoesNotOverlapItselfWhenItsSocketIsAddedAgainWhileItRuns) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    SocketSet_t set;
    NetTest::Pair_t p = NetTest::MakePair(listener);
    GateHandler_t handler(set);
    set.Add(p.server, &handler);
    Waiters_t waiters(set, 3);
    NetTest::WriteText(p.client, "x");
    ASSERT_TRUE(NetTest::WaitFor([&] { return handler.begun.load() == 1; }));
    EXPECT_EQ(set.Remove(p.server), SocketSet_t::Removal_t::InProcess);
    EXPECT_TRUE(set.IsMarkedForRemoval(p.server));
    set.Add(p.server, &handler);
    EXPECT_FALSE(set.IsMarkedForRemoval(p.server));
    // Removed again and added again while still waiting: still one Process at a time.
    EXPECT_EQ(set.Remove(p.server), SocketSet_t::Removal_t::Removed);
    set.Add(p.server, &handler);
    NetTest::WriteText(p.client, "y");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handler.begun.load(), 1) << "the new entry was served while the old Process ran";
    handler.Open();
    ASSERT_TRUE(NetTest::WaitFor([&] { return handler.returned.load() == 1; }));
    // Once the old Process returned, the new entry is served.
    NetTest::WriteText(p.client, "z");
    EXPECT_TRUE(NetTest::WaitFor([&] { return handler.begun.load() == 2; }));
    EXPECT_EQ(handler.overlaps.load(), 0);
    EXPECT_EQ(set.GetSocketCount(), 1);
    waiters.Join();
}

namespace {

// One generation of a socket's handler: retired once Remove has handed it back.
class CountingHandler_t : public SocketHandler_t {
public:
    explicit CountingHandler_t(std::atomic<int>& afterRemoval) : afterRemoval_(afterRemoval) {}
    void Process(KaPaxIo::Connection_t& c) override {
        if (retired.load()) ++afterRemoval_;
        ++begun;
        GateHandler_t::Drain(c);
    }
    std::atomic<bool> retired{false};
    std::atomic<int> begun{0};

private:
    std::atomic<int>& afterRemoval_;
};

}  // namespace

// Six threads serve sixty busy connections while another thread removes them
// and adds them again at once with a new handler. A Remove that hands the
// handler back (Removed) must mean that no Process of it begins any more.
TEST(SocketSet_t, NoProcessBeginsOnceRemoveHandedTheHandlerBack) {
    constexpr int Connections = 60;
    constexpr int MaxRemovals = 20000;
    constexpr int RunMs = 3000;
    ServerSocket_t listener(0, 128, "127.0.0.1");
    // Room for a removed entry that is still in Process beside its successor.
    SocketSet_t set(2 * Connections);
    std::atomic<int> afterRemoval{0};
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<CountingHandler_t>> generations;
    std::vector<CountingHandler_t*> current;
    for (int i = 0; i < Connections; ++i) {
        pairs.push_back(NetTest::MakePair(listener));
        generations.push_back(std::make_unique<CountingHandler_t>(afterRemoval));
        current.push_back(generations.back().get());
        set.Add(pairs.back().server, current.back());
    }
    Waiters_t waiters(set, 6);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) {
                for (int i = t; i < Connections; i += 4) NetTest::WriteText(pairs[static_cast<size_t>(i)].client, "x");
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    int removals = 0;
    int inProcess = 0;
    const auto start = Clock::now();
    for (; removals < MaxRemovals && MsSince(start) < RunMs; ++removals) {
        const size_t i = static_cast<size_t>(removals % Connections);
        const SocketSet_t::Removal_t r = set.Remove(pairs[i].server);
        EXPECT_NE(r, SocketSet_t::Removal_t::NotInSet);
        if (r == SocketSet_t::Removal_t::Removed)
            current[i]->retired = true;
        else
            ++inProcess;
        generations.push_back(std::make_unique<CountingHandler_t>(afterRemoval));
        current[i] = generations.back().get();
        try {
            set.Add(pairs[i].server, current[i]);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Add: " << e.what();
            break;
        }
    }
    stop = true;
    for (auto& c : clients) c.join();
    waiters.Join();
    int served = 0;
    for (const auto& g : generations) served += g->begun.load();
    EXPECT_EQ(afterRemoval.load(), 0) << removals << " removals, " << inProcess << " while in Process";
    EXPECT_GT(removals, Connections);
    EXPECT_GT(served, 0);
    EXPECT_EQ(waiters.exceptions.load(), 0);
}

namespace {

// Counts its calls and reads whatever has arrived, without waiting.
class ReadyCountHandler_t : public SocketHandler_t {
public:
    void Process(KaPaxIo::Connection_t& c) override {
        const Socket_t s(c);
        char buffer[4096];
        int n;
        while ((n = s.GetSocketImpl()->ReadNow(buffer, sizeof buffer)) > 0) read += n;
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<long long> read{0};
};

// Fills the socket's way to its peer (the peer reads nothing) until the system takes no more.
long long FillUntilFull(const Socket_t& s) {
    std::vector<char> chunk(65536, 'x');
    long long total = 0;
    for (int n = s.GetSocketImpl()->WriteNow(chunk.data(), static_cast<int>(chunk.size())); n > 0;
         n = s.GetSocketImpl()->WriteNow(chunk.data(), static_cast<int>(chunk.size())))
        total += n;
    return total;
}

}  // namespace

TEST(SocketSet_t, WriteNowTakesWhatTheSystemTakesAndNeverWaits) {
    ServerSocket_t listener(0, 4, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    const auto start = Clock::now();
    long long filled = FillUntilFull(p.server);
    EXPECT_GT(filled, 0);
    char c = 'y';
    // The system may make a little more room after a refusal (the peer's receive window grows
    // while the bytes queue): fill again until even one byte is refused.
    int more = 0;
    for (int round = 0; round < 100 && (more = p.server.GetSocketImpl()->WriteNow(&c, 1)) > 0; ++round)
        filled += more + FillUntilFull(p.server);
    EXPECT_EQ(more, 0);
    EXPECT_LT(MsSince(start), 5000);
    // Every byte taken arrives, in order, once the peer reads.
    p.client.SetSoTimeout(5000);
    EXPECT_EQ(static_cast<long long>(NetTest::ReadExactly(p.client.GetInputStream(), static_cast<int>(filled)).size()),
              filled);
    p.client.Close();
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) p.server.GetSocketImpl()->WriteNow(&c, 1);
        },
        KaPaxIo::IOException_t);
}

TEST(SocketSet_t, WriteInterestServesASocketOnceItsPeerTakesBytesAgain) {
    ServerSocket_t listener(0, 4, "127.0.0.1");
    NetTest::Pair_t full = NetTest::MakePair(listener);
    NetTest::Pair_t marker = NetTest::MakePair(listener);
    SocketSet_t set(8);
    ReadyCountHandler_t fullHandler;
    ReadyCountHandler_t markerHandler;
    set.Add(full.server, &fullHandler);
    set.Add(marker.server, &markerHandler);
    Waiters_t waiters(set, 2);
    FillUntilFull(full.server);
    ASSERT_TRUE(set.WatchWritable(full.server));
    // The set goes on serving (the marker's input), but nothing brings the full socket's Process.
    NetTest::WriteText(marker.client, "m");
    ASSERT_TRUE(NetTest::WaitFor([&] { return markerHandler.calls.load() >= 1; }, 5000));
    EXPECT_EQ(fullHandler.calls.load(), 0);
    // The peer reads: the socket takes bytes again, and its Process runs without any input.
    full.client.SetSoTimeout(5000);
    char buffer[65536];
    std::thread reader([&] {
        try {
            for (;;)
                if (full.client.GetInputStream().Read(buffer, sizeof buffer) < 0) return;
        } catch (...) {
        }
    });
    EXPECT_TRUE(NetTest::WaitFor([&] { return fullHandler.calls.load() >= 1; }, 5000));
    EXPECT_EQ(fullHandler.read.load(), 0);
    const int callsAfterWrite = fullHandler.calls.load();
    // One-shot: room to write brings no further Process once the interest was served.
    NetTest::WriteText(marker.client, "m");
    ASSERT_TRUE(NetTest::WaitFor([&] { return markerHandler.calls.load() >= 2; }, 5000));
    EXPECT_EQ(fullHandler.calls.load(), callsAfterWrite);
    // Asked again while it has room, it is served at once.
    ASSERT_TRUE(set.WatchWritable(full.server));
    EXPECT_TRUE(NetTest::WaitFor([&] { return fullHandler.calls.load() > callsAfterWrite; }, 5000));
    waiters.Join();
    full.server.Close();
    reader.join();
    EXPECT_FALSE(set.WatchWritable(full.client));
}

TEST(SocketSet_t, HeldInputBringsNoProcessUntilItIsLetGo) {
    ServerSocket_t listener(0, 4, "127.0.0.1");
    NetTest::Pair_t held = NetTest::MakePair(listener);
    NetTest::Pair_t marker = NetTest::MakePair(listener);
    SocketSet_t set(8);
    ReadyCountHandler_t heldHandler;
    ReadyCountHandler_t markerHandler;
    set.Add(held.server, &heldHandler);
    set.Add(marker.server, &markerHandler);
    Waiters_t waiters(set, 2);
    ASSERT_TRUE(set.HoldInput(held.server, true));
    NetTest::WriteText(held.client, "abc");
    NetTest::WriteText(marker.client, "m");
    ASSERT_TRUE(NetTest::WaitFor([&] { return markerHandler.calls.load() >= 1; }, 5000));
    // More input, and the peer's end, still bring nothing while held.
    NetTest::WriteText(held.client, "def");
    held.client.ShutdownOutput();
    NetTest::WriteText(marker.client, "m");
    ASSERT_TRUE(NetTest::WaitFor([&] { return markerHandler.calls.load() >= 2; }, 5000));
    EXPECT_EQ(heldHandler.calls.load(), 0);
    // Let go, the input that came meanwhile is served at once.
    ASSERT_TRUE(set.HoldInput(held.server, false));
    EXPECT_TRUE(NetTest::WaitFor([&] { return heldHandler.read.load() == 6; }, 5000));
    waiters.Join();
    EXPECT_FALSE(set.HoldInput(held.client, true));
}

TEST(SocketSet_t, HeldInputStillBringsProcessForAWriteInterest) {
    ServerSocket_t listener(0, 4, "127.0.0.1");
    NetTest::Pair_t p = NetTest::MakePair(listener);
    SocketSet_t set(8);
    ReadyCountHandler_t handler;
    set.Add(p.server, &handler);
    Waiters_t waiters(set, 1);
    ASSERT_TRUE(set.HoldInput(p.server, true));
    NetTest::WriteText(p.client, "abc");
    // Room to write is there: the interest brings a Process, which is not for the held input.
    ASSERT_TRUE(set.WatchWritable(p.server));
    EXPECT_TRUE(NetTest::WaitFor([&] { return handler.calls.load() >= 1; }, 5000));
    waiters.Join();
}

// A relay through one set, both ways at once, between two connections whose peers read slowly:
// each handler writes without waiting, holds its input while its other side takes no more, and
// the other side's handler passes the rest on once its socket takes bytes again.
namespace {

class RelayHandler_t : public SocketHandler_t {
public:
    RelayHandler_t(const SocketSet_t& set, const Socket_t& own, const Socket_t& other)
        : set_(set), own_(own), other_(other) {}
    void Link(RelayHandler_t* partner) { partner_ = partner; }
    void Process(KaPaxIo::Connection_t&) override {
        if (busy_.exchange(true)) ++overlaps;
        ++processes;
        partner_->PushTo();
        std::lock_guard<std::mutex> lock(mutex_);
        while (pos_ == len_ && !held_) {
            const int n = own_.GetSocketImpl()->ReadNow(buffer_, sizeof buffer_);
            if (n <= 0) break;
            pos_ = 0;
            len_ = n;
            Drain();
            if (pos_ < len_) {
                held_ = true;
                set_.HoldInput(own_, true);
                set_.WatchWritable(other_);
            }
        }
        busy_ = false;
    }
    // Called by the partner (the other socket's handler): our bytes waiting for its socket.
    void PushTo() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_) return;
        Drain();
        if (pos_ == len_) {
            held_ = false;
            set_.HoldInput(own_, false);
        } else {
            set_.WatchWritable(other_);
        }
    }
    // What the handler holds, for the failure message of a relay that stopped.
    std::string State() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::to_string(processes.load()) + " calls, " + (held_ ? "holding " : "not holding ") +
               std::to_string(len_ - pos_) + " bytes";
    }
    std::atomic<int> overlaps{0};
    std::atomic<long long> processes{0};

private:
    void Drain() {
        while (pos_ < len_) {
            const int n = other_.GetSocketImpl()->WriteNow(buffer_ + pos_, len_ - pos_);
            if (n <= 0) return;
            pos_ += n;
        }
    }
    SocketSet_t set_;
    Socket_t own_;
    Socket_t other_;
    RelayHandler_t* partner_ = nullptr;
    std::mutex mutex_;
    char buffer_[8192];
    int pos_ = 0;
    int len_ = 0;
    bool held_ = false;
    std::atomic<bool> busy_{false};
};

// One end of a relayed connection as the system sees it: what a poll reports, the bytes queued
// each way, and the connection's retransmission and window-probe state. A relay that stopped in
// the set leaves input or room that no Process took; one that stopped in the connection leaves
// bytes waiting for a retransmission or a probe of a closed window.
std::string EndState(const Socket_t& s) {
    const KaPaxRef::Ref_t<SocketDescriptor_t> d = s.GetSocketImpl()->GetDescriptor();
    if (!d) return "not connected";
    SocketDescriptor_t::Use_t use(*d);
    if (!use) return "closed";
    pollfd p{use.Fd(), POLLIN | POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    int in = -1, out = -1;
    (void)::ioctl(use.Fd(), FIONREAD, &in);
    (void)::ioctl(use.Fd(), TIOCOUTQ, &out);
    tcp_info t{};
    socklen_t size = sizeof t;
    const bool info = ::getsockopt(use.Fd(), IPPROTO_TCP, TCP_INFO, &t, &size) == 0;
    std::string r = std::string(ready > 0 && (p.revents & POLLIN) ? "readable" : "not readable") +
                    (ready > 0 && (p.revents & POLLOUT) ? ", writable" : ", not writable") + ", " + std::to_string(in) +
                    " bytes in, " + std::to_string(out) + " out";
    if (info)
        r += ", rto " + std::to_string(t.tcpi_rto / 1000) + " ms, backoff " + std::to_string(t.tcpi_backoff) +
             ", probes " + std::to_string(t.tcpi_probes) + ", retransmits " + std::to_string(t.tcpi_retransmits) +
             " (" + std::to_string(t.tcpi_total_retrans) + " in all), unacked " + std::to_string(t.tcpi_unacked) +
             ", last data in " + std::to_string(t.tcpi_last_data_recv) + " ms ago";
    return r;
}

}  // namespace

TEST(SocketSet_t, ARelayOnWriteInterestCarriesBothWaysToSlowReadersWithOneThread) {
    constexpr long long Bytes = 8LL << 20;
    ServerSocket_t listener(0, 4, "127.0.0.1");
    NetTest::Pair_t a = NetTest::MakePair(listener);
    NetTest::Pair_t b = NetTest::MakePair(listener);
    SocketSet_t set(8);
    RelayHandler_t ab(set, a.server, b.server);
    RelayHandler_t ba(set, b.server, a.server);
    ab.Link(&ba);
    ba.Link(&ab);
    set.Add(a.server, &ab);
    set.Add(b.server, &ba);
    // One thread: a relay that waited for a slow peer would stop the other direction.
    Waiters_t waiters(set, 1);
    // A relay that stopped leaves a reader waiting 20 s for bytes: it notes that and closes both
    // ends, which ends the blocked writers too, so the test fails instead of ending the process.
    std::atomic<int> stalls{0}, sendFailures{0};
    auto send = [&](const Socket_t& s, char seed) {
        std::vector<char> chunk(65536);
        try {
            for (long long sent = 0; sent < Bytes; sent += static_cast<long long>(chunk.size())) {
                for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(seed + (sent + i) % 251);
                s.GetOutputStream().Write(chunk.data(), static_cast<int>(chunk.size()));
            }
        } catch (const KaPaxIo::IOException_t&) {
            ++sendFailures;
        }
    };
    std::atomic<long long> badA{0}, badB{0}, gotA{0}, gotB{0};
    // The state of the relay and of its four ends when it stopped, noted once before the ends close.
    std::mutex stopMutex;
    std::string stopState;
    auto noteStop = [&] {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (!stopState.empty()) return;
        stopState = "\nrelay a to b: " + ab.State() + "; b to a: " + ba.State() +
                    "; system waits of the set: " + std::to_string(set.GetSystemWaitCount()) +
                    "\na.server: " + EndState(a.server) + "\nb.server: " + EndState(b.server) +
                    "\na.client: " + EndState(a.client) + "\nb.client: " + EndState(b.client);
    };
    auto receive = [&](const Socket_t& s, char seed, std::atomic<long long>& got, std::atomic<long long>& bad) {
        s.SetSoTimeout(20000);
        std::vector<char> chunk(4096);
        try {
            while (got < Bytes) {
                const int n = s.GetInputStream().Read(chunk.data(), static_cast<int>(chunk.size()));
                if (n < 0) return;
                for (int i = 0; i < n; ++i)
                    if (chunk[i] != static_cast<char>(seed + (got + i) % 251)) ++bad;
                got += n;
                // A slow reader: the relay meets a full socket again and again.
                if ((got / 4096) % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const KaPaxIo::IOException_t&) {
            noteStop();
            ++stalls;
            a.client.Close();
            b.client.Close();
        }
    };
    const auto start = Clock::now();
    std::thread sa([&] { send(a.client, 'a'); });
    std::thread sb([&] { send(b.client, 'b'); });
    std::thread ra([&] { receive(a.client, 'b', gotA, badA); });
    std::thread rb([&] { receive(b.client, 'a', gotB, badB); });
    sa.join();
    sb.join();
    ra.join();
    rb.join();
    EXPECT_EQ(stalls.load(), 0) << "the relay stopped: " << gotA.load() << " and " << gotB.load() << " bytes came"
                                << stopState;
    EXPECT_EQ(sendFailures.load(), 0);
    EXPECT_EQ(gotA.load(), Bytes);
    EXPECT_EQ(gotB.load(), Bytes);
    EXPECT_EQ(badA.load(), 0);
    EXPECT_EQ(badB.load(), 0);
    EXPECT_LT(MsSince(start), 60000);
    EXPECT_EQ(ab.overlaps.load() + ba.overlaps.load(), 0);
    waiters.Join();
}

// A peer that sends its last data and ends at once: data and end come with one edge, and a
// handler that reads once per Process (a short read, which empties the socket of data) is still
// served once more for the end.
namespace {

class OneReadHandler_t : public SocketHandler_t {
public:
    void Process(KaPaxIo::Connection_t& c) override {
        char buffer[4096];
        const int n = Socket_t(c).GetSocketImpl()->ReadNow(buffer, sizeof buffer);
        if (n > 0) read += n;
        ++calls;
        if (n >= 0) return;
        // Served for its end: out of the set, as a connection's handler ends it.
        ++ends;
        if (set) (void)set->Remove(c);
    }
    const SocketSet_t* set = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> read{0};
    std::atomic<int> ends{0};
};

}  // namespace

TEST(SocketSet_t, APeerEndThatCameWithTheLastDataBringsAnotherProcess) {
    constexpr int Pairs = 16;
    ServerSocket_t listener(0, Pairs, "127.0.0.1");
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<OneReadHandler_t>> handlers;
    SocketSet_t set(Pairs + 4);
    for (int i = 0; i < Pairs; ++i) {
        pairs.push_back(NetTest::MakePair(listener));
        handlers.push_back(std::make_unique<OneReadHandler_t>());
        handlers.back()->set = &set;
        set.Add(pairs.back().server, handlers.back().get());
    }
    // Data and end are both there before any thread waits: the first edge carries both.
    for (auto& p : pairs) {
        NetTest::WriteText(p.client, "last words");
        p.client.ShutdownOutput();
    }
    Waiters_t waiters(set, 2);
    for (int i = 0; i < Pairs; ++i) {
        EXPECT_TRUE(NetTest::WaitFor([&] { return handlers[i]->ends.load() >= 1; }, 5000))
            << "pair " << i << ": " << handlers[i]->calls.load() << " calls, " << handlers[i]->read.load()
            << " bytes read, the end never served";
        EXPECT_EQ(handlers[i]->read.load(), 10) << i;
    }
    EXPECT_TRUE(NetTest::WaitFor([&] { return set.GetLiveSocketCount() == 0; }, 5000));
    waiters.Join();
}
