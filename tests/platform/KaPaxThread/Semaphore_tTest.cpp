/*
 * Checks Semaphore_t, a counting semaphore whose Wait takes one unit, blocking up to a millisecond
 * timeout (zero only tries), and whose Post returns one. Copies share one count, and a negative
 * start count throws.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Semaphore_t.h"

using namespace KaPaxThread;
using Clock = std::chrono::steady_clock;

TEST(SemaphoreTest, TryTakesOnlyWhatIsThere) {
    Semaphore_t s(2);
    EXPECT_TRUE(s.Wait(0));
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
    s.Post();
    EXPECT_EQ(s.GetValue(), 1);
    EXPECT_TRUE(s.Wait(0));
}

TEST(SemaphoreTest, TimedWaitTimesOutWithinBounds) {
    Semaphore_t s;
    auto start = Clock::now();
    EXPECT_FALSE(s.Wait(100));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 2000);
}

TEST(SemaphoreTest, CopiesShareOneCount) {
    Semaphore_t a(0);
    Semaphore_t b = a;
    bool got = false;
    std::thread waiter([&] { got = b.Wait(5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.Post();
    waiter.join();
    EXPECT_TRUE(got);
    // The one Post was taken by the waiter through the copy, so none is left on the original.
    EXPECT_FALSE(a.Wait(0));
}

TEST(SemaphoreTest, BoundsConcurrentHolders) {
    Semaphore_t slots(3);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                slots.Wait();
                int now = ++inside;
                int seen = most;
                // Raises most to now unless another thread already stored a higher value; a failed
                // exchange reloads seen and tries again.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
                slots.Post();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(most, 3);
    // Every Wait was paired with a Post, so all three units are back.
    EXPECT_EQ(slots.GetValue(), 3);
}

TEST(SemaphoreTest, NegativeCountIsRefused) { EXPECT_THROW(Semaphore_t(-1), KaPaxMsg::IllegalArgumentError_t); }
