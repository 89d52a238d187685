// Socket sets served by more threads than the process had CPUs when the set was made: only that
// many calls take events at once, and the parked ones still serve when a handler holds its
// turn for long, when a call leaves, and end when the set closes.
#include <gtest/gtest.h>
#include <sched.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxNet/SocketSetImpl_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "NetTestUtil.h"
#include "SetWaiters.h"

using namespace KaPaxNet;
using NetTest::Clock;
using NetTest::MsSince;
using NetTest::Waiters_t;

namespace {

// A set made while the calling thread may run on `cpus` CPUs only (its turn limit).
SocketSet_t SetMadeOnCpus(int cpus, int maxSockets = SocketSet_t::DefaultMaxSockets) {
    cpu_set_t old;
    CPU_ZERO(&old);
    if (::sched_getaffinity(0, sizeof old, &old) != 0) throw std::runtime_error("sched_getaffinity");
    cpu_set_t few;
    CPU_ZERO(&few);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c)
        if (CPU_ISSET(c, &old)) CPU_SET(c, &few), ++taken;
    if (::sched_setaffinity(0, sizeof few, &few) != 0) throw std::runtime_error("sched_setaffinity");
    SocketSet_t set(maxSockets);
    ::sched_setaffinity(0, sizeof old, &old);
    return set;
}

// Reads what came and then waits until the gate opens (at most 60 s, longer than the tests wait
// for the other handlers to begin: one held back behind it shows as not begun), noting when it began.
class GatedHandler_t : public SocketHandler_t {
public:
    struct Gate_t {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        int begun = 0;
        std::vector<Clock::time_point> begins;
    };
    explicit GatedHandler_t(Gate_t& gate) : gate_(gate) {}
    void Process(KaPaxIo::Connection_t& c) override {
        char buf[64];
        const int n = c.GetInputStream().Read(buf, sizeof buf);
        if (n < 0) {
            c.Close();
            return;
        }
        std::unique_lock<std::mutex> lock(gate_.mutex);
        ++gate_.begun;
        gate_.begins.push_back(Clock::now());
        gate_.cv.notify_all();
        gate_.cv.wait_for(lock, std::chrono::seconds(60), [this] { return gate_.open; });
    }

private:
    Gate_t& gate_;
};

}  // namespace

TEST(SocketSetTurns, HandlersHoldingTheirTurnDoNotHoldTheOtherSocketsBack) {
    constexpr int Sockets = 3;
    ServerSocket_t listener(0, 16, "127.0.0.1");
    SocketSet_t set = SetMadeOnCpus(1);
    GatedHandler_t::Gate_t gate;
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<GatedHandler_t>> handlers;
    for (int i = 0; i < Sockets; ++i) {
        pairs.push_back(NetTest::MakePair(listener));
        handlers.push_back(std::make_unique<GatedHandler_t>(gate));
        set.Add(pairs.back().server, handlers.back().get());
    }
    Waiters_t callers(set, Sockets + 1);
    for (const auto& p : pairs) NetTest::WriteText(p.client, "x");
    {
        // Each handler waits until all have begun: with one turn, the others begin only as
        // parked calls find the turn's holder held up.
        std::unique_lock<std::mutex> lock(gate.mutex);
        EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.begun == Sockets; }))
            << gate.begun << " of " << Sockets << " began";
        ASSERT_GE(gate.begins.size(), 2u);
        // The second waited for the first to have held the only turn for a whole period.
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(gate.begins[1] - gate.begins[0]).count();
        EXPECT_GE(gap, (SocketSetImpl_t::StallCheckMs - 1) * 1000) << gap << " us";
        gate.open = true;
        gate.cv.notify_all();
    }
    callers.Join();
    EXPECT_EQ(callers.exceptions.load(), 0);
}

TEST(SocketSetTurns, ATurnLeftByACallThatDoesNotComeBackServesTheNextSocket) {
    ServerSocket_t listener(0, 16, "127.0.0.1");
    SocketSet_t set = SetMadeOnCpus(1);
    GatedHandler_t::Gate_t gate;
    gate.open = true;
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<GatedHandler_t>> handlers;
    for (int i = 0; i < 2; ++i) {
        pairs.push_back(NetTest::MakePair(listener));
        handlers.push_back(std::make_unique<GatedHandler_t>(gate));
        set.Add(pairs.back().server, handlers.back().get());
    }
    // Two threads, one Wait each: one holds the turn, the other is parked. Whichever serves the
    // first socket leaves, and the parked one must take over its turn.
    Waiters_t callers(set, 2, 1);
    for (int i = 0; i < 2; ++i) {
        NetTest::WriteText(pairs[static_cast<size_t>(i)].client, "x");
        std::unique_lock<std::mutex> lock(gate.mutex);
        EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.begun == i + 1; }))
            << "socket " << i << " not served";
    }
    callers.Join();
}

// A parked call waits without a time-out: one that Close did not wake would wait for ever.
TEST(SocketSetTurns, CloseEndsParkedWaits) {
    SocketSet_t set = SetMadeOnCpus(1);
    ServerSocket_t listener(0, 16, "127.0.0.1");
    NetTest::Pair_t pair = NetTest::MakePair(listener);
    GatedHandler_t::Gate_t gate;
    GatedHandler_t handler(gate);
    set.Add(pair.server, &handler);
    // Idle: one call waits for events, the others are parked.
    const long long ms = NetTest::MsUntilSixWaitsEndAfterClose(set, 50, 5000);
    ASSERT_GE(ms, 0) << "a Wait outlived Close by 5 s";
}

namespace {

// Echoes what came; every few calls waits a few milliseconds first, as a handler that asks
// something else; notes overlapping calls of its socket.
class SometimesSlowEcho_t : public SocketHandler_t {
public:
    explicit SometimesSlowEcho_t(int slowEvery) : slowEvery_(slowEvery) {}
    void Process(KaPaxIo::Connection_t& c) override {
        if (busy_.exchange(true)) ++overlaps;
        char buf[256];
        const int n = c.GetInputStream().Read(buf, sizeof buf);
        if (n < 0) {
            busy_ = false;
            c.Close();
            return;
        }
        if (++calls_ % slowEvery_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        c.GetOutputStream().Write(buf, n);
        busy_ = false;
    }
    std::atomic<int> overlaps{0};

private:
    const int slowEvery_;
    int calls_ = 0;
    std::atomic<bool> busy_{false};
};

}  // namespace

// Also in the ThreadSanitizer build.
TEST(SocketSetTurns, TwoTurnsAndEightCallsServeBusySocketsWithSlowHandlersStress) {
    constexpr int Sockets = 24;
    constexpr int Rounds = 60;
    constexpr int Clients = 6;
    ServerSocket_t listener(0, 64, "127.0.0.1");
    SocketSet_t set = SetMadeOnCpus(2);
    std::vector<NetTest::Pair_t> pairs;
    std::vector<std::unique_ptr<SometimesSlowEcho_t>> handlers;
    for (int i = 0; i < Sockets; ++i) {
        pairs.push_back(NetTest::MakePair(listener));
        handlers.push_back(std::make_unique<SometimesSlowEcho_t>(3 + i % 5));
        set.Add(pairs.back().server, handlers.back().get());
    }
    Waiters_t callers(set, 8);
    std::atomic<int> wrong{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < Clients; ++t)
        clients.emplace_back([&, t] {
            for (int r = 0; r < Rounds && MsSince(start) < 20000; ++r)
                for (int i = t; i < Sockets; i += Clients) {
                    const Socket_t& c = pairs[static_cast<size_t>(i)].client;
                    c.SetSoTimeout(10000);
                    const std::string msg(16, static_cast<char>('a' + (i + r) % 26));
                    NetTest::WriteText(c, msg);
                    if (NetTest::ReadExactly(c.GetInputStream(), 16) != msg) ++wrong;
                }
        });
    for (auto& c : clients) c.join();
    callers.Join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(callers.exceptions.load(), 0);
    for (const auto& h : handlers) EXPECT_EQ(h->overlaps.load(), 0);
}
