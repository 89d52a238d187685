// Eight threads on one pair of stores: appends, valid marks, deliveries and compactions at once.
// Afterwards every request is whole, every target it names is known with a count that a restart
// finds again, and a restart finds the same requests in the same states.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfBufferStores;
using KaNuvSnf::SnfRequestStore;
using KaNuvSnf::SnfStatus;

namespace {

constexpr int Threads = 8;
constexpr int RoundsPerThread = 40;

const char* const Uris[] = {"http://a.example/", "http://b.example/x", "http://c.example:8080/y"};

std::map<unsigned int, std::vector<int>> States(SnfBufferStores& b) {
    std::map<unsigned int, std::vector<int>> out;
    for (unsigned int rid : Rids(b.Requests())) {
        SnfRequestStore::RequestData d;
        EXPECT_TRUE(b.Requests().GetRequestData(rid, d));
        for (const auto& t : d.targets) out[rid].push_back(static_cast<int>(t.status));
    }
    return out;
}

}  // namespace

TEST(SnfBufferStoresStressTest, AppendsMarksDeliveriesAndCompactionsFromEightThreads) {
    BufferDir dir;
    std::map<unsigned int, std::vector<int>> before;
    {
        auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int n = 0; n < Threads; ++n) {
            threads.emplace_back([&, n] {
                try {
                    for (int round = 0; round < RoundsPerThread; ++round) {
                        const std::vector<std::string> uris = {Uris[(n + round) % 3], Uris[(n + round + 1) % 3]};
                        const unsigned int rid = AddRequest(stores->Targets(), stores->Requests(), uris,
                                                            std::string(static_cast<size_t>(round), 'x'));
                        SnfRequestStore::RequestData d;
                        if (!stores->Requests().GetRequestData(rid, d)) {
                            ++failures;
                            continue;
                        }
                        bool done = false;
                        stores->Requests().UpdateStatus(rid, d.targets[0].uid, SnfStatus::SNF_DELIVERED, done);
                        if (round % 2 == 0) {
                            stores->Requests().UpdateStatus(rid, d.targets[1].uid, SnfStatus::SNF_REJECTED, done);
                            if (done) stores->Requests().DeliveryDone(rid, &stores->Targets(), true);
                        }
                        stores->Requests().Flush(false);
                        if (round % 10 == n % 10) {
                            stores->Targets().WriteFile();
                            stores->Requests().WriteFile();
                        }
                    }
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        before = States(*stores);
        EXPECT_EQ(before.size(), static_cast<size_t>(Threads * RoundsPerThread / 2));
        std::map<unsigned int, unsigned int> usage;
        for (const auto& [rid, states] : before) {
            SnfRequestStore::RequestData d;
            stores->Requests().GetRequestData(rid, d);
            for (const auto& t : d.targets) ++usage[t.uid];
        }
        for (const auto& [uid, count] : usage) {
            KaPaxNet::URI_t uri;
            KaPaxStr::String_t id;
            ASSERT_TRUE(stores->Targets().GetURI(uid, uri, id)) << uid;
            EXPECT_EQ(stores->Targets().GetRequestCount(uri.ToString()), count) << uri.ToString().Std();
        }
    }
    auto again = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
    EXPECT_EQ(States(*again), before);
}

// A cancel by pattern runs beside requests that end (the request store calling the target store
// under its own lock): neither waits for the other for good.
TEST(SnfBufferStoresStressTest, CancelByPatternBesideDeliveriesNeverDeadlocks) {
    constexpr int Rounds = 150;
    BufferDir dir;
    auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
    std::atomic<bool> stop{false};
    std::atomic<int> cancels{0};
    std::thread canceller([&] {
        while (!stop.load()) {
            stores->Targets().Cancel("http://x.example/*", &stores->Requests());
            ++cancels;
        }
    });
    std::thread deliverer([&] {
        for (int round = 0; round < Rounds; ++round) {
            const unsigned int rid =
                AddRequest(stores->Targets(), stores->Requests(), {"http://x.example/a", "http://y.example/"});
            stores->Requests().DeliveryDone(rid, &stores->Targets(), true);
        }
        stop = true;
    });
    // A deadlock leaves both threads waiting: the test then ends the process with a failure.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished.load()) {
            std::fprintf(stderr, "cancel and delivery deadlocked\n");
            std::abort();
        }
    });
    deliverer.join();
    canceller.join();
    finished = true;
    watchdog.join();
    EXPECT_GT(cancels.load(), 0);
    EXPECT_EQ(stores->Requests().Size(), 0u);
}

// Store facades sharing one directory come and go on two threads while two others ask the request
// store's status views: every view has the target's text (it asks a facade still open), and the
// sanitizer builds see no use of a facade that has gone.
TEST(SnfBufferStoresStressTest, StatusViewsWhileFacadesSharingTheStoresComeAndGo) {
    constexpr int FacadesPerThread = 60;
    BufferDir dir;
    KaNuvSnf::SnfStore anchor(StoreConfig(dir.path));
    auto stores = SnfBufferStores::Open(anchor.GetBufferPath());
    const unsigned int rid = AddRequest(stores->Targets(), stores->Requests(), {Uris[0]});
    std::atomic<int> going{2};
    std::atomic<int> wrongTexts{0};
    std::atomic<int> views{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 2; ++n) {
        threads.emplace_back([&] {
            // The facades come once the views are under way.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (views.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            for (int i = 0; i < FacadesPerThread; ++i) KaNuvSnf::SnfStore passing(StoreConfig(dir.path));
            --going;
        });
        threads.emplace_back([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while ((going.load() > 0 || views.load() < 100) && std::chrono::steady_clock::now() < deadline) {
                int timedOut = 0;
                const auto view = stores->Requests().GetTargetStates(rid, timedOut);
                if (view.size() != 1 || KaPaxStr::String_t(view[0].target) != Uris[0]) ++wrongTexts;
                ++views;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(going.load(), 0);
    EXPECT_EQ(wrongTexts.load(), 0);
    EXPECT_GE(views.load(), 100);
    EXPECT_EQ(stores->Requests().GetStore(), &anchor);
}
