/*
 * Checks that MutexLock_t tracks whether it holds its mutex: Unlock releases once and repeats do
 * nothing, Lock retakes it, and the destructor unlocks only if still held.
 */
#include <gtest/gtest.h>

#include <thread>

#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Mutex_t.h"

using namespace KaPaxThread;

TEST(MutexLockTest, UnlockAndRelockWithinTheScope) {
    Mutex_t m;
    {
        MutexLock_t lock(m);
        EXPECT_TRUE(lock.IsLocked());
        lock.Unlock();
        lock.Unlock();  // a second unlock does nothing
        EXPECT_FALSE(lock.IsLocked());
        bool got = false;
        // Another thread's TryLock shows the mutex is really free.
        std::thread([&] {
            got = m.TryLock();
            if (got) m.Unlock();
        }).join();
        EXPECT_TRUE(got);
        lock.Lock();
        EXPECT_TRUE(lock.IsLocked());
    }
    {
        MutexLock_t lock(m);
        lock.Unlock();
    }  // destructor must not unlock again
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
}
