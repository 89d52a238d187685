/*
 * Tests the per-handler record that the dispatcher keeps: what it stores from the handler, how
 * Call guards count the calls running in it, and how RemoveAndWait ends its use. A Call made on a
 * live record enters it and raises the running count, and it leaves on Leave or on destruction.
 * RemoveAndWait blocks until the calls of other threads have left, but not a call made by its own
 * thread. After it returns, no new Call enters. The last test races removal against many callers
 * to check that no call enters once removal has returned.
 */
#include "KaNuvHttp/DisHandlerUse.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>
#include "support/Waiting.h"

namespace {

using KaNuvHttp::DisHandlerUse;

// Process does nothing, so only the path and the two flags given to the constructor matter to the
// record.
class FlagHandler : public KaNuvHttp::URIHandler {
public:
    explicit FlagHandler(bool threadAware = false, bool memoryBased = true)
        : threadAware_(threadAware), memoryBased_(memoryBased) {}
    void Process(KaNuvHttp::HttpInputRequest&, const KaPaxNet::URI_t&) override {}
    const char* GetURI() override { return "/flags/"; }
    bool GetThreadAwareFlag() const override { return threadAware_; }
    bool GetMemoryBasedFlag() const override { return memoryBased_; }

private:
    bool threadAware_;
    bool memoryBased_;
};

TEST(DisHandlerUseTest, RecordKeepsTheHandlersPathFlagAndLock) {
    FlagHandler handler(false, false);
    // The second argument decides the lock: with true the record has a lock, and with false
    // GetLock is null.
    DisHandlerUse locked(&handler, true);
    EXPECT_EQ(locked.GetHandler(), &handler);
    EXPECT_NE(locked.GetLock(), nullptr);
    EXPECT_FALSE(locked.IsMemoryBased());
    EXPECT_EQ(locked.GetPath(), "/flags/");
    DisHandlerUse free(&handler, false);
    EXPECT_EQ(free.GetLock(), nullptr);
}

TEST(DisHandlerUseTest, CallsAreCountedUntilTheyLeave) {
    FlagHandler handler;
    DisHandlerUse use(&handler, false);
    {
        // Two calls at once are both counted; the count is back to 0 once the scope's destructors
        // leave.
        DisHandlerUse::Call a(&use);
        DisHandlerUse::Call b(&use);
        EXPECT_TRUE(a.Entered());
        EXPECT_TRUE(b.Entered());
        EXPECT_EQ(use.GetRunningCount(), 2);
        a.Leave();
        EXPECT_FALSE(a.Entered());
        EXPECT_EQ(use.GetRunningCount(), 1);
    }
    EXPECT_EQ(use.GetRunningCount(), 0);
    // A Call on a null record never enters, so it has nothing to leave.
    DisHandlerUse::Call none(nullptr);
    EXPECT_FALSE(none.Entered());
}

TEST(DisHandlerUseTest, RemovalWaitsForACallOfAnotherThreadAndRefusesNewOnes) {
    FlagHandler handler;
    DisHandlerUse use(&handler, true);
    std::promise<void> entered;
    std::promise<void> leave;
    // The caller holds its Call until leave is set; the entered promise makes sure the removal
    // starts only once that call is counted.
    std::thread caller([&] {
        DisHandlerUse::Call call(&use);
        entered.set_value();
        leave.get_future().wait();
    });
    entered.get_future().wait();
    auto removal = std::async(std::launch::async, [&] { use.RemoveAndWait(); });
    // The removal must still be blocked while the other thread's call is inside.
    EXPECT_TRUE(KaNuvTest::StillBlocked(removal));
    leave.set_value();
    EXPECT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    caller.join();
    // After removal a new Call is refused, and the count stays 0.
    DisHandlerUse::Call late(&use);
    EXPECT_FALSE(late.Entered());
    EXPECT_EQ(use.GetRunningCount(), 0);
}

TEST(DisHandlerUseTest, RemovalFromInsideACallDoesNotWaitForThatCall) {
    FlagHandler handler;
    DisHandlerUse use(&handler, false);
    auto done = std::async(std::launch::async, [&] {
        DisHandlerUse::Call call(&use);
        // Removing from inside a call on the same thread must return, or this future would never
        // be ready; the call itself stays entered until its destructor.
        use.RemoveAndWait();
        return call.Entered();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(use.GetRunningCount(), 0);
}

// Many threads enter and leave while one removes: once the removal returned, no call is running
// and none begins.
TEST(DisHandlerUseTest, RemovalRacingCallsStress) {
    // Each round has 4 threads making up to 200 calls each; removed is set only after
    // RemoveAndWait returned, so any call seeing it set entered too late.
    for (int round = 0; round < 50; ++round) {
        FlagHandler handler;
        DisHandlerUse use(&handler, false);
        std::atomic<bool> removed{false};
        std::atomic<int> lateCalls{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    DisHandlerUse::Call call(&use);
                    // A refused call ends that thread's loop.
                    if (!call.Entered()) break;
                    if (removed.load()) ++lateCalls;
                }
            });
        }
        use.RemoveAndWait();
        removed = true;
        for (auto& c : callers) c.join();
        EXPECT_EQ(lateCalls.load(), 0) << round;
    }
}

}  // namespace
