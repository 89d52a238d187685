// The watchdog: actions at their deadlines, never after their scope has gone, and scopes of
// many threads started and ended at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "KaPaxThread/Watchdog_t.h"

using KaPaxThread::Watchdog_t;
using Clock = Watchdog_t::Clock;
using namespace std::chrono_literals;

namespace {

// How long a test waits for an action that is due.
constexpr auto DueWait = 10s;

// Waits until `done` says so; false when DueWait passed first.
template <class Done>
bool WaitUntil(Done done) {
    const auto until = Clock::now() + DueWait;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until the scope's action has run; false when DueWait passed first.
bool WaitFired(const Watchdog_t::Scope& scope) {
    return WaitUntil([&] { return scope.Fired(); });
}

}  // namespace

TEST(Watchdog_tTest, RunsTheActionAtTheDeadline) {
    std::promise<Clock::time_point> ran;
    const Clock::time_point deadline = Clock::now() + 30ms;
    Watchdog_t::Scope scope(deadline, [&] { ran.set_value(Clock::now()); });
    std::future<Clock::time_point> at = ran.get_future();
    ASSERT_EQ(at.wait_for(DueWait), std::future_status::ready);
    EXPECT_GE(at.get(), deadline);
    EXPECT_TRUE(scope.Fired());
}

TEST(Watchdog_tTest, ActionOfAScopeEndedBeforeItsDeadlineNeverRuns) {
    std::atomic<bool> ran{false};
    const Clock::time_point deadline = Clock::now() + 200ms;
    {
        Watchdog_t::Scope early(deadline, [&] { ran = true; });
    }
    // Only a scope that ended before its deadline is promised silence.
    if (Clock::now() >= deadline) GTEST_SKIP() << "the scope outlived its deadline on this machine";
    // A later scope that fires shows that the watchdog went past the first deadline.
    Watchdog_t::Scope later(deadline + 40ms, [] {});
    ASSERT_TRUE(WaitFired(later));
    EXPECT_FALSE(ran.load());
}

TEST(Watchdog_tTest, AScopeDueEarlierWakesTheWatchdogWhicheverThreadStartsIt) {
    // Each round a far deadline from one thread, then a near one from another: the watchdog,
    // asleep until the far one, must be woken for the near one.
    std::vector<std::unique_ptr<Watchdog_t::Scope>> far;
    for (int round = 0; round < 20; ++round) {
        std::thread([&] { far.push_back(std::make_unique<Watchdog_t::Scope>(Clock::now() + 1h, [] {})); }).join();
        std::optional<bool> fired;
        std::thread([&] {
            Watchdog_t::Scope near(Clock::now() + 5ms, [] {});
            fired = WaitFired(near);
        }).join();
        ASSERT_TRUE(fired.value_or(false)) << "round " << round;
    }
    for (const auto& scope : far) EXPECT_FALSE(scope->Fired());
}

TEST(Watchdog_tTest, ThreadsStartingAndEndingScopesAtOnceNeverSeeAnActionAfterTheEnd) {
    constexpr int Threads = 8;
    constexpr int ScopesPerThread = 1500;
    // What an action sees of its scope: whether the scope has ended.
    struct Probe_t {
        std::atomic<bool> ended{false};
    };
    std::atomic<int> late{0}, fired{0}, missed{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::unique_ptr<Probe_t>>> probes(Threads);
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ScopesPerThread; ++i) {
                probes[t].push_back(std::make_unique<Probe_t>());
                Probe_t* probe = probes[t].back().get();
                // Due at once, due while the scope may still stand, or never within the test.
                const int kind = i % 3;
                const Clock::time_point deadline = Clock::now() + (kind == 0   ? 0us
                                                                   : kind == 1 ? std::chrono::microseconds(200)
                                                                               : 1h);
                {
                    Watchdog_t::Scope scope(deadline, [probe, &late, &fired] {
                        if (probe->ended.load()) ++late;
                        ++fired;
                    });
                    if (kind == 0 && !WaitFired(scope)) ++missed;
                }
                probe->ended = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(missed.load(), 0);
    EXPECT_GE(fired.load(), Threads * ScopesPerThread / 3);
}

namespace {

// Waits until `ran` is set; false when DueWait passed first.
bool WaitRan(const std::atomic<bool>& ran) {
    return WaitUntil([&] { return ran.load(); });
}

}  // namespace

TEST(Watchdog_tTest, ATimerRunsItsActionAtEachDeadlineItIsStartedFor) {
    std::atomic<int> runs{0};
    std::atomic<bool> ran{false};
    Watchdog_t::Timer timer([&] {
        ++runs;
        ran = true;
    });
    for (int round = 0; round < 3; ++round) {
        ran = false;
        const Clock::time_point deadline = Clock::now() + 20ms;
        timer.Start(deadline);
        ASSERT_TRUE(WaitRan(ran)) << "round " << round;
        EXPECT_GE(Clock::now(), deadline);
        EXPECT_TRUE(timer.Stop());
    }
    EXPECT_EQ(runs.load(), 3);
}

TEST(Watchdog_tTest, ATimerStoppedBeforeItsDeadlineNeverRuns) {
    std::atomic<bool> ran{false};
    Watchdog_t::Timer timer([&] { ran = true; });
    const Clock::time_point deadline = Clock::now() + 200ms;
    // Started and stopped as a busy owner does, many times, each start due later.
    for (int i = 0; i < 1000; ++i) {
        timer.Start(deadline + std::chrono::microseconds(i));
        EXPECT_FALSE(timer.Stop());
    }
    if (Clock::now() >= deadline) GTEST_SKIP() << "the starts outlived the deadline on this machine";
    // A later timer that runs shows that the watchdog went past the first deadline.
    std::atomic<bool> later{false};
    Watchdog_t::Timer witness([&] { later = true; });
    witness.Start(deadline + 40ms);
    ASSERT_TRUE(WaitRan(later));
    EXPECT_FALSE(ran.load());
}

TEST(Watchdog_tTest, ATimerDueEarlierThanThePlannedWakeUpWakesTheWatchdog) {
    // The watchdog sleeps until a far deadline; a near start from another thread must wake it.
    std::atomic<bool> farRan{false};
    Watchdog_t::Timer far([&] { farRan = true; });
    far.Start(Clock::now() + 1h);
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> nearRan{false};
        std::optional<bool> woke;
        std::thread([&] {
            Watchdog_t::Timer near([&] { nearRan = true; });
            near.Start(Clock::now() + 5ms);
            woke = WaitRan(nearRan);
        }).join();
        ASSERT_TRUE(woke.value_or(false)) << "round " << round;
    }
    EXPECT_FALSE(far.Stop());
    EXPECT_FALSE(farRan.load());
}

TEST(Watchdog_tTest, ThreadsStartingAndStoppingTimersAtOnceNeverSeeAnActionAfterTheStop) {
    constexpr int Threads = 8;
    constexpr int StartsPerThread = 1500;
    std::atomic<int> late{0}, ran{0}, missed{0}, wrongAnswer{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            // What the action sees: whether the owner has stopped the current start.
            std::atomic<bool> stopped{true};
            std::atomic<bool> fired{false};
            Watchdog_t::Timer timer([&] {
                if (stopped.load()) ++late;
                fired = true;
                ++ran;
            });
            for (int i = 0; i < StartsPerThread; ++i) {
                // Due at once, due while the start may still stand, or never within the test.
                const int kind = i % 3;
                fired = false;
                stopped = false;
                timer.Start(Clock::now() + (kind == 0 ? 0us : kind == 1 ? std::chrono::microseconds(200) : 1h));
                if (kind == 0 && !WaitRan(fired)) ++missed;
                const bool answered = timer.Stop();
                if (answered != fired.load()) ++wrongAnswer;
                stopped = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(wrongAnswer.load(), 0);
    EXPECT_GE(ran.load(), Threads * StartsPerThread / 3);
}
