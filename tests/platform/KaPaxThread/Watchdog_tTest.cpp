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

// Waits until the scope's action has run; false when DueWait passed first.
bool WaitFired(const Watchdog_t::Scope& scope) {
    const auto until = Clock::now() + DueWait;
    while (!scope.Fired()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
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
