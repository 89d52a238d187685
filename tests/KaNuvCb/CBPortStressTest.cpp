/*
 * Stresses the callback port lookups. Eight reader threads keep asking for the local port text and
 * for the port of far.test. Meanwhile the main thread flips SERVER_PORT and the ports list and
 * clears the cache, for at most five seconds or 100000 rounds. Every answer must be one of the two
 * values ever configured, and the readers together must have made more lookups than there are
 * threads.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvCb/CBPort.h"
#include "KaNuvCb/support/CbTestSupport.h"

namespace {

constexpr int Readers = 8;
constexpr auto StressTime = std::chrono::seconds(5);
// Bounds the changes, so that the loop ends on a slow machine too.
constexpr int MaxChanges = 100000;

class CBPortStressTest : public KaNuvCbTest::CbFixture {};

TEST_F(CBPortStressTest, LookupsDuringChangesAndClearsGiveConfiguredPortsAndReadableTexts) {
    SetCb("SERVER_PORT", "1383");
    SetPorts("far.test:500");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < Readers; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const char* local = KaNuvCb::CBPort();
                // The text stays readable whatever rebuilds meanwhile.
                if (std::strcmp(local, "1383") != 0 && std::strcmp(local, "1384") != 0) ++wrong;
                const int far = KaNuvCb::CBPortNumber("far.test");
                if (far != 500 && far != 600) ++wrong;
                ++lookups;
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + StressTime;
    for (int i = 0; i < MaxChanges && std::chrono::steady_clock::now() < end; ++i) {
        KaPaxConfig::ConfigUpdate_t update;
        // Odd rounds give 500 and even rounds 600. Rounds 0, 3, 6 and so on give 1384 and all
        // others 1383, so the two keys change out of step.
        update.SetAttr("nuv.cb.ports", "PORTS", i % 2 ? "far.test:500" : "far.test:600");
        update.SetAttr("nuv.cb", "SERVER_PORT", i % 3 ? "1383" : "1384");
        update.Apply(false);
        KaNuvCb::CBClearPortCache();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // More lookups than threads shows that the readers actually ran while the changes went on.
    EXPECT_GT(lookups.load(), Readers);
}

}  // namespace
