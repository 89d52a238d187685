/*
 * Tests SnfQueueItems, the in-memory index of buffered requests by RID, each with a body size,
 * record offset, priority and state, alone and over real request and target stores. Buffer enters
 * requests the way the client does: it writes each one to the stores, then adds it Idle with its
 * offset. The tests follow the state moves through starts, postpones, ends, opens, closes and
 * cancels, the 64-bit size sum and limit check, loaded entries sized on first use, and removals
 * for the limit below a priority boundary that notify a handler. Timings use long time-outs with
 * short bounds, so only a missed wake-up fails.
 */
#include "KaNuvSnf/SnfQueueItems.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"

using namespace KaNuvSnfTest;
using KaNuvSnf::INotify;
using KaNuvSnf::RequestStatus;
using KaNuvSnf::SnfQueueItems;
using KaNuvSnf::SnfRequestStore;
using KaNuvSnf::SnfStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds since t, truncated. Lower bounds are therefore set a little under the
// time-out, for example 290 for 300.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A cancel that is woken by the end it waits for returns at once; one that is not woken returns
// only at its time-out. The time-out is long and the bound far below it, so that a loaded machine
// never reaches the bound while a missed wake-up always does.
constexpr int LongCancelMs = 60000;
constexpr long long WokenWithinMs = 5000;

// A buffer directory with both stores and an index over them, filled as the facade fills it.
struct Buffer {
    // Members are built in declaration order, so dir exists before stores opens dir.path.
    BufferDir dir;
    Stores stores{dir.path};
    SnfQueueItems items;

    // The defaults give a priority 0 request with the body "body", no keep and one target. The
    // offset comes from the record just written, and the size is body.size().
    unsigned int Add(int prio = 0, const std::string& body = "body", bool keep = false,
                     const std::vector<std::string>& uris = {"http://a.example/"}) {
        const unsigned int rid = AddRequest(stores, uris, body, true, prio, keep);
        SnfRequestStore::RequestData d;
        EXPECT_TRUE(stores.requests.GetRequestData(rid, d));
        items.AddRequest(rid, body.size(), d.offset, prio, SnfQueueItems::Idle);
        return rid;
    }
    // Reads the request store, not the index, so it tells a deleted record from a kept one
    // whatever the index holds.
    bool Stored(unsigned int rid) {
        SnfRequestStore::RequestData d;
        return stores.requests.GetRequestData(rid, d);
    }
    // Both stores go in so that a cancel can delete the record. timeoutMs bounds the wait for a
    // running delivery or an app open.
    bool Cancel(unsigned int rid, int timeoutMs) {
        return items.Cancel(rid, &stores.targets, &stores.requests, timeoutMs);
    }
    // The band is the priority boundary, and requests at or below it are candidates. freed is
    // added to and never reset here. The call answers true whenever the caller's total is nonzero
    // afterwards, even if this call freed nothing. The relative wait becomes an absolute deadline
    // from now.
    bool Remove(int band, INotify* notify, uint64_t& freed, int waitMs = 20000) {
        return items.RemoveRequests(band, &stores.targets, &stores.requests, notify, freed,
                                    std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
    }
};

}  // namespace

// With no entries the check answers false even where 0 plus the extra bytes would meet the limit,
// for example 4000000000 against 1.
TEST(SnfQueueItemsTest, EmptyIndexHasNoEntriesNoBytesAndNeverReachesALimit) {
    SnfQueueItems items;
    EXPECT_EQ(items.Size(), 0u);
    EXPECT_EQ(items.GetBufferSize(), 0u);
    EXPECT_FALSE(items.SizeLimitReached(0, 0));
    EXPECT_FALSE(items.SizeLimitReached(1, 4000000000u));
}

// A RID the index lacks: the getters answer 0, SetState echoes the state passed in, and
// StartDelivery answers 1. The other calls change nothing, and Cancel answers true even with null
// stores.
TEST(SnfQueueItemsTest, UnknownRidAnswersZeroOneAndTheGivenStateAndChangesNothing) {
    SnfQueueItems items;
    EXPECT_EQ(items.GetFileSize(7), 0u);
    EXPECT_EQ(items.GetOffset(7), 0u);
    EXPECT_EQ(items.SetState(7, SnfQueueItems::OpenedByApp), SnfQueueItems::OpenedByApp);
    EXPECT_EQ(items.SetState(7, SnfQueueItems::Delivered), SnfQueueItems::Delivered);
    EXPECT_EQ(items.StartDelivery(7, nullptr, nullptr), 1);
    items.PostponeDelivery(7);
    items.DeliveryDone(7);
    items.DeliveryPartlyDone(7);
    items.UpdateFileSize(7, 100);
    items.CloseByApp(7);
    EXPECT_TRUE(items.Cancel(7, nullptr, nullptr, 4000));
    EXPECT_EQ(items.Size(), 0u);
    EXPECT_EQ(items.GetBufferSize(), 0u);
}

// Re-adding RID 3 replaces its size instead of adding an entry: 10+20=30 becomes 5+20=25. Resizing
// RID 4 to 1 gives 5+1=6.
TEST(SnfQueueItemsTest, EntryKeepsSizeOffsetAndReplacementCountsOnce) {
    SnfQueueItems items;
    items.AddRequest(3, 10, 77, 0, SnfQueueItems::Idle);
    items.AddRequest(4, 20, 99, 0, SnfQueueItems::Idle);
    EXPECT_EQ(items.GetOffset(3), 77u);
    EXPECT_EQ(items.GetFileSize(4), 20u);
    EXPECT_EQ(items.GetBufferSize(), 30u);
    items.AddRequest(3, 5, 1, 0, SnfQueueItems::Idle);
    EXPECT_EQ(items.Size(), 2u);
    EXPECT_EQ(items.GetBufferSize(), 25u);
    items.UpdateFileSize(4, 1);
    EXPECT_EQ(items.GetBufferSize(), 6u);
}

namespace {

// The loaded form of a stored request: its RID, body path, record position and priority.
SnfQueueItems::Loaded LoadedOf(Buffer& buffer, unsigned int rid) {
    // Only the relative body path goes into Loaded, because AddLoaded is handed the buffer path
    // separately.
    SnfRequestStore::RequestData d;
    KaPaxStr::String_t full;
    KaPaxStr::String_t relative;
    EXPECT_TRUE(buffer.stores.requests.GetBufferedRequest(rid, d, full, relative));
    return SnfQueueItems::Loaded{rid, relative, d.offset, d.prio};
}

}  // namespace

// b and RID 80 start as BeingWritten entries with made-up sizes. The load replaces b and adds a, c
// and 77, while 80 keeps its own data. The loaded order c, a, b is not sorted, and 77 enters
// despite a missing body and a negative priority.
TEST(SnfQueueItemsTest, LoadedRequestsEnterIdleInAnyOrderAndTheirBodiesAreSizedWhenFirstAskedFor) {
    Buffer buffer;
    const unsigned int a = buffer.Add(1, std::string(10, 'a'));
    const unsigned int b = buffer.Add(5, std::string(50, 'b'));
    const unsigned int c = buffer.Add(9, std::string(90, 'c'));
    std::vector<SnfQueueItems::Loaded> loaded = {LoadedOf(buffer, c), LoadedOf(buffer, a), LoadedOf(buffer, b),
                                                 SnfQueueItems::Loaded{77, KaPaxStr::String_t("snfd1/none"), 10, -3}};
    SnfQueueItems items;
    items.AddRequest(b, 1000, 1, 9, SnfQueueItems::BeingWritten);
    items.AddRequest(80, 7, 2, 0, SnfQueueItems::BeingWritten);
    items.AddLoaded(buffer.stores.requests.GetBufferPath(), loaded);
    EXPECT_EQ(items.Size(), 5u);
    // b now carries its record's offset, not the 1 it was first added with.
    EXPECT_EQ(items.GetOffset(b), loaded[2].offset);
    EXPECT_EQ(items.GetOffset(77), 10u);
    for (unsigned int rid : {a, b, c, 77u}) {
        EXPECT_EQ(items.GetState(rid), SnfQueueItems::Idle) << rid;
        // Every loaded entry is Idle, so a start succeeds with no stores at all.
        EXPECT_EQ(items.StartDelivery(rid, nullptr, nullptr), 0) << rid;
    }
    EXPECT_EQ(items.GetState(80), SnfQueueItems::BeingWritten);
    // Sized on first use: a body that grew meanwhile counts with its size then.
    WriteFile(buffer.dir.path + "/" + loaded[0].file.Std(), std::string(95, 'c'));
    // b's 1000 from the earlier AddRequest is gone, and its 50-byte body is measured instead.
    EXPECT_EQ(items.GetFileSize(b), 50u);
    EXPECT_EQ(items.GetFileSize(77), 0u);  // missing
    // The total measures every unsized body: 10 for a, 50 for b, 95 for c after the rewrite, 0 for
    // 77, plus 7 given for 80, which makes 162.
    EXPECT_EQ(items.GetBufferSize(), 10u + 50u + 95u + 7u);
    EXPECT_EQ(items.GetFileSize(c), 95u);
    // An empty list neither adds nor drops an entry.
    items.AddLoaded(buffer.stores.requests.GetBufferPath(), {});
    EXPECT_EQ(items.Size(), 5u);
}

// Each earlier size is replaced, not added to. a is resized to 3, b is re-added with 4, c is
// canceled and dropped, and only d still counts its file: 3+4+40=47. None of 10, 20 or 30 remains.
TEST(SnfQueueItemsTest, ALoadedEntryCountsOnceWhenItsSizeIsSetReplacedOrDropped) {
    Buffer buffer;
    const unsigned int a = buffer.Add(0, std::string(10, 'a'));
    const unsigned int b = buffer.Add(0, std::string(20, 'b'));
    const unsigned int c = buffer.Add(0, std::string(30, 'c'));
    const unsigned int d = buffer.Add(0, std::string(40, 'd'));
    // Clear empties only the index. The records stay, which is why LoadedOf still finds them.
    buffer.items.Clear();
    buffer.items.AddLoaded(buffer.stores.requests.GetBufferPath(),
                           {LoadedOf(buffer, a), LoadedOf(buffer, b), LoadedOf(buffer, c), LoadedOf(buffer, d)});
    buffer.items.UpdateFileSize(a, 3);
    buffer.items.AddRequest(b, 4, 0, 0, SnfQueueItems::Idle);
    EXPECT_TRUE(buffer.Cancel(c, 0));
    EXPECT_FALSE(buffer.Stored(c));
    EXPECT_EQ(buffer.items.Size(), 3u);
    EXPECT_EQ(buffer.items.GetBufferSize(), 3u + 4u + 40u);
    EXPECT_EQ(buffer.items.GetFileSize(d), 40u);
    // A clear forgets the bodies not sized yet.
    buffer.items.AddLoaded(buffer.stores.requests.GetBufferPath(), {LoadedOf(buffer, d)});
    // d was reloaded and cleared before being sized, so it leaves no count behind: the total is 0,
    // and d answers 0 like an unknown RID.
    buffer.items.Clear();
    EXPECT_EQ(buffer.items.GetBufferSize(), 0u);
    EXPECT_EQ(buffer.items.GetFileSize(d), 0u);
}

// Band 1 takes low (priority 1, 5 bytes) and kept (priority 1, 7 bytes) but not high (priority 5).
// freed is 12 although kept's record stays, because its body is deleted as well. Only high's 3
// bytes remain.
TEST(SnfQueueItemsTest, ARemovalForTheLimitFreesTheSizeOfALoadedBodyItDeletes) {
    Buffer buffer;
    const unsigned int low = buffer.Add(1, "12345");
    const unsigned int high = buffer.Add(5, "123");
    const unsigned int kept = buffer.Add(1, "1234567", true);
    buffer.items.Clear();
    buffer.items.AddLoaded(buffer.stores.requests.GetBufferPath(),
                           {LoadedOf(buffer, low), LoadedOf(buffer, high), LoadedOf(buffer, kept)});
    uint64_t freed = 0;
    EXPECT_TRUE(buffer.Remove(1, nullptr, freed));
    EXPECT_EQ(freed, 5u + 7u);
    EXPECT_FALSE(buffer.Stored(low));
    EXPECT_TRUE(buffer.Stored(kept));
    EXPECT_EQ(buffer.items.Size(), 1u);
    EXPECT_EQ(buffer.items.GetBufferSize(), 3u);
}

// Two entries of 3000000000 sum to 6000000000, which would wrap in 32 bits. Saturate32 clamps that
// to 0xFFFFFFFF and passes 4000000000 unchanged. The limit check also compares in 64 bits.
TEST(SnfQueueItemsTest, SizesAddUpInSixtyFourBitsAndSaturateForThirtyTwoBitAnswers) {
    SnfQueueItems items;
    items.AddRequest(1, 3000000000ull, 0, 0, SnfQueueItems::Idle);
    items.AddRequest(2, 3000000000ull, 0, 0, SnfQueueItems::Idle);
    EXPECT_EQ(items.GetBufferSize(), 6000000000ull);
    EXPECT_EQ(SnfQueueItems::Saturate32(items.GetBufferSize()), 0xFFFFFFFFu);
    EXPECT_EQ(SnfQueueItems::Saturate32(4000000000ull), 4000000000u);
    EXPECT_TRUE(items.SizeLimitReached(5000000000ull, 0));
    EXPECT_FALSE(items.SizeLimitReached(7000000000ull, 0));
}

// The limit is reached when the total plus the extra bytes is at or above it. 30+30+40=100 reaches
// 100 but not 101, and 59+40=99 stays below 100.
TEST(SnfQueueItemsTest, SizeLimitCountsTheAdditionalBytesOnTop) {
    SnfQueueItems items;
    items.AddRequest(1, 30, 0, 0, SnfQueueItems::Idle);
    items.AddRequest(2, 30, 0, 0, SnfQueueItems::Idle);
    EXPECT_TRUE(items.SizeLimitReached(100, 40));
    EXPECT_FALSE(items.SizeLimitReached(101, 40));
    SnfQueueItems one;
    one.AddRequest(1, 59, 0, 0, SnfQueueItems::Idle);
    EXPECT_FALSE(one.SizeLimitReached(100, 40));
}

// StartDelivery answers 0 when a delivery starts or the entry is already in or past delivery, 1
// for a missing RID, and 2 while the entry is being written, open or pending cancel. SetState
// returns the previous state.
TEST(SnfQueueItemsTest, StartDeliveryAnswersByState) {
    SnfQueueItems items;
    items.AddRequest(1, 0, 0, 0, SnfQueueItems::BeingWritten);
    EXPECT_EQ(items.StartDelivery(1, nullptr, nullptr), 2);
    EXPECT_EQ(items.GetState(1), SnfQueueItems::BeingWritten);
    EXPECT_EQ(items.SetState(1, SnfQueueItems::Idle), SnfQueueItems::BeingWritten);
    EXPECT_EQ(items.StartDelivery(1, nullptr, nullptr), 0);
    // Each start counts as one running delivery, so there are now two.
    EXPECT_EQ(items.StartDelivery(1, nullptr, nullptr), 0);
    EXPECT_EQ(items.GetState(1), SnfQueueItems::InDelivery);
    items.DeliveryPartlyDone(1);
    // One of the two has ended, and the other keeps the entry InDelivery.
    EXPECT_EQ(items.GetState(1), SnfQueueItems::InDelivery);
    items.PostponeDelivery(1);
    // When the last running delivery is postponed, the entry goes back to Idle, not Delivered.
    EXPECT_EQ(items.GetState(1), SnfQueueItems::Idle);
    EXPECT_EQ(items.SetState(1, SnfQueueItems::OpenedByApp), SnfQueueItems::Idle);
    EXPECT_EQ(items.StartDelivery(1, nullptr, nullptr), 2);
    EXPECT_EQ(items.GetState(1), SnfQueueItems::OpenedByApp);
    items.CloseByApp(1);
    EXPECT_EQ(items.GetState(1), SnfQueueItems::Idle);
    EXPECT_EQ(items.StartDelivery(1, nullptr, nullptr), 0);
    items.DeliveryPartlyDone(1);
    // When the last running delivery ends through DeliveryPartlyDone, the entry is marked
    // Delivered.
    EXPECT_EQ(items.GetState(1), SnfQueueItems::Delivered);
    EXPECT_EQ(items.StartDelivery(1, nullptr, nullptr), 0);
}

// Late calls for a canceled RID must not recreate its entry: the size stays 0 and a start answers
// 1.
TEST(SnfQueueItemsTest, PostponeOrDoneOfADroppedRidAddsNoEntry) {
    Buffer b;
    const unsigned int rid = b.Add();
    ASSERT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
    b.items.PostponeDelivery(rid);
    ASSERT_TRUE(b.Cancel(rid, 4000));
    b.items.PostponeDelivery(rid);
    b.items.DeliveryDone(rid);
    EXPECT_EQ(b.items.Size(), 0u);
    EXPECT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 1);
}

// A cancel of an Idle request deletes the record even with keep set. Keep comes into play in
// removals for the limit.
TEST(SnfQueueItemsTest, CancelOfAnIdleRequestDeletesItWhateverItsKeepStatus) {
    Buffer b;
    const unsigned int rid = b.Add(0, "body", true);
    EXPECT_TRUE(b.Cancel(rid, 4000));
    EXPECT_FALSE(b.Stored(rid));
    EXPECT_EQ(b.items.Size(), 0u);
    EXPECT_EQ(b.items.GetBufferSize(), 0u);
}

// The delivery never ends, so the cancel waits its full 300 ms and then answers false.
TEST(SnfQueueItemsTest, CancelOfADeliveryThatDoesNotEndAnswersFalseAndLeavesItInDelivery) {
    Buffer b;
    const unsigned int rid = b.Add();
    ASSERT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
    const auto start = Clock::now();
    EXPECT_FALSE(b.Cancel(rid, 300));
    EXPECT_GE(MsSince(start), 290);
    // The state is restored to InDelivery, not left CancelPending, so the delivery is not blocked
    // afterwards.
    EXPECT_EQ(b.items.GetState(rid), SnfQueueItems::InDelivery);
    EXPECT_TRUE(b.Stored(rid));
    // The delivery goes on undisturbed and may start again.
    EXPECT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
}

// The cancel runs on another thread, and the loop below waits until the cancel has marked the
// entry CancelPending.
TEST(SnfQueueItemsTest, CancelReturnsSoonAfterTheDeliveryEnds) {
    Buffer b;
    const unsigned int rid = b.Add();
    ASSERT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
    auto cancel = std::async(std::launch::async, [&] { return b.Cancel(rid, LongCancelMs); });
    // The cancel waits: no new delivery starts meanwhile.
    while (b.items.GetState(rid) != SnfQueueItems::CancelPending) std::this_thread::yield();
    EXPECT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 2);
    const auto ended = Clock::now();
    // Ending the only running delivery must wake the cancel, which then deletes the record well
    // within WokenWithinMs of its 60 s.
    b.items.DeliveryPartlyDone(rid);
    EXPECT_TRUE(cancel.get());
    EXPECT_LT(MsSince(ended), WokenWithinMs);
    EXPECT_FALSE(b.Stored(rid));
}

// There are two starts for two targets. One ends through PartlyDone and DeliveryDone, but
// DeliveryDone does not end the second start, which still holds the request: the cancel fails, and
// the removal is still waiting at 200 ms. Ending the second start lets the removal delete the
// 4-byte body.
TEST(SnfQueueItemsTest, RequestDeliveredToTwoHostsWaitsForBothDeliveries) {
    Buffer b;
    const unsigned int rid = b.Add(0, "body", false, {"http://a.example/", "http://b.example/"});
    ASSERT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
    ASSERT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
    b.items.DeliveryPartlyDone(rid);
    b.items.DeliveryDone(rid);
    EXPECT_FALSE(b.Cancel(rid, 200));
    EXPECT_TRUE(b.Stored(rid));
    uint64_t freed = 0;
    auto removal = std::async(std::launch::async, [&] { return b.Remove(0, nullptr, freed); });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(b.Stored(rid));
    b.items.DeliveryPartlyDone(rid);
    EXPECT_TRUE(removal.get());
    EXPECT_EQ(freed, 4u);
    EXPECT_FALSE(b.Stored(rid));
}

// A removal whose time is up leaves a request still in delivery as it is and goes on with the next.
TEST(SnfQueueItemsTest, RemovalLeavesARequestStillInDeliveryWhenItsTimeIsUp) {
    // busy and idle both have priority 0. The removal gets 300 ms to wait for busy.
    Buffer b;
    const unsigned int busy = b.Add(0, "busy body");
    const unsigned int idle = b.Add(0, "idle");
    ASSERT_EQ(b.items.StartDelivery(busy, nullptr, nullptr), 0);
    uint64_t freed = 0;
    auto removal = std::async(std::launch::async, [&] { return b.Remove(0, nullptr, freed, 300); });
    const bool ended = removal.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The delivery is ended before the ASSERT, because leaving the test destroys the std::async
    // future, which blocks until the removal returns.
    b.items.DeliveryPartlyDone(busy);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(removal.get());
    // Only idle's 4 bytes are freed, and busy is left stored.
    EXPECT_EQ(freed, 4u);
    EXPECT_TRUE(b.Stored(busy));
    EXPECT_FALSE(b.Stored(idle));
}

// The form without a deadline removes what is at or below the boundary and waits for a running
// delivery at most the store's limit wait from the call, then leaves that request as it is.
TEST(SnfQueueItemsTest, RemovalWithoutADeadlineWaitsTheLimitWaitForARunningDelivery) {
    // With boundary 1, busy (priority 0) waits on its delivery, high (priority 3) lies above the
    // boundary, and idle (priority 1, 5 bytes) is removed.
    Buffer b;
    const unsigned int busy = b.Add(0, "busy body");
    const unsigned int high = b.Add(3, "high");
    const unsigned int idle = b.Add(1, "idle!");
    ASSERT_EQ(b.items.StartDelivery(busy, nullptr, nullptr), 0);
    uint64_t freed = 0;
    const auto start = Clock::now();
    auto removal = std::async(std::launch::async, [&] {
        return b.items.RemoveRequests(1, &b.stores.targets, &b.stores.requests, nullptr, freed);
    });
    // The removal is given the store's limit wait plus 6 s of margin to finish before the test
    // gives up.
    const bool ended = removal.wait_for(std::chrono::milliseconds(KaNuvSnf::SnfStore::LimitRemovalWaitMs + 6000)) ==
                       std::future_status::ready;
    b.items.DeliveryPartlyDone(busy);
    ASSERT_TRUE(ended);
    EXPECT_GE(MsSince(start), KaNuvSnf::SnfStore::LimitRemovalWaitMs - 50);
    EXPECT_TRUE(removal.get());
    EXPECT_EQ(freed, 5u);
    EXPECT_TRUE(b.Stored(busy));
    EXPECT_TRUE(b.Stored(high));
    EXPECT_FALSE(b.Stored(idle));
}

// SetState reports InDelivery as the state before the open. The delivery ends while the request is
// open, so the close settles it as Delivered, and a later cancel finds nothing to wait for.
TEST(SnfQueueItemsTest, RequestOpenedDuringItsDeliveryAndClosedAfterIsNotLeftInDelivery) {
    Buffer b;
    const unsigned int rid = b.Add();
    ASSERT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
    EXPECT_EQ(b.items.SetState(rid, SnfQueueItems::OpenedByApp), SnfQueueItems::InDelivery);
    b.items.DeliveryPartlyDone(rid);
    b.items.CloseByApp(rid);
    EXPECT_EQ(b.items.GetState(rid), SnfQueueItems::Delivered);
    const auto start = Clock::now();
    EXPECT_TRUE(b.Cancel(rid, LongCancelMs));
    EXPECT_LT(MsSince(start), WokenWithinMs);
}

// A cancel of an open request marks it CancelPendingOpened, and the close wakes it.
TEST(SnfQueueItemsTest, CancelOfAnOpenRequestWaitsForTheCloseOrTheTimeOut) {
    Buffer b;
    const unsigned int rid = b.Add();
    b.items.SetState(rid, SnfQueueItems::OpenedByApp);
    auto cancel = std::async(std::launch::async, [&] { return b.Cancel(rid, LongCancelMs); });
    while (b.items.GetState(rid) != SnfQueueItems::CancelPendingOpened) std::this_thread::yield();
    const auto closed = Clock::now();
    b.items.CloseByApp(rid);
    EXPECT_TRUE(cancel.get());
    EXPECT_LT(MsSince(closed), WokenWithinMs);
    EXPECT_FALSE(b.Stored(rid));

    const unsigned int other = b.Add();
    b.items.SetState(other, SnfQueueItems::OpenedByApp);
    const auto start = Clock::now();
    // Never closed: the cancel waits its full 200 ms, yet still answers true and deletes the
    // request, unlike a cancel against a running delivery.
    EXPECT_TRUE(b.Cancel(other, 200));
    EXPECT_GE(MsSince(start), 190);
    EXPECT_FALSE(b.Stored(other));
    // Closing a RID already gone changes nothing.
    b.items.CloseByApp(other);
}

namespace {

// Slot 1 recorder that asks the index and the request store while it runs, as a handler calling
// the client's counts and views would.
class LimitHandler : public INotify {
public:
    // For each notification the handler records the RID, the current target's status, the index
    // size, the store view's target count and a start attempt. The handler's calls into the index
    // return, which shows it is called without the index lock held.
    explicit LimitHandler(Buffer& b) : b_(b) {}
    void RequestProcessingFinished(unsigned int rid, RequestStatus& status) override {
        rids.push_back(rid);
        states.push_back(static_cast<int>(status.GetCurrent()->status));
        sizeSeen = b_.items.Size();
        int timedOut = 0;
        // timedOut is an out-parameter that the handler does not read.
        viewSize = static_cast<int>(b_.stores.requests.GetRequestStatus(rid, timedOut).GetTargetCount());
        startAnswer = b_.items.StartDelivery(rid, nullptr, nullptr);
        if (throwIt) throw std::runtime_error("handler failed");
    }
    std::vector<unsigned int> rids;
    std::vector<int> states;
    unsigned int sizeSeen = 0;
    int viewSize = 0;
    int startAnswer = -1;
    bool throwIt = false;

private:
    Buffer& b_;
};

}  // namespace

// Boundary -4 matches nothing, so the call answers false with freed 0. Boundary 1 takes low1
// (priority 1, 1 byte) and low2 (priority -3, 2 bytes), so freed is 3, and high and mid remain
// with 5+3=8 bytes. The notifications come in RID order even though low2 has the lower priority.
TEST(SnfQueueItemsTest, RemovalWalksInRidOrderAtOrBelowTheBoundaryAndTellsEachOnceOutsideTheLock) {
    Buffer b;
    const unsigned int high = b.Add(5, "hhhhh");
    const unsigned int low1 = b.Add(1, "a");
    const unsigned int low2 = b.Add(-3, "bb");
    const unsigned int mid = b.Add(2, "ccc");
    LimitHandler handler(b);
    uint64_t freed = 0;
    EXPECT_FALSE(b.Remove(-4, &handler, freed));
    EXPECT_EQ(freed, 0u);
    const auto start = Clock::now();
    EXPECT_TRUE(b.Remove(1, &handler, freed));
    // Nothing is in delivery: the removal does not wait out its 20 s.
    EXPECT_LT(MsSince(start), WokenWithinMs);
    EXPECT_EQ(freed, 3u);
    EXPECT_EQ(handler.rids, (std::vector<unsigned int>{low1, low2}));
    // Both pending targets got status 6, the value a removal gives pending targets.
    EXPECT_EQ(handler.states, (std::vector<int>{6, 6}));
    // The last notification, for low2, saw three entries in the index.
    EXPECT_EQ(handler.sizeSeen, 3u);
    // During the notification the request store still served the status view with its one target.
    EXPECT_EQ(handler.viewSize, 1);
    // A request being removed starts no delivery: its orders report it gone.
    EXPECT_EQ(handler.startAnswer, 1);
    EXPECT_FALSE(b.Stored(low1));
    EXPECT_FALSE(b.Stored(low2));
    EXPECT_TRUE(b.Stored(high));
    EXPECT_TRUE(b.Stored(mid));
    EXPECT_EQ(b.items.Size(), 2u);
    EXPECT_EQ(b.items.GetBufferSize(), 8u);
    // The accumulator is the caller's: a call that frees nothing still answers from it.
    EXPECT_TRUE(b.Remove(1, &handler, freed));
    EXPECT_EQ(handler.rids.size(), 2u);
}

// The first target is marked SNF_DELIVERED and keeps 0, while the pending one gets 6. The body
// file is deleted, the record stays, the entry leaves the index, and the plain request is removed
// entirely.
TEST(SnfQueueItemsTest, KeptRequestStaysWithStateSixOnItsPendingTargetsOnly) {
    Buffer b;
    const unsigned int rid = b.Add(0, "body", true, {"http://a.example/", "http://b.example/"});
    const unsigned int plain = b.Add(0, "body", false);
    SnfRequestStore::RequestData d;
    ASSERT_TRUE(b.stores.requests.GetRequestData(rid, d));
    bool done = false;
    b.stores.requests.UpdateStatus(rid, d.targets[0].uid, SnfStatus(SnfStatus::SNF_DELIVERED), done);
    uint64_t freed = 0;
    EXPECT_TRUE(b.Remove(0, nullptr, freed));
    ASSERT_TRUE(b.stores.requests.GetRequestData(rid, d));
    EXPECT_EQ(static_cast<int>(d.targets[0].status), 0);
    EXPECT_EQ(static_cast<int>(d.targets[1].status), 6);
    EXPECT_FALSE(std::filesystem::exists(b.dir.path + "/" + d.file.Std()));
    EXPECT_EQ(Rids(b.stores.requests), (std::vector<unsigned int>{rid}));
    EXPECT_FALSE(b.Stored(plain));
    EXPECT_EQ(b.items.Size(), 0u);
    // After a restart the kept request is still there with its states.
    Stores again(b.dir.path);
    ASSERT_TRUE(again.requests.GetRequestData(rid, d));
    EXPECT_EQ(static_cast<int>(d.targets[0].status), 0);
    EXPECT_EQ(static_cast<int>(d.targets[1].status), 6);
}

// The single target is already delivered, so the removal skips the request. There is no
// notification, the record stays, and the call answers false because nothing was freed.
TEST(SnfQueueItemsTest, RemovalLeavesARequestWhoseTargetsAreAllDoneToItsFinisher) {
    Buffer b;
    const unsigned int rid = b.Add();
    SnfRequestStore::RequestData d;
    ASSERT_TRUE(b.stores.requests.GetRequestData(rid, d));
    bool done = false;
    b.stores.requests.UpdateStatus(rid, d.targets[0].uid, SnfStatus(SnfStatus::SNF_DELIVERED), done);
    LimitHandler handler(b);
    uint64_t freed = 0;
    EXPECT_FALSE(b.Remove(0, &handler, freed));
    EXPECT_TRUE(handler.rids.empty());
    EXPECT_TRUE(b.Stored(rid));
}

// The handler throws on the first request. That request has already been removed and its 2 bytes
// counted, but the walk stops, so next stays stored and can still start.
TEST(SnfQueueItemsTest, HandlerExceptionPassesOnAfterTheRequestWasRemoved) {
    Buffer b;
    const unsigned int rid = b.Add(0, "xy");
    const unsigned int next = b.Add(0, "z");
    LimitHandler handler(b);
    handler.throwIt = true;
    uint64_t freed = 0;
    EXPECT_THROW(b.Remove(0, &handler, freed), std::runtime_error);
    EXPECT_EQ(freed, 2u);
    EXPECT_FALSE(b.Stored(rid));
    EXPECT_TRUE(b.Stored(next));
    EXPECT_EQ(b.items.Size(), 1u);
    EXPECT_EQ(b.items.StartDelivery(next, nullptr, nullptr), 0);
}

// The removal is held inside the handler. A cancel of the same request must wait for it (still
// running at 100 ms), and it answers true once the removal has deleted the record.
TEST(SnfQueueItemsTest, CancelDuringARemovalNotificationWaitsForItAndAnswersTrue) {
    Buffer b;
    const unsigned int rid = b.Add();
    std::promise<void> entered;
    std::promise<void> release;
    struct Blocking : INotify {
        std::promise<void>* entered;
        std::shared_future<void> release;
        void RequestProcessingFinished(unsigned int, RequestStatus&) override {
            entered->set_value();
            release.wait();
        }
    } handler;
    handler.entered = &entered;
    handler.release = release.get_future().share();
    uint64_t freed = 0;
    auto removal = std::async(std::launch::async, [&] { return b.Remove(0, &handler, freed); });
    entered.get_future().wait();
    auto cancel = std::async(std::launch::async, [&] { return b.Cancel(rid, 4000); });
    EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(removal.get());
    EXPECT_TRUE(cancel.get());
    EXPECT_FALSE(b.Stored(rid));
}

// A cancel waiting on a running delivery is woken by Clear and answers true.
TEST(SnfQueueItemsTest, ClearDropsEveryEntryAndWakesWaiters) {
    Buffer b;
    const unsigned int rid = b.Add();
    ASSERT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
    auto cancel = std::async(std::launch::async, [&] { return b.Cancel(rid, 4000); });
    while (b.items.GetState(rid) != SnfQueueItems::CancelPending) std::this_thread::yield();
    b.items.Clear();
    EXPECT_TRUE(cancel.get());
    EXPECT_EQ(b.items.Size(), 0u);
    EXPECT_EQ(b.items.GetBufferSize(), 0u);
    // A new request under the same RID is a new entry: the old delivery's end does not count.
    b.items.AddRequest(rid, 1, 0, 0, SnfQueueItems::Idle);
    b.items.DeliveryPartlyDone(rid);
    EXPECT_EQ(b.items.StartDelivery(rid, nullptr, nullptr), 0);
}
