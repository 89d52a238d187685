// Deliveries through the registry from many threads while another thread registers and deregisters
// handlers: a handler that is not thread-safe never runs twice at once, and a deregistered handler
// is detached, and may be deleted, only once the deliveries running in it have ended.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "KaNuvMsg/MsgHandlerReg.h"
#include "KaNuvMsg/support/TestMsgHandler.h"

using KaNuvMsg::MsgDelivery;
using KaNuvMsg::MsgHandler;
using KaNuvMsg::MsgHandlerReg;
using KaNuvMsg::RegSet;

namespace {

constexpr int DeliveryThreads = 8;
constexpr int DeliveriesPerThread = 500;

// Counts the deliveries inside it; `Work` stands for Process.
class CountingHandler : public KaNuvMsgTest::TestMsgHandler {
public:
    using TestMsgHandler::TestMsgHandler;

    void Work() {
        const int now = ++inside;
        if (now > 1) ++overlaps;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        ++worked;
        --inside;
    }
    void Detach() override {
        // The registry detaches only after the deliveries running in the handler have ended.
        if (inside.load() != 0) ++detachedWhileInside;
        TestMsgHandler::Detach();
    }

    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> worked{0};
    std::atomic<int> detachedWhileInside{0};
};

// One delivery as the URI handler makes it: look-up, the handler's mutex, then the work.
bool Deliver(const MsgHandlerReg& reg, const char* path) {
    KaPaxNet::URI_t uri(path);
    RegSet entry;
    if (!reg.FindMsgHandler(uri, entry)) return false;
    MsgDelivery delivery(entry, true);
    if (!delivery.Entered()) return false;
    static_cast<CountingHandler*>(entry.handler)->Work();
    return true;
}

TEST(MsgHandlerRegStress, DeliveriesWhileHandlersComeAndGo) {
    CountingHandler serial("serial", false);
    CountingHandler parallel("parallel", true);
    MsgHandlerReg reg;
    reg.Register(&serial, MsgHandler::NONE, "/app");
    reg.Register(&parallel, MsgHandler::NONE, "/app");

    std::atomic<int> running{DeliveryThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < DeliveryThreads; ++t) {
        threads.emplace_back([&, t] {
            const char* paths[] = {"/app/serial/x", "/app/parallel/x?q=1", "/app/churn/y"};
            for (int i = 0; i < DeliveriesPerThread; ++i) {
                const int which = (i + t) % 3;
                Deliver(reg, paths[which]);
            }
            --running;
        });
    }

    // Handlers registered, used and deregistered, then deleted at once: a delivery that still ran in
    // one would be a use after free.
    int cycles = 0;
    int churnOverlaps = 0;
    int churnDetachedWhileInside = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline && cycles < 100000) {
        auto churn = std::make_unique<CountingHandler>("churn", false);
        reg.Register(churn.get(), MsgHandler::NONE, "/app");
        std::this_thread::yield();
        reg.Deregister(churn.get(), "/app");
        churnOverlaps += churn->overlaps;
        churnDetachedWhileInside += churn->detachedWhileInside;
        EXPECT_EQ(0, churn->inside.load());
        EXPECT_EQ(1, churn->detaches.load());
        churn.reset();
        // The not-thread-safe handler also leaves and comes back.
        if (++cycles % 16 == 0) {
            reg.Deregister(&serial, "/app");
            EXPECT_EQ(0, serial.inside.load());
            reg.Register(&serial, MsgHandler::NONE, "/app");
        }
    }
    for (std::thread& th : threads) th.join();

    EXPECT_EQ(0, serial.overlaps.load());
    EXPECT_EQ(1, serial.maxInside.load());
    EXPECT_EQ(0, serial.detachedWhileInside.load());
    EXPECT_EQ(0, churnOverlaps);
    EXPECT_EQ(0, churnDetachedWhileInside);
    EXPECT_GT(serial.worked.load(), 0);
    EXPECT_GT(parallel.worked.load(), 0);
    // The thread-safe handler stays registered: every delivery meant for it reached it.
    int toParallel = 0;
    for (int t = 0; t < DeliveryThreads; ++t)
        for (int i = 0; i < DeliveriesPerThread; ++i) toParallel += (i + t) % 3 == 1;
    EXPECT_EQ(toParallel, parallel.worked.load());
    reg.Close();
    EXPECT_EQ(serial.attaches.load(), serial.detaches.load());
    EXPECT_EQ(1, parallel.detaches.load());
}

}  // namespace
