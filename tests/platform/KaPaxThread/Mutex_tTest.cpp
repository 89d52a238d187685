/*
 * Checks Mutex_t: exclusion under contention, TryLock from another thread, nesting on a recursive
 * mutex, and errors rather than deadlock on a non-recursive one.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/MutexLock_t.h"

using namespace KaPaxThread;

TEST(MutexTest, CounterUnderMutexOnEightThreads) {
    Mutex_t m;
    long counter = 0;  // plain on purpose: only the mutex protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                MutexLock_t lock(m);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    // Eight threads of 20000 increments each; any lost update would leave the total below 160000.
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(MutexTest, TryLockSeesAnotherThreadsHold) {
    Mutex_t m;
    m.Lock();
    bool got = true;
    std::thread([&] { got = m.TryLock(); }).join();
    EXPECT_FALSE(got);
    m.Unlock();
    std::thread([&] {
        got = m.TryLock();
        if (got) m.Unlock();
    }).join();
    EXPECT_TRUE(got);
}

TEST(MutexTest, RecursiveMutexNests) {
    Mutex_t m(true);
    MutexLock_t outer(m);
    {
        MutexLock_t inner(m);
        // A third hold on the recursive mutex, after outer and inner; this Unlock releases only
        // this TryLock's hold.
        EXPECT_TRUE(m.TryLock());
        m.Unlock();
    }
    bool got = true;
    std::thread([&] { got = m.TryLock(); }).join();
    EXPECT_FALSE(got);  // still held once by `outer`
}

TEST(MutexTest, NonRecursiveRelockIsReportedNotDeadlocked) {
    Mutex_t m;
    MutexLock_t lock(m);
    EXPECT_THROW(m.Lock(), KaPaxMsg::IllegalStateError_t);
    // TryLock by the holder of a non-recursive mutex returns false instead of throwing.
    EXPECT_FALSE(m.TryLock());
}

TEST(MutexTest, UnlockWithoutHoldingIsReported) {
    Mutex_t m;
    EXPECT_THROW(m.Unlock(), KaPaxMsg::IllegalStateError_t);
}
