/*
 * Checks Barrier_t, a countdown whose Wait returns true once as many Reached calls as its count
 * have come, or false when the millisecond timeout passes first. Threads capture the barrier by
 * value, and their Reached calls still release the original's Wait, so copies share one count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Barrier_t.h"

using namespace KaPaxThread;

TEST(BarrierTest, ZeroPartiesReturnsAtOnce) {
    Barrier_t b(0);
    EXPECT_TRUE(b.Wait(0));
    EXPECT_TRUE(b.Wait());
    Barrier_t d;
    EXPECT_TRUE(d.Wait(0));
}

TEST(BarrierTest, WaitReturnsOnceAllHaveReached) {
    constexpr int N = 5;
    Barrier_t b(N);
    // No thread has started yet, so all five arrivals are missing and the 20 ms wait must time
    // out.
    EXPECT_FALSE(b.Wait(20));
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([b, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
            b.Reached();
        });
    EXPECT_TRUE(b.Wait(10000));
    EXPECT_EQ(b.GetRemaining(), 0);
    for (auto& t : threads) t.join();
}

TEST(BarrierTest, TimesOutWhileAnArrivalIsMissing) {
    Barrier_t b(2);
    b.Reached();
    EXPECT_FALSE(b.Wait(50));
    EXPECT_EQ(b.GetRemaining(), 1);
    b.Reached();
    b.Reached();  // extra arrivals are ignored
    EXPECT_TRUE(b.Wait(0));
}

TEST(BarrierTest, RebuiltForEachStop) {
    Barrier_t stop;  // as a member: 0 until a stop needs one
    EXPECT_TRUE(stop.Wait(0));
    stop = Barrier_t(1);
    Barrier_t seenByWorker = stop;
    std::thread worker([seenByWorker] { seenByWorker.Reached(); });
    EXPECT_TRUE(stop.Wait(10000));
    worker.join();
}

TEST(BarrierTest, WaiterMayDeleteTheBarrierRightAfterTheLastArrival) {
    for (int round = 0; round < 50; ++round) {
        auto b = std::make_unique<Barrier_t>(1);
        Barrier_t* raw = b.get();
        std::thread worker([raw] { raw->Reached(); });
        EXPECT_TRUE(b->Wait(10000));
        // The worker may still be inside Reached when Wait returns, so deleting at once checks
        // that Reached no longer touches the barrier after releasing the waiter.
        b.reset();
        worker.join();
    }
}

TEST(BarrierTest, NegativeCountIsRefused) { EXPECT_THROW(Barrier_t(-1), KaPaxMsg::IllegalArgumentError_t); }
