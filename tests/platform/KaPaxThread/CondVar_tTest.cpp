/*
 * Checks CondVar_t with Mutex_t: a timed Wait that returns false on timeout and true when
 * signalled, holding the mutex again on return; a zero timeout that does not block; Signal and
 * Broadcast waking waiters; and a recursive mutex held once. Waiters loop on a flag set under the
 * mutex, so a wakeup only counts once the flag is seen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/MutexLock_t.h"

using namespace KaPaxThread;
using Clock = std::chrono::steady_clock;

namespace {
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
}  // namespace

TEST(CondVarTest, TimedWaitTimesOutWithinBoundsAndHoldsTheMutex) {
    Mutex_t m;
    CondVar_t cv;
    MutexLock_t lock(m);
    auto start = Clock::now();
    EXPECT_FALSE(cv.Wait(m, 100));
    long long ms = MsSince(start);
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 2000);
    bool got = true;
    // TryLock from another thread must fail, which shows Wait took the mutex back before
    // returning.
    std::thread([&] { got = m.TryLock(); }).join();
    EXPECT_FALSE(got);
}

TEST(CondVarTest, ZeroTimeOutReturnsAtOnce) {
    Mutex_t m;
    CondVar_t cv;
    MutexLock_t lock(m);
    // A hundred calls: one that waited even 50 ms would take 5 s together.
    int woken = 0;
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) woken += cv.Wait(m, 0);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(woken, 0);
}

TEST(CondVarTest, SignalWakesATimedWaiter) {
    Mutex_t m;
    CondVar_t cv;
    bool ready = false;
    bool waiting = false;
    bool signalled = false;
    long long waited = 0;
    std::thread waiter([&] {
        MutexLock_t lock(m);
        auto start = Clock::now();
        waiting = true;
        while (!ready) {
            signalled = cv.Wait(m, 10000);
            // A false return is a timeout; breaking out stops the loop from waiting again and
            // leaves signalled false for the check below.
            if (!signalled) break;
        }
        waited = MsSince(start);
    });
    // The waiter gives the mutex up only inside Wait: once it is ours with `waiting` set, the
    // waiter is waiting, however late its thread started.
    for (;;) {
        MutexLock_t lock(m);
        if (waiting) {
            ready = true;
            cv.Signal();
            break;
        }
    }
    waiter.join();
    EXPECT_TRUE(signalled);
    EXPECT_LT(waited, 5000);
}

TEST(CondVarTest, BroadcastWakesEveryWaiter) {
    Mutex_t m;
    CondVar_t cv;
    bool go = false;
    int woken = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            MutexLock_t lock(m);
            while (!go) cv.Wait(m);
            ++woken;
        });
    // The pause lets waiters reach Wait first, but the go flag keeps the test correct either way:
    // a thread arriving after the broadcast sees go and skips waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        MutexLock_t lock(m);
        go = true;
        cv.Broadcast();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, 4);
}

TEST(CondVarTest, WorksWithARecursiveMutexHeldOnce) {
    Mutex_t m(true);
    CondVar_t cv;
    MutexLock_t lock(m);
    EXPECT_FALSE(cv.Wait(m, 20));
    EXPECT_TRUE(m.TryLock());  // held again, recursively
    m.Unlock();
}
