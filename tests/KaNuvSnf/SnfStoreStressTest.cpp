// The store facade from many threads at once: workers start, postpone and report deliveries, the
// application cancels, reads buffered requests back, cancels by pattern and makes room under the
// limit, and the notification handler asks the store again. Afterwards every request has ended in
// exactly one way and the index is empty.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/BufferLimitReachedException.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"

namespace {

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfStatus;
using KaNuvSnf::SnfStore;

constexpr int Requests = 1000;
constexpr int Threads = 16;
constexpr auto RunTime = std::chrono::seconds(4);

std::string Host(int i) { return "http://s" + std::to_string(i) + ".example/"; }

// Counts slot calls per request and asks the store while it is called.
class CountingNotify : public KaNuvSnf::INotify {
public:
    explicit CountingNotify(SnfStore& store) : store_(store) {}
    void RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) override {
        (void)store_.GetRequestCount();
        (void)store_.GetRequestSnfStatus(rid);
        Count(rid, status);
    }
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status, KaNuvSnf::SnfBufferedRequest&) override {
        Count(rid, status);
    }
    std::map<unsigned int, int> Told() {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }

private:
    void Count(unsigned int rid, KaNuvSnf::RequestStatus&) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++told_[rid];
    }
    SnfStore& store_;
    std::mutex mutex_;
    std::map<unsigned int, int> told_;
};

TEST(SnfStoreStressTest, SixteenThreadsOnAThousandRequestsEndEachOnce) {
    BufferDir dir;
    std::vector<unsigned int> rids;
    {
        // Filled without a limit (with one, every add rewrites both files), then opened with it.
        SnfStore filling(StoreConfig(dir.path));
        for (int i = 0; i < Requests; ++i) {
            BufferOptions o;
            o.priority = 1 + i % 3;
            o.keep = i % 5 == 0;
            rids.push_back(Buffer(filling, {Host(i % 6), Host((i + 1) % 6)}, "body" + std::to_string(i), o));
        }
    }
    SnfStore store(StoreConfig(dir.path, "100000000", "2"));
    store.FillQueues(nullptr);
    ASSERT_EQ(store.GetRequestCount(), static_cast<unsigned int>(Requests));
    CountingNotify notify(store);
    store.SetNotificationHandler(&notify);
    std::atomic<bool> stop{false};
    std::atomic<int> limitRuns{0};
    auto worker = [&](int id) {
        std::mt19937 random(static_cast<unsigned>(id));
        while (!stop.load()) {
            const unsigned int rid = rids[random() % rids.size()];
            const int role = id % 8;
            if (role < 4) {
                if (store.StartDelivery(rid) != 0) continue;
                KaNuvSnf::SnfRequestStore::RequestData d;
                if (!store.GetRequestStore()->GetRequestData(rid, d) || random() % 4 == 0) {
                    store.PostponeDelivery(rid);
                    continue;
                }
                const int pick = static_cast<int>(random() % 10);
                const SnfStatus outcome = pick == 0   ? SnfStatus::SNF_TIMED_OUT
                                          : pick == 1 ? SnfStatus::SNF_REJECTED
                                                      : SnfStatus::SNF_DELIVERED;
                store.DeliveryPartlyDone(rid, d.targets[random() % d.targets.size()].uid, outcome);
            } else if (role == 4) {
                store.Cancel(rid);
            } else if (role == 5) {
                KaNuvSnf::SnfBufferedRequest request;
                try {
                    request = store.GetBufferedRequest(rid);
                } catch (const KaPaxIo::IOException_t&) {
                    continue;  // removed between the lookup and the open of its body
                }
                if (request.IsNull()) continue;
                char buffer[16];
                request.Read(buffer, sizeof buffer);
                request.Close();
            } else if (role == 6) {
                if (random() % 2000 == 0) store.Cancel(KaPaxStr::String_t(Host(static_cast<int>(random() % 6)) + "*"));
                (void)store.GetRequestCount();
                (void)store.GetKeyList();
            } else {
                if (random() % 50 != 0) continue;
                try {
                    store.CheckBufferLimitSize(3, 100000000);
                    ++limitRuns;
                } catch (const KaNuvSnf::BufferLimitReachedException&) {
                    ++limitRuns;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) threads.emplace_back(worker, i);
    std::this_thread::sleep_for(RunTime);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(limitRuns.load(), 0);

    // What is still pending is delivered now, on one thread.
    for (unsigned int rid : Keys(store)) {
        KaNuvSnf::SnfRequestStore::RequestData d;
        if (!store.GetRequestStore()->GetRequestData(rid, d)) continue;
        for (const auto& t : d.targets) {
            if (!KaNuvSnf::SnfRequestStore::IsPending(t)) continue;
            ASSERT_EQ(store.StartDelivery(rid), 0) << "request " << rid << " left busy";
            store.DeliveryPartlyDone(rid, t.uid, SnfStatus::SNF_DELIVERED);
        }
    }
    EXPECT_EQ(store.GetRequestCount(), 0u);
    const auto told = notify.Told();
    for (const auto& [rid, times] : told) EXPECT_EQ(times, 1) << "request " << rid << " told " << times << " times";
    // Left in the store: only requests kept for their status after a removal by the limit.
    for (unsigned int rid : Keys(store)) {
        KaNuvSnf::SnfRequestStore::RequestData d;
        ASSERT_TRUE(store.GetRequestStore()->GetRequestData(rid, d));
        EXPECT_TRUE(d.keep) << "request " << rid;
        bool removedByLimit = false;
        for (const auto& t : d.targets) {
            EXPECT_FALSE(KaNuvSnf::SnfRequestStore::IsPending(t));
            removedByLimit = removedByLimit || t.status == SnfStatus::SNF_REMOVED_BY_LIMIT;
        }
        EXPECT_TRUE(removedByLimit) << "request " << rid;
    }
}

}  // namespace
