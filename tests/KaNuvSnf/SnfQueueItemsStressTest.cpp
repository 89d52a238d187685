// Sixteen threads on one index over 1,000 requests of two targets each: deliveries (with their
// finishing), cancels, removals for the limit and opens with their closes, all at once. Afterwards
// every request has ended in exactly one final state (delivered, removed by the limit or
// canceled), was told at most once, and the request store holds exactly the requests that were
// removed by the limit and asked to keep their status, with no target left pending.
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfQueueItems.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"

using namespace KaNuvSnfTest;
using KaNuvSnf::INotify;
using KaNuvSnf::RequestStatus;
using KaNuvSnf::SnfQueueItems;
using KaNuvSnf::SnfRequestStore;
using KaNuvSnf::SnfStatus;

namespace {

constexpr int Requests = 1000;
constexpr int Threads = 16;
constexpr int OperationsPerThread = 400;
// The loop's bound in time, which a run never comes near: it only keeps a broken run finite.
constexpr auto TimeBound = std::chrono::seconds(120);
// How long a cancel or a removal waits for the deliveries and opens that hold its request. Those
// last a moment here, and each end wakes the waiters: a wait that runs out was not woken.
constexpr int WaitMs = 4000;

struct Counters {
    std::array<std::atomic<int>, Requests + 1> finished{};
    std::array<std::atomic<int>, Requests + 1> limited{};
    std::array<std::atomic<int>, Requests + 1> limitedWithPending{};
    // A target claimed by the one order that delivers it (one order per target, as the queues hold).
    std::array<std::array<std::atomic<bool>, 2>, Requests + 1> claimed{};
    std::atomic<int> failures{0};
    // Cancels and removals that waited their whole time, and operations done.
    std::atomic<int> waitedOut{0};
    std::atomic<int> operations{0};
};

// Runs `wait`, a cancel or a removal bounded by WaitMs, and counts it if it waited all that time.
template <class F>
void Timed(Counters& c, F wait) {
    const auto start = std::chrono::steady_clock::now();
    wait();
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(WaitMs)) ++c.waitedOut;
}

class LimitHandler : public INotify {
public:
    LimitHandler(Counters& c, SnfQueueItems& items) : c_(c), items_(items) {}
    void RequestProcessingFinished(unsigned int rid, RequestStatus& status) override {
        if (rid == 0 || rid > static_cast<unsigned int>(Requests)) {
            ++c_.failures;
            return;
        }
        ++c_.limited[rid];
        if (status.GetStatusCount(SnfStatus(SnfStatus::SNF_PENDING)) > 0) ++c_.limitedWithPending[rid];
        // A handler may ask the client for counts while it runs.
        (void)items_.Size();
    }

private:
    Counters& c_;
    SnfQueueItems& items_;
};

}  // namespace

TEST(SnfQueueItemsStressTest, EveryRequestEndsInExactlyOneFinalState) {
    BufferDir dir(BufferDir::InMemory{});
    Stores s(dir.path);
    SnfQueueItems items;
    Counters c;
    std::vector<bool> keep(Requests + 1, false);
    for (int i = 1; i <= Requests; ++i) {
        keep[i] = i % 5 == 0;
        const unsigned int rid = AddRequest(s, {"http://a.example/", "http://b.example/"},
                                            std::string(static_cast<size_t>(i % 50), 'x'), true, i % 4, keep[i]);
        ASSERT_EQ(rid, static_cast<unsigned int>(i));
        SnfRequestStore::RequestData d;
        ASSERT_TRUE(s.requests.GetRequestData(rid, d));
        items.AddRequest(rid, static_cast<uint64_t>(i % 50), d.offset, d.prio, SnfQueueItems::Idle);
    }
    LimitHandler handler(c, items);
    const auto deadline = std::chrono::steady_clock::now() + TimeBound;

    auto deliver = [&](unsigned int rid, std::mt19937& rng) {
        if (items.StartDelivery(rid, &s.targets, &s.requests) != 0) return;
        SnfRequestStore::RequestData d;
        // While the delivery runs no cancel or removal takes the request; but a finisher may have
        // removed its record just before it drops the entry: the order then reports it gone.
        if (!s.requests.GetRequestData(rid, d)) {
            items.DeliveryPartlyDone(rid);
            return;
        }
        for (size_t t = 0; t < d.targets.size(); ++t) {
            if (d.targets[t].status != SnfStatus::SNF_PENDING || c.claimed[rid][t].exchange(true)) continue;
            // The send itself: the time in which other threads meet the request in delivery.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
            const int outcome = static_cast<int>(rng() % 3);
            if (outcome == 2) {
                c.claimed[rid][t] = false;
                items.PostponeDelivery(rid);
                return;
            }
            // Nothing removed the request while it was sent.
            SnfRequestStore::RequestData now;
            if (!s.requests.GetRequestData(rid, now)) {
                ++c.failures;
                ADD_FAILURE() << "request " << rid << " left the store during its delivery";
            }
            bool done = false;
            s.requests.UpdateStatus(rid, d.targets[t].uid, SnfStatus(outcome == 0 ? 0 : 2), done);
            items.DeliveryPartlyDone(rid);
            if (done) {
                // The finisher: told once, then the request leaves.
                ++c.finished[rid];
                items.DeliveryDone(rid);
                s.requests.DeliveryDone(rid, &s.targets, true);
                Timed(c, [&] { items.Cancel(rid, &s.targets, &s.requests, WaitMs); });
            }
            return;
        }
        items.PostponeDelivery(rid);
    };

    std::vector<std::thread> threads;
    for (int n = 0; n < Threads; ++n) {
        threads.emplace_back([&, n] {
            std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1u);
            try {
                for (int op = 0; op < OperationsPerThread && std::chrono::steady_clock::now() < deadline; ++op) {
                    ++c.operations;
                    // The threads move over the requests together, so that they meet on the same ones.
                    const unsigned int rid = 1 + static_cast<unsigned int>((op * 5 / 2 + rng() % 8) % Requests);
                    switch (rng() % 20) {
                        case 0: Timed(c, [&] { items.Cancel(rid, &s.targets, &s.requests, WaitMs); }); break;
                        case 1: {
                            uint64_t freed = 0;
                            Timed(c, [&] {
                                items.RemoveRequests(
                                    static_cast<int>(rng() % 2), &s.targets, &s.requests, &handler, freed,
                                    std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs));
                            });
                            break;
                        }
                        case 2:
                        case 3:
                        case 4: {
                            items.SetState(rid, SnfQueueItems::OpenedByApp);
                            (void)items.GetFileSize(rid);
                            items.CloseByApp(rid);
                            break;
                        }
                        default: deliver(rid, rng); break;
                    }
                }
            } catch (const std::exception& e) {
                ++c.failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.failures.load(), 0);
    // Every wait was woken by the end it waited for: none ran into its time-out.
    EXPECT_EQ(c.waitedOut.load(), 0) << "of " << c.operations.load() << " operations";

    // What is left is canceled: nothing runs any more, so every cancel succeeds.
    for (unsigned int rid = 1; rid <= static_cast<unsigned int>(Requests); ++rid)
        EXPECT_TRUE(items.Cancel(rid, &s.targets, &s.requests, WaitMs)) << rid;
    EXPECT_EQ(items.Size(), 0u);
    EXPECT_EQ(items.GetBufferSize(), 0u);

    int delivered = 0;
    int limited = 0;
    int canceled = 0;
    for (unsigned int rid = 1; rid <= static_cast<unsigned int>(Requests); ++rid) {
        const int f = c.finished[rid].load();
        const int l = c.limited[rid].load();
        EXPECT_LE(f + l, 1) << "request " << rid << " finished " << f << " times and removed " << l << " times";
        if (l == 1) {
            EXPECT_EQ(c.limitedWithPending[rid].load(), 0) << rid;
        }
        SnfRequestStore::RequestData d;
        const bool stored = s.requests.GetRequestData(rid, d);
        EXPECT_EQ(stored, l == 1 && keep[rid]) << rid;
        if (stored) {
            for (const auto& t : d.targets) {
                EXPECT_NE(t.status, SnfStatus::SNF_PENDING) << rid;
                EXPECT_NE(t.status, SnfStatus::SNF_UNKNOWN) << rid;
            }
        }
        delivered += f;
        limited += l;
        canceled += f + l == 0 ? 1 : 0;
    }
    EXPECT_EQ(delivered + limited + canceled, Requests);
    // The run exercised every ending.
    EXPECT_GT(delivered, 0);
    EXPECT_GT(limited, 0);
    EXPECT_GT(canceled, 0);
}
