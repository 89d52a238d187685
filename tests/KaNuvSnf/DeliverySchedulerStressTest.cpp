// Delivery stopped and started in a loop from two threads while requests are buffered and workers
// deliver them with mixed answers: every request ends exactly once, no more workers run than
// allowed, never two on one host and port, and every stop returns.
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>
#include "KaNuvSnf/support/DeliverySupport.h"

namespace {

using namespace KaNuvSnfTest;
using KaNuvSnf::IForward;

constexpr int Requests = 120;
constexpr int StopStartRounds = 60;
// Used both as the thread setting and as the bound checked on the fake's peak of active sends.
constexpr int MaxWorkers = 3;

class DeliverySchedulerStressTest : public DeliveryFixture {};

TEST_F(DeliverySchedulerStressTest, StopAndStartInALoopWhileWorkersDeliverEndsEveryRequestOnce) {
    // A short delivery interval keeps the scans frequent while the controllers stop and start.
    Open({{"MAX_DELIVERY_THREADS", std::to_string(MaxWorkers)}, {"DELIVERY_INTERVAL", "5"}});
    std::atomic<unsigned> calls{0};
    // Answers depend on the call number. Call 3 asks to retry later and call 5 reports a failed
    // connection. Call 10 succeeds after a 1 ms pause, and call 1 succeeds at once.
    forward_.script = [&](const std::string&, const std::string&) {
        const unsigned n = calls.fetch_add(1);
        if (n % 7 == 3) return static_cast<int>(IForward::SNF_FW_RETRY_LATER);
        if (n % 11 == 5) return static_cast<int>(IForward::SNF_FW_CONNECTION_FAILED);
        if (n % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return static_cast<int>(IForward::SNF_FW_SUCCEEDED);
    };
    store_->SetNotificationHandler(&notify_);
    ASSERT_TRUE(handler_->Start(&forward_));

    std::vector<unsigned int> rids;
    std::thread producer([&] {
        const std::vector<std::string> hosts = {"http://a.example:1/", "http://b.example:2/", "http://c.example:3/",
                                                "http://d.example:4/", "http://e.example:5/"};
        for (int i = 0; i < Requests; ++i) {
            std::vector<std::string> targets = {hosts[i % hosts.size()]};
            // Every third request also targets the host two places on: request 0 goes to
            // a.example:1 and c.example:3.
            if (i % 3 == 0) targets.push_back(hosts[(i + 2) % hosts.size()]);
            rids.push_back(Buffer(*store_, targets, "body " + std::to_string(i)));
        }
    });
    std::vector<std::thread> controllers;
    for (int t = 0; t < 2; ++t) {
        // Each controller seeds its generator with its index, so its sequence of pauses and
        // restarts repeats from run to run.
        controllers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < StopStartRounds; ++i) {
                EXPECT_TRUE(handler_->Stop(false));
                if (random() % 4 == 0) handler_->Restart();
                EXPECT_TRUE(handler_->Start(&forward_));
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            }
        });
    }
    producer.join();
    for (auto& c : controllers) c.join();
    // Makes sure delivery is running, whatever the last controller round left, before waiting for
    // the store to empty.
    ASSERT_TRUE(handler_->Start(&forward_));
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }, 60000))
        << store_->GetRequestCount() << " requests left";
    std::map<unsigned int, int> ends;
    for (const Notice& n : notify_.Notices()) ++ends[n.rid];
    // Equal sizes mean no request went unreported. The loop below then requires exactly one notice
    // for each request.
    ASSERT_EQ(ends.size(), rids.size());
    for (unsigned int rid : rids) EXPECT_EQ(ends[rid], 1) << rid;
    EXPECT_LE(forward_.MaxActive(), MaxWorkers);
    EXPECT_EQ(forward_.MaxActivePerKey(), 1);
    EXPECT_TRUE(handler_->Stop(true));
}

// Both keys are held, so two workers are blocked in their sends when handler_ is destroyed. The
// reset returns only after the releaser has run, which the flag shows, and no send is left active.
TEST_F(DeliverySchedulerStressTest, ReleasingTheQueuesWhileWorkersSendWaitsForThem) {
    Open({{"DELIVERY_INTERVAL", "5"}});
    for (const char* k : {"a.example:1", "b.example:2"}) forward_.Hold(k);
    Buffer(*store_, {"http://a.example:1/", "http://b.example:2/"});
    ASSERT_TRUE(handler_->Start(&forward_));
    ASSERT_TRUE(WaitFor([&] { return forward_.Active() == 2; }));
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        forward_.ReleaseAll();
    });
    handler_.reset();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(forward_.Active(), 0);
    releaser.join();
}

}  // namespace
