/*
 * Stress-tests the reverse-channel port lookups: eight reader threads query RCPort and
 * RCPortNumber while the main thread keeps applying configuration changes and clearing the port
 * cache. The writer cycles through four kinds of change (port list, server port with bind address,
 * domain, cache clear), each choosing between two values. Every read must return one of the values
 * the writer can set. At the end the test removes SERVER_BIND_ADDR, which only the loop sets.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvRc/RCPort.h"
#include "KaNuvRc/support/RcPortFixture.h"

namespace {

constexpr int Readers = 8;
constexpr auto StressTime = std::chrono::seconds(4);
// Bounds the changes, so that the loop ends on a slow machine too.
constexpr int MaxChanges = 20000;

class RCPortStressTest : public KaNuvRcTest::RcPortFixture {};

// The starting settings match the writer's usual values, so every read is valid before the first
// change.
TEST_F(RCPortStressTest, LookupsFromEightThreadsDuringRebuildsGiveConfiguredPortsAndReadableTexts) {
    resolver->localName = "node0";
    SetRcp("SERVER_PORT", "7000");
    SetPorts("far.test:500;svc:600");
    SetHttp("DOMAIN", "one.test");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < Readers; ++i) {
        readers.emplace_back([&, i] {
            while (!stop) {
                // The text stays readable whatever rebuilds meanwhile.
                const char* local = KaNuvRc::RCPort();
                if (std::strcmp(local, "7000") != 0 && std::strcmp(local, "7001") != 0) ++wrong;
                const int far = KaNuvRc::RCPortNumber("far.test");
                if (far != 500 && far != 501) ++wrong;
                // The short name is qualified with whichever domain the current table has.
                const std::string svc = KaNuvRc::RCPort(i % 2 ? "svc.one.test" : "svc.two.test").ToStdString();
                if (svc != "600" && svc != "9090") ++wrong;
                // The loopback address is expected to resolve to the node's own server port.
                const int own = KaNuvRc::RCPortNumber("127.0.0.1");
                if (own != 7000 && own != 7001) ++wrong;
                ++lookups;
            }
        });
    }
    int changes = 0;
    const auto end = std::chrono::steady_clock::now() + StressTime;
    for (; changes < MaxChanges && std::chrono::steady_clock::now() < end; ++changes) {
        KaPaxConfig::ConfigUpdate_t update;
        // For example, changes 8 sets far.test to 501 (8 % 8 is 0), 9 sets port 7001 (9 % 3 is 0),
        // 6 sets two.test (6 % 6 is 0), and 4 is back to 500.
        switch (changes % 4) {
            case 0:
                update.SetAttr("nuv.rc.ports", "PORTS", changes % 8 ? "far.test:500;svc:600" : "far.test:501;svc:600");
                break;
            case 1:
                update.SetAttr("nuv.rcp", "SERVER_PORT", changes % 3 ? "7000" : "7001");
                update.SetAttr("nuv.rcp", "SERVER_BIND_ADDR", changes % 5 ? "10.0.0.5" : "10.0.0.6");
                break;
            case 2: update.SetAttr("nuv.http", "DOMAIN", changes % 6 ? "one.test" : "two.test"); break;
            default: KaNuvRc::RCClearPortCache(); break;
        }
        // The cache-clear case leaves the update empty, so nothing is applied in that round.
        if (!update.IsEmpty()) update.Apply(false);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(lookups.load(), Readers);
    // More than four changes means each of the four kinds ran at least once.
    EXPECT_GT(changes, 4);
    KaPaxConfig::ConfigUpdate_t undo;
    undo.RemoveAttr("nuv.rcp", "SERVER_BIND_ADDR");
    undo.Apply(false);
}

}  // namespace
