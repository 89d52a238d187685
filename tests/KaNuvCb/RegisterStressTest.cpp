/*
 * Stress-tests Register and Deregister of one path from Threads threads, each running up to Rounds
 * rounds. The broker answers Locate with 404 and anything else with 503, so each Register leaves a
 * retry behind. After the threads join, a final Deregister runs and the test waits for
 * CBRegHandler's running count to reach zero. A quiet period of 1.5 seconds then checks that no
 * Register arrives afterwards.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvCb/CBRegHandler.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCb/support/CbTestSupport.h"

namespace {

using KaNuvCbTest::Answer;
using KaNuvCbTest::BrokerRequest;
using KaNuvCbTest::FakeBroker;

constexpr int Threads = 8;
constexpr int Rounds = 10;
// A thread starts no new round once this time has passed since the loop began.
constexpr auto MaxStressTime = std::chrono::seconds(20);

class RegisterStressTest : public KaNuvCbTest::CbFixture {};

TEST_F(RegisterStressTest, RegisteringAndDeregisteringOnePathAgainstABusyBrokerLeavesNoThread) {
    // 503 keeps every registration retrying; 404 to Locate makes Deregister find the path unknown.
    FakeBroker broker([](const BrokerRequest& r) { return Answer(r.method == "Locate" ? 404 : 503); });
    SetCb("SERVER_PORT", std::to_string(broker.Port()));
    const auto end = std::chrono::steady_clock::now() + MaxStressTime;
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < Rounds && std::chrono::steady_clock::now() < end; ++round) {
                // Register is expected to return true despite the 503. Threads mix "/svc" and
                // "svc" for the same path.
                EXPECT_TRUE(KaNuvCb::Register(KaPaxArray::CharArray_t("/svc"), 4711, KaPaxArray::CharArray_t("HTTPS"),
                                              KaPaxArray::CharArray_t(""), KaNuvCb::CBOptions()));
                EXPECT_TRUE(KaNuvCb::Deregister(KaPaxArray::CharArray_t("svc")));
            }
        });
    }
    for (auto& t : threads) t.join();
    // A Register that came after the last Deregister of another thread may still retry.
    EXPECT_TRUE(KaNuvCb::Deregister(KaPaxArray::CharArray_t("/svc")));
    EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return KaNuvCb::CBRegHandler::GetRunningCount() == 0; }, 10000));
    const int registers = broker.Count("Register");
    // Any Register counted during this sleep would come from a retry thread that outlived the
    // count check.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(broker.Count("Register"), registers);
}

}  // namespace
