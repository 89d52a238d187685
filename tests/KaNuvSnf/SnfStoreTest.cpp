// The store facade: buffering, the limit check, reading back, finishing and notifying, cancels,
// retargets, clear, and refilling the delivery queues after a restart.
#include "KaNuvSnf/SnfStore.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/BufferLimitReachedException.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "support/Waiting.h"
#include "KaPaxIo/IOException_t.h"

namespace {

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfQueueItems;
using KaNuvSnf::SnfStatus;
using KaNuvSnf::SnfStore;
using Clock = std::chrono::steady_clock;

// Milliseconds since start on the steady clock, truncated toward zero. The timing checks compare
// it with the store's wait constants, and a steady clock is not moved by wall-clock changes.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each test gets a fresh buffer directory, a recorder for delivery orders, a recorder for notices
// and a store opened on that directory. The store is held by pointer so that a test can close it
// and open another on the same files.
class SnfStoreTest : public testing::Test {
protected:
    // The old store is destroyed before the new one is built, so two stores never hold the same
    // directory at once. The limit and boundary texts go to StoreConfig as they are given.
    void Open(const char* limit = nullptr, const char* boundary = nullptr) {
        store_.reset();
        store_ = std::make_unique<SnfStore>(StoreConfig(dir_.path, limit, boundary));
        // The order sink has to be set again on each new store. AddRequest and FillQueues hand
        // their orders to it.
        store_->SetDeliveryOrders(&orders_);
    }
    void SetUp() override { Open(); }
    // Closes the store while the directory and recorders it points at still exist.
    void TearDown() override { store_.reset(); }
    // Restarts on the same directory, as a new process would: the stores read both files again.
    void Restart(const char* limit = nullptr, const char* boundary = nullptr) {
        // Open also resets the store. Clearing the recorded orders after the reopen means later
        // checks see only the orders given from then on, as FillQueues gives them.
        store_.reset();
        Open(limit, boundary);
        orders_.Reset();
    }
    // Answers true only when the request store still has a record for rid and its body file is on
    // the disk. A missing record gives false without looking at the file system.
    bool BodyExists(unsigned int rid) {
        KaNuvSnf::SnfRequestStore::RequestData d;
        KaPaxStr::String_t full, relative;
        if (!store_->GetRequestStore()->GetBufferedRequest(rid, d, full, relative)) return false;
        return std::filesystem::exists(full.Std());
    }

    // Declared first, so it is destroyed last, after the store that writes into it.
    BufferDir dir_;
    // Records every delivery order the store hands out, in the order they came.
    RecordingOrders orders_;
    // Records each notice with its slot, rid, states, body and target. Tests can also set
    // callbacks on it, or make it throw.
    RecordingNotify notify_;
    std::unique_ptr<SnfStore> store_;
};

// Priority 300 is stored in 8 bits: 300 - 256 = 44. The expiry is the create time plus the
// 60-second timeout. StartDelivery answers 2 while the request is still being written and 0 once
// it has started.
TEST_F(SnfStoreTest, AddRequestEntersTargetsRecordIndexAndOneOrderPerTarget) {
    PlainRequest r;
    r.targets = {{"http://a.example/x", "idA"}, {"http://b.example/y", ""}};
    r.priority = 300;
    r.timeout = 60;
    r.bytes = 11;
    KaPaxStr::String_t full, relative;
    KaNuvSnf::SnfOutputRequest::Options options;
    options.SetHttpMethod(KaNuvHttp::HttpMethod("POST"));
    // Taken before the add, so it bounds the create time from below; the times are whole seconds.
    const long long before = std::time(nullptr);
    const unsigned int rid = store_->AddRequest(r, full, relative, options);
    EXPECT_EQ(rid, 1u);
    EXPECT_EQ(full.Std(), store_->GetBufferPath().Std() + relative.Std());
    const auto orders = orders_.Orders();
    ASSERT_EQ(orders.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(orders[i].rid, rid);
        EXPECT_GE(orders[i].createTime, before);
        EXPECT_EQ(orders[i].expiryTime, orders[i].createTime + 60);
        EXPECT_EQ(orders[i].priority, 44) << "the low 8 bits of 300";
        EXPECT_EQ(orders[i].filename.Std(), relative.Std());
        EXPECT_STREQ(orders[i].method.GetName(), "POST");
    }
    EXPECT_EQ(orders[0].targetUid, Uid(*store_, "http://a.example/x"));
    EXPECT_EQ(orders[0].targetId.Std(), "idA");
    EXPECT_EQ(orders[1].targetUid, Uid(*store_, "http://b.example/y"));
    EXPECT_EQ(State(*store_, rid, "http://b.example/y"), SnfStatus::SNF_PENDING);
    EXPECT_EQ(store_->GetFileSize(rid), 11u);
    EXPECT_EQ(store_->GetRequestCount(), 1u);
    EXPECT_EQ(store_->StartDelivery(rid), 2) << "still being written";
    // The write is finished by setting the final size and marking the request valid. Only after
    // this may a delivery start.
    store_->UpdateFileSize(rid, 0);
    store_->SetValidFlag(rid);
    EXPECT_EQ(store_->StartDelivery(rid), 0);

    // A timeout of 0 gives an expiry of 0 on the order, not the create time.
    r.timeout = 0;
    store_->AddRequest(r, full, relative, options);
    EXPECT_EQ(orders_.Orders().back().expiryTime, 0) << "no time-out, no expiry";
}

// The space in the second host makes the whole add throw. Nothing of the request stays: no index
// entry, no UID even for the valid first target (Uid answers 0), and no order.
TEST_F(SnfStoreTest, TargetThatIsNoUriAddsNothing) {
    PlainRequest r;
    r.targets = {{"http://a.example/", ""}, {"http://bad host/", ""}};
    KaPaxStr::String_t full, relative;
    EXPECT_ANY_THROW(store_->AddRequest(r, full, relative, KaNuvSnf::SnfOutputRequest::Options()));
    EXPECT_TRUE(Keys(*store_).empty());
    EXPECT_EQ(Uid(*store_, "http://a.example/"), 0u);
    EXPECT_TRUE(orders_.Orders().empty());
}

// The 70000 bytes, (i * 7) cast to char, take 70 reads of 1000. They cover every byte value, so
// any bytes changed or lost on the way would show.
TEST_F(SnfStoreTest, BufferedRequestReadsBackExactBytesAndHoldsDeliveryUntilClosed) {
    std::string body;
    for (int i = 0; i < 70000; ++i) body.push_back(static_cast<char>(i * 7));
    const unsigned int rid = Buffer(*store_, {"http://a.example/"}, body, {5, false, 0, -1});
    KaNuvSnf::SnfBufferedRequest request = store_->GetBufferedRequest(rid);
    ASSERT_FALSE(request.IsNull());
    EXPECT_EQ(request.GetRID(), rid);
    EXPECT_EQ(request.GetPriority(), 5);
    EXPECT_LT(request.GetTimeout(), 0) << "no expiry";
    // An open handle holds delivery back with answer 2. Reading to the end does not release it;
    // only Close does, as the check after the loop shows.
    EXPECT_EQ(store_->StartDelivery(rid), 2);
    std::string read;
    char buffer[1000];
    int got;
    while ((got = request.Read(buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(read, body);
    EXPECT_EQ(store_->StartDelivery(rid), 2);
    request.Close();
    EXPECT_EQ(store_->StartDelivery(rid), 0);
    // Ends the delivery started just above, so the next open begins from a request that nobody
    // holds.
    store_->PostponeDelivery(rid);
    // Released without a close, the open ends too.
    { KaNuvSnf::SnfBufferedRequest again = store_->GetBufferedRequest(rid); }
    EXPECT_EQ(store_->StartDelivery(rid), 0);
    store_->PostponeDelivery(rid);
    // A rid that was never issued gives a null handle, not an exception.
    EXPECT_TRUE(store_->GetBufferedRequest(4711).IsNull());
}

// The failed open throws FileNotFoundException_t and leaves no open mark behind, so delivery can
// still start with answer 0.
TEST_F(SnfStoreTest, MissingBodyFailsTheOpenAndLeavesTheRequestDeliverable) {
    const unsigned int rid = Buffer(*store_, {"http://a.example/"});
    KaNuvSnf::SnfRequestStore::RequestData d;
    KaPaxStr::String_t full, relative;
    ASSERT_TRUE(store_->GetRequestStore()->GetBufferedRequest(rid, d, full, relative));
    std::filesystem::remove(full.Std());
    EXPECT_THROW(store_->GetBufferedRequest(rid), KaPaxIo::FileNotFoundException_t);
    EXPECT_EQ(store_->StartDelivery(rid), 0);
}

// The limit examples, in bytes times 1000: limit 1,000,000, about 900,000 buffered, a new request of
// 200,000 bytes. A request below the boundary is refused at once, so the removal order shows at
// priority 3 with boundary 3; at boundary 5 priority 3 is refused like priority 2.
struct LimitCase {
    // Printed by PrintTo and used as the suffix of the test's name.
    const char* name;
    std::vector<int> buffered;  // priorities of three requests of 300,000 bytes
    int priority;               // of the new request
    // Boundary text given to Restart. Null passes none, which gives the default case that refuses
    // at every priority.
    const char* boundary;
    std::vector<int> removed;  // indexes into `buffered`; empty and refused: message 169
    // Whether CheckBufferLimitSize throws BufferLimitReachedException.
    bool refused;
};

// gtest calls this to show a parameter in its messages, so a failure prints the case name instead
// of the struct's raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SnfStoreLimitTest : public SnfStoreTest, public testing::WithParamInterface<LimitCase> {};

// Worked case: 3 × 300,000 = 900,000 are buffered and 200,000 more would make 1,100,000, over the
// limit of 1,000,000. Removing any one request of 300,000 makes room. A band is removed whole: in
// the negative-and-zero case both first-band requests go, although one alone would have made room.
TEST_P(SnfStoreLimitTest, MakesRoomBandByBandOrRefuses) {
    const LimitCase& c = GetParam();
    Restart("1000000", c.boundary);
    store_->SetNotificationHandler(&notify_);
    std::vector<unsigned int> rids;
    for (int p : c.buffered) rids.push_back(Buffer(*store_, {"http://a.example/"}, "b", {p, false, 0, 300000}));
    // The real size also counts the records in the data files. The bound keeps it under 910,000,
    // so even then one removal of 300,000 leaves room: 610,000 + 200,000 < 1,000,000.
    ASSERT_LT(store_->GetCurrentBufferSize(), 1000000u - 90000u);
    bool refused = false;
    try {
        store_->CheckBufferLimitSize(c.priority, 200000);
    } catch (const KaNuvSnf::BufferLimitReachedException& e) {
        refused = true;
        // Number 169 with this default text marks the limit's refusal. The one-byte test checks
        // the same number.
        EXPECT_EQ(e.GetMessageList()[0].GetNumber(), 169);
        EXPECT_STREQ(e.GetMessageList()[0].GetDefaultText().c_str(),
                     "SnfStore::CheckBufferLimitSize(): Maximum buffer size reached");
    }
    EXPECT_EQ(refused, c.refused);
    std::vector<unsigned int> gone;
    for (int i : c.removed) gone.push_back(rids[static_cast<size_t>(i)]);
    std::vector<unsigned int> stay;
    for (unsigned int r : rids)
        if (std::find(gone.begin(), gone.end(), r) == gone.end()) stay.push_back(r);
    // Keys lists rids in ascending order, and stay keeps the buffering order, so the two match
    // only when exactly the expected requests are left.
    EXPECT_EQ(Keys(*store_), stay);
    std::vector<unsigned int> told;
    for (const Notice& n : notify_.Notices()) {
        // Each buffered request has one target, so each removal notice is slot 1 with the single
        // state SNF_REMOVED_BY_LIMIT.
        EXPECT_EQ(n.slot, 1);
        EXPECT_EQ(n.states, std::vector<int>{SnfStatus::SNF_REMOVED_BY_LIMIT});
        told.push_back(n.rid);
    }
    // Notices follow rid order, not priority order. In the negative-and-zero case, priority 0 (rid
    // 1) is told before priority -4 (rid 2).
    EXPECT_EQ(told, gone);
}

// Reading the cases: bands are taken from the lowest priority upward and stop at the boundary, so
// with boundary 1 the priority-2 requests stay. A request whose priority is below the boundary is
// refused without removing anything. Requests at or above the new request's priority are never
// removed.
INSTANTIATE_TEST_SUITE_P(
    Examples, SnfStoreLimitTest,
    testing::Values(LimitCase{"Priority1RemovedFirst", {1, 2, 3}, 3, "3", {0}, false},
                    LimitCase{"Priority2WhenBand1FreesNothing", {2, 4, 3}, 3, "3", {0}, false},
                    LimitCase{"EqualAndHigherPrioritiesStay", {3, 4, 5}, 3, "3", {}, true},
                    LimitCase{"HighPriorityBandsUpToTheBoundary", {2, 1, 3}, 9, "5", {1}, false},
                    LimitCase{"Priority3BelowBoundary5RefusedAtOnce", {1, 2, 3}, 3, "5", {}, true},
                    LimitCase{"Priority2BelowBoundary5RefusedAtOnce", {1, 1, 1}, 2, "5", {}, true},
                    LimitCase{"DefaultBoundaryRefusesWhateverThePriority", {1, 1, 1}, 9, nullptr, {}, true},
                    LimitCase{"BandsStopAtTheBoundary", {2, 2, 1}, 3, "1", {2}, false},
                    LimitCase{"NegativeAndZeroPrioritiesInTheFirstBand", {0, -4, 2}, 3, "3", {0, 1}, false}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// 1000 bytes buffered plus 1000 asked for stays far below the limit, so nothing is removed. The
// check still leaves the backup copies of both data files.
TEST_F(SnfStoreTest, RequestThatFitsRemovesNothingAndRewritesBothFiles) {
    Restart("1000000", "5");
    const unsigned int rid = Buffer(*store_, {"http://a.example/"}, "b", {1, false, 0, 1000});
    store_->GetRequestStore();
    store_->CheckBufferLimitSize(9, 1000);
    EXPECT_EQ(Keys(*store_), std::vector<unsigned int>{rid});
    EXPECT_TRUE(std::filesystem::exists(store_->GetBufferPath().Std() + "requests.dat~"));
    EXPECT_TRUE(std::filesystem::exists(store_->GetBufferPath().Std() + "targets.dat~"));
}

// Slot 1 once per removed request with state 6, called where the handler may ask the store again;
// a kept request stays with state 6 (a delivered target keeps 0), an unkept one is gone.
TEST_F(SnfStoreTest, RemovalByLimitNotifiesOnceAndHandlerMayCallBack) {
    // Three 300,000-byte requests make 900,000; adding 400,000 needs at least 300,000 freed. Band
    // 1 holds kept and plain and goes whole. High, at priority 4, is above boundary 3 and stays.
    // Kept has its keep flag set, so its record stays but its body does not.
    Restart("1000000", "3");
    const unsigned int kept = Buffer(*store_, {"http://a.example/", "http://b.example/"}, "k", {1, true, 0, 300000});
    const unsigned int plain = Buffer(*store_, {"http://a.example/"}, "p", {1, false, 0, 300000});
    const unsigned int high = Buffer(*store_, {"http://a.example/"}, "h", {4, false, 0, 300000});
    ASSERT_EQ(store_->StartDelivery(kept), 0);
    // Reporting b as delivered ends the delivery started above, so the limit check does not wait
    // for it.
    store_->DeliveryPartlyDone(kept, Uid(*store_, "http://b.example/"), SnfStatus::SNF_DELIVERED);
    std::vector<int> counts;
    std::vector<int> summaries;
    // The handler calls back into the store while it is being notified. If the store held its lock
    // across the notice, these calls would block the check.
    notify_.onFinished = [&](unsigned int rid, KaNuvSnf::RequestStatus&) {
        counts.push_back(static_cast<int>(store_->GetRequestCount()));
        summaries.push_back(store_->GetRequestSnfStatus(rid));
    };
    store_->SetNotificationHandler(&notify_);
    // Run on another thread so that a handler that blocks fails at the 20-second wait instead of
    // hanging the test.
    auto check = std::async(std::launch::async, [&] { store_->CheckBufferLimitSize(3, 400000); });
    ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the handler's call hung";
    check.get();
    const auto notices = notify_.Notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].rid, kept);
    EXPECT_EQ(notices[0].states, (std::vector<int>{SnfStatus::SNF_REMOVED_BY_LIMIT, SnfStatus::SNF_DELIVERED}));
    EXPECT_EQ(notices[1].rid, plain);
    EXPECT_EQ(notices[1].states, std::vector<int>{SnfStatus::SNF_REMOVED_BY_LIMIT});
    // Inside the handler, each removed request's summary already reads SNF_FAILED.
    EXPECT_EQ(summaries, (std::vector<int>{SnfStatus::SNF_FAILED, SnfStatus::SNF_FAILED}));
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(Keys(*store_), (std::vector<unsigned int>{kept, high}));
    EXPECT_EQ(State(*store_, kept, "http://a.example/"), SnfStatus::SNF_REMOVED_BY_LIMIT);
    EXPECT_EQ(State(*store_, kept, "http://b.example/"), SnfStatus::SNF_DELIVERED);
    EXPECT_FALSE(BodyExists(kept));
    // The kept record with its states survives a reopen. FillQueues orders only high, since kept
    // has no pending target left.
    Restart();
    EXPECT_EQ(Keys(*store_), (std::vector<unsigned int>{kept, high}));
    EXPECT_EQ(State(*store_, kept, "http://b.example/"), SnfStatus::SNF_DELIVERED);
    store_->FillQueues(&orders_);
    ASSERT_EQ(orders_.Orders().size(), 1u);
    EXPECT_EQ(orders_.Orders()[0].rid, high);
    // The kept record goes when the application cancels it.
    EXPECT_TRUE(store_->Cancel(kept));
    EXPECT_EQ(Keys(*store_), std::vector<unsigned int>{high});
}

// Adds, explicit checks, cancels and restarts under a limit that the data files' bytes decide:
// what each step kept, removed or refused, and the buffer size after it, as the limit check gave
// them when it rewrote both data files at every check. A check that rewrites only when something
// changed must count the same sizes and so decide the same. Right after a restart the size counts
// the backup copies found on the disk, older generations now: the first check rewrites both files
// (the read may have passed over records), and from there the sizes agree again.
TEST_F(SnfStoreTest, LimitDecisionsAndSizesAreThoseOfARewriteAtEveryCheck) {
    // Three URIs of different lengths, so the sizes in the trace depend on which target each add
    // picked.
    const char* const uris[] = {"http://a.example/x", "http://b.example/yy", "http://c.example/zzz"};
    Restart("3000", "4");
    store_->SetNotificationHandler(&notify_);
    // The fixed seed makes the 80 steps, and so the expected trace, the same on every run.
    std::mt19937 random(20261216);
    std::string trace;
    int refusals = 0;
    for (int step = 0; step < 80; ++step) {
        // op, priority and bytes are drawn on every step, even when a step does not use them.
        // Changing the order or number of draws shifts every later step and so the whole expected
        // trace.
        const unsigned int op = random() % 10;
        // Values 0 to 5 give priorities both below and at or above boundary 4.
        const int priority = static_cast<int>(random() % 6);
        const int bytes = static_cast<int>(random() % 400);
        try {
            // op 0 to 5 adds, and op 5 adds a second target, which may be the same URI twice. op 6
            // to 7 checks, op 8 cancels and op 9 restarts.
            if (op < 6) {
                std::vector<std::string> targets{uris[random() % 3]};
                if (op == 5) targets.push_back(uris[random() % 3]);
                // A refused add throws inside Buffer before its token is appended, so the trace
                // shows only "r" for it.
                trace += "a" + std::to_string(Buffer(*store_, targets, std::string(static_cast<size_t>(bytes), 'x'),
                                                     {priority, false, 0, -1}));
            } else if (op < 8) {
                store_->CheckBufferLimitSize(priority, static_cast<uint64_t>(bytes));
                trace += "k";
            } else if (op == 8) {
                const std::vector<unsigned int> keys = Keys(*store_);
                // With the index empty the cancel is asked for rid 0. The "!" below marks a cancel
                // that answered false.
                const unsigned int rid = keys.empty() ? 0 : keys[random() % keys.size()];
                trace += "c" + std::to_string(rid) + (store_->Cancel(rid) ? "" : "!");
            } else {
                Restart("3000", "4");
                store_->SetNotificationHandler(&notify_);
                store_->FillQueues(&orders_);
                // What the size counts next is what is on the disk: the backup copies a rewrite left.
                trace += "s ";
                // Skips the size token: a restart is written as "s " alone.
                continue;
            }
        } catch (const KaNuvSnf::BufferLimitReachedException&) {
            trace += "r";
            ++refusals;
        }
        // The size is recorded after every step except a restart, refusals included, so a change
        // in how the size is counted shows up at once.
        trace += "=" + std::to_string(store_->GetCurrentBufferSize()) + " ";
    }
    std::string removed;
    // Rids in the order they were notified, which is the order of removal by limit.
    for (const Notice& n : notify_.Notices()) removed += std::to_string(n.rid) + " ";
    std::string kept;
    for (unsigned int rid : Keys(*store_)) kept += std::to_string(rid) + " ";
    // These bounds make sure the fixed trace really reaches refusals and removals, and does not
    // merely match a trace that never hits the limit.
    EXPECT_GT(refusals, 3) << "the workload reaches the limit";
    EXPECT_FALSE(removed.empty()) << "the workload removes requests to make room";
    // Tokens: a<rid> is an add, k a check, c<rid> a cancel, r a refusal, s a restart, and =n the
    // buffer size after the step. For example, "a11=3053 r=3104" is an add that went over 3000,
    // followed by a refused add.
    EXPECT_EQ(trace,
              "a1=257 a2=553 a3=675 c2=520 a4=719 a5=980 k=1031 a6=1239 a7=1758 a8=2075 "
              "a9=2380 a10=2852 s a11=3053 r=3104 k=2501 k=2348 a12=2563 k=2614 a13=3008 "
              "c5=2798 a14=2996 r=2996 s k=2387 a15=2703 a16=3153 r=3205 s r=3205 "
              "a17=3131 a18=2667 s a19=2783 s a20=3044 r=3096 r=3096 k=1827 a21=1831 "
              "a22=1954 a23=2065 a24=2309 a25=2600 a26=3066 r=3118 k=2441 a27=2493 k=2581 "
              "a28=2734 a29=2992 a30=3015 a31=3151 r=3151 r=2736 k=2632 a32=2957 a33=3107 "
              "r=3159 c33=3113 r=3009 c25=2830 a34=3005 a35=2864 a36=2978 c8=2798 a37=2959 "
              "s s r=2960 c28=2859 a38=3175 r=3175 r=3175 r=3175 r=3175 s "
              "r=3175 a39=3235 r=3183 ");
    EXPECT_EQ(removed, "4 9 11 12 13 16 14 15 20 1 3 6 7 19 22 24 26 29 27 21 23 32 34 36 37 ");
    EXPECT_EQ(kept, "10 17 18 30 31 35 38 39 ");
}

// With a limit of 1 every add is refused: 0 bytes, any priority, even 255, which is above boundary
// 5. No target is entered, so no UID or order appears.
TEST_F(SnfStoreTest, LimitOfOneByteRefusesEveryRequest) {
    Restart("1", "5");
    for (int priority : {0, 1, 9, 255}) {
        PlainRequest r;
        r.targets = {{"http://a.example/", ""}};
        r.priority = priority;
        for (uint64_t bytes : {uint64_t{0}, uint64_t{1}, uint64_t{100000}}) {
            r.bytes = bytes;
            KaPaxStr::String_t full, relative;
            try {
                store_->AddRequest(r, full, relative, KaNuvSnf::SnfOutputRequest::Options());
                ADD_FAILURE() << "added with priority " << priority << " and " << bytes << " bytes";
            } catch (const KaNuvSnf::BufferLimitReachedException& e) {
                EXPECT_EQ(e.GetMessageList()[0].GetNumber(), 169);
            }
        }
    }
    EXPECT_TRUE(Keys(*store_).empty());
    EXPECT_TRUE(orders_.Orders().empty());
    EXPECT_EQ(Uid(*store_, "http://a.example/"), 0u) << "no target entered";
}

// The cancel blocks while the delivery runs. WaitFor sees the CancelPending state, which shows the
// cancel has reached its wait before the delivery ends.
TEST_F(SnfStoreTest, CancelInDeliveryAnswersTrueSoonAfterTheDeliveryEnds) {
    const unsigned int rid = Buffer(*store_, {"http://a.example/"});
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    auto cancel = std::async(std::launch::async, [&] { return store_->Cancel(rid); });
    ASSERT_TRUE(WaitFor([&] { return store_->GetQueueItems().GetState(rid) == SnfQueueItems::CancelPending; }));
    // Taken just before the delivery ends, so the time measured is only how long the cancel takes
    // to wake.
    const Clock::time_point ended = Clock::now();
    store_->PostponeDelivery(rid);
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Woken by the delivery's end: a cancel that missed it would return only at its time-out.
    EXPECT_LT(MsSince(ended), SnfStore::CancelWaitMs / 2);
    EXPECT_TRUE(cancel.get());
    EXPECT_TRUE(Keys(*store_).empty());
    EXPECT_EQ(store_->GetRequestCount(), 0u);
}

// Nothing ends the delivery, so the cancel waits its full CancelWaitMs and answers false.
TEST_F(SnfStoreTest, CancelInDeliveryAnswersFalseAfterFourSeconds) {
    const unsigned int rid = Buffer(*store_, {"http://a.example/"});
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(store_->Cancel(rid));
    // 50 ms of slack allows for clock granularity.
    EXPECT_GE(MsSince(start), SnfStore::CancelWaitMs - 50);
    EXPECT_EQ(Keys(*store_), std::vector<unsigned int>{rid});
    EXPECT_TRUE(BodyExists(rid));
    // The request and body left by the failed cancel are finished normally by the delivery's own
    // report.
    store_->DeliveryPartlyDone(rid, Uid(*store_, "http://a.example/"), SnfStatus::SNF_DELIVERED);
    EXPECT_TRUE(Keys(*store_).empty());
}

// A send held by the buffer limit while a target holds the delivery of the request that would make
// room waits at most LimitRemovalWaitMs in all, then gets the limit's exception; the request in
// delivery and its body stay, and it may be removed once its delivery has ended.
TEST_F(SnfStoreTest, ALimitCheckWaitsForAHeldDeliveryAtMostItsTimeThenRefuses) {
    // Held is 900,000 bytes; adding 400,000 makes 1,300,000. Only held, at priority 1, could make
    // room, and it is in delivery.
    Restart("1000000", "3");
    const unsigned int held = Buffer(*store_, {"http://a.example/"}, "h", {1, false, 0, 900000});
    ASSERT_EQ(store_->StartDelivery(held), 0);
    const Clock::time_point start = Clock::now();
    auto check = std::async(std::launch::async, [&] {
        try {
            store_->CheckBufferLimitSize(3, 400000);
            return std::string("no exception");
        } catch (const KaNuvSnf::BufferLimitReachedException&) {
            return std::string("refused");
        }
    });
    // Allows the full wait plus 6 seconds before the check is taken as hung.
    const bool ended =
        check.wait_for(std::chrono::milliseconds(SnfStore::LimitRemovalWaitMs + 6000)) == std::future_status::ready;
    // The delivery ends either way, so that a check that still waits returns.
    store_->PostponeDelivery(held);
    ASSERT_TRUE(ended) << "the check still waited for the delivery after " << MsSince(start) << " ms";
    // Allows 50 ms of slack; a refusal earlier than this means the check did not wait.
    EXPECT_GE(MsSince(start), SnfStore::LimitRemovalWaitMs - 50);
    EXPECT_EQ(check.get(), "refused");
    EXPECT_EQ(Keys(*store_), std::vector<unsigned int>{held});
    EXPECT_TRUE(BodyExists(held));
    // With the delivery over, the same check makes room.
    store_->CheckBufferLimitSize(3, 400000);
    EXPECT_TRUE(Keys(*store_).empty());
}

// The same wait ended by the delivery finishing its request: the request's finisher removes it,
// not the check, and the check counts the buffer again and takes the send that now fits. Three
// rounds, each with the check waiting when the delivery ends (with the room freed by the finisher
// just after the check wakes).
TEST_F(SnfStoreTest, ALimitCheckTakesTheSendOnceTheDeliveryItWaitedForFinishesItsRequest) {
    Restart("1000000", "3");
    store_->SetNotificationHandler(&notify_);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Held and a 400,000-byte send do not fit together, so the check has to wait for held's
        // delivery.
        const unsigned int held = Buffer(*store_, {"http://a.example/"}, "h", {1, false, 0, 900000});
        ASSERT_EQ(store_->StartDelivery(held), 0);
        auto check = std::async(std::launch::async, [&] {
            try {
                store_->CheckBufferLimitSize(3, 400000);
                return std::string("taken");
            } catch (const KaNuvSnf::BufferLimitReachedException&) {
                return std::string("refused");
            }
        });
        // The delivery is ended only after this, so the ending reaches a check that is already
        // waiting.
        ASSERT_TRUE(KaNuvTest::StillBlocked(check)) << "the check waits for the delivery";
        // Delivering the only target finishes the request. The finisher removes it, and the woken
        // check finds room after counting again.
        store_->DeliveryPartlyDone(held, Uid(*store_, "http://a.example/"), SnfStatus::SNF_DELIVERED);
        ASSERT_EQ(check.wait_for(std::chrono::milliseconds(SnfStore::LimitRemovalWaitMs + 6000)),
                  std::future_status::ready);
        EXPECT_EQ(check.get(), "taken");
        EXPECT_TRUE(Keys(*store_).empty()) << "the finisher removed the delivered request";
    }
    // Each request was told as delivered, none as removed by the limit.
    ASSERT_EQ(notify_.Notices().size(), 3u);
    // Only the delivered notice, so the check removed nothing itself.
    for (const auto& notice : notify_.Notices()) EXPECT_EQ(notice.states, std::vector<int>{SnfStatus::SNF_DELIVERED});
}

TEST_F(SnfStoreTest, TwoHostDeliveryNotRemovedUntilBothEnd) {
    const unsigned int rid = Buffer(*store_, {"http://a.example/", "http://b.example/"});
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    // A request with two targets can be in delivery twice at once; both starts answer 0.
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    auto cancel = std::async(std::launch::async, [&] { return store_->Cancel(rid); });
    ASSERT_TRUE(WaitFor([&] { return store_->GetQueueItems().GetState(rid) == SnfQueueItems::CancelPending; }));
    store_->PostponeDelivery(rid);
    // 300 ms is only a probe: a timeout means the cancel still waits for the second delivery.
    EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(BodyExists(rid)) << "one delivery still runs";
    store_->PostponeDelivery(rid);
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(cancel.get());
    EXPECT_TRUE(Keys(*store_).empty());
}

// A cancel by pattern finishes a request while its other target is still being sent: the
// application is told at once, the request and its body stay until that delivery ends.
TEST_F(SnfStoreTest, FinishedDuringAnotherDeliveryLeavesWhenItEnds) {
    // Target a is delivered and b is still in delivery. The pattern cancels only b, which finishes
    // the request.
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = Buffer(*store_, {"http://a.example/", "http://b.example/"});
    const unsigned int a = Uid(*store_, "http://a.example/");
    const unsigned int b = Uid(*store_, "http://b.example/");
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    store_->DeliveryPartlyDone(rid, a, SnfStatus::SNF_DELIVERED);
    auto cancel = std::async(std::launch::async, [&] { return store_->Cancel(KaPaxStr::String_t("http://b.*")); });
    // The notice comes while the cancel call is still blocked, which shows the application is told
    // before the removal.
    ASSERT_TRUE(WaitFor([&] { return notify_.Notices().size() == 1; }));
    EXPECT_EQ(notify_.Notices()[0].states, (std::vector<int>{SnfStatus::SNF_DELIVERED, SnfStatus::SNF_CANCELED}));
    EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(BodyExists(rid));
    // The late report for b changes nothing that was told: the request was already finished as
    // canceled.
    store_->DeliveryPartlyDone(rid, b, SnfStatus::SNF_DELIVERED);
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The pattern cancel answers with the number of requests it finished. The answers 0 and 1 in
    // these tests follow that count.
    EXPECT_EQ(cancel.get(), 1);
    EXPECT_TRUE(Keys(*store_).empty());
    EXPECT_EQ(notify_.Notices().size(), 1u) << "told once";
}

// The same when the delivery outlasts the cancel's wait: the request leaves when it ends.
TEST_F(SnfStoreTest, FinishedRequestLeavesWhenALongDeliveryEnds) {
    const unsigned int rid = Buffer(*store_, {"http://a.example/", "http://b.example/"});
    // Only one delivery is started, and nothing ends it before the cancel's wait is over.
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    // Matches both targets, so the request is finished. The cancel returns after its wait with the
    // request still held.
    EXPECT_EQ(store_->Cancel(KaPaxStr::String_t("http://*")), 1);
    EXPECT_EQ(Keys(*store_), std::vector<unsigned int>{rid}) << "its delivery still runs";
    store_->PostponeDelivery(rid);
    EXPECT_TRUE(Keys(*store_).empty());
    EXPECT_EQ(store_->GetRequestCount(), 0u);
}

TEST_F(SnfStoreTest, CancelByPatternOfDeliveredTargetKeepsItsState) {
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = Buffer(*store_, {"http://a.example/", "http://b.example/"});
    const unsigned int a = Uid(*store_, "http://a.example/");
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    store_->DeliveryPartlyDone(rid, a, SnfStatus::SNF_DELIVERED);
    // A delivered target is not canceled. The answer is 0, its state stays, and no notice goes
    // out.
    EXPECT_EQ(store_->Cancel(KaPaxStr::String_t("http://a.*")), 0);
    EXPECT_EQ(StoredState(*store_, rid, a), SnfStatus::SNF_DELIVERED);
    EXPECT_TRUE(notify_.Notices().empty());
    EXPECT_EQ(store_->Cancel(KaPaxStr::String_t("http://b.*")), 1);
    ASSERT_EQ(notify_.Notices().size(), 1u);
    EXPECT_EQ(notify_.Notices()[0].states, (std::vector<int>{SnfStatus::SNF_DELIVERED, SnfStatus::SNF_CANCELED}));
    EXPECT_TRUE(Keys(*store_).empty());
}

TEST_F(SnfStoreTest, LateReportForRequestRemovedByLimitNotifiesNothing) {
    // 500,000 + 400,000 buffered plus 900,000 asked for: both requests, priority 1 and under
    // boundary 3, are removed.
    Restart("1000000", "3");
    const unsigned int kept = Buffer(*store_, {"http://a.example/"}, "k", {1, true, 0, 500000});
    const unsigned int plain = Buffer(*store_, {"http://b.example/"}, "p", {1, false, 0, 400000});
    const unsigned int a = Uid(*store_, "http://a.example/");
    const unsigned int b = Uid(*store_, "http://b.example/");
    store_->SetNotificationHandler(&notify_);
    store_->CheckBufferLimitSize(3, 900000);
    ASSERT_EQ(notify_.Notices().size(), 2u);
    for (unsigned int rid : {kept, plain}) {
        // A worker holding an order of the removed request: the request is gone from the index.
        EXPECT_EQ(store_->StartDelivery(rid), 1);
        // A late canceled report adds no notice and does not overwrite kept's
        // SNF_REMOVED_BY_LIMIT.
        store_->DeliveryPartlyDone(rid, rid == kept ? a : b, SnfStatus::SNF_CANCELED);
    }
    EXPECT_EQ(notify_.Notices().size(), 2u);
    EXPECT_EQ(StoredState(*store_, kept, a), SnfStatus::SNF_REMOVED_BY_LIMIT);
    EXPECT_EQ(Keys(*store_), std::vector<unsigned int>{kept});
}

TEST_F(SnfStoreTest, OpenedDuringDeliveryAndClosedAfterIsNotLeftInDelivery) {
    const unsigned int rid = Buffer(*store_, {"http://a.example/"});
    ASSERT_EQ(store_->StartDelivery(rid), 0);
    // Opened while the delivery runs, and closed after it ended.
    KaNuvSnf::SnfBufferedRequest request = store_->GetBufferedRequest(rid);
    ASSERT_FALSE(request.IsNull());
    store_->PostponeDelivery(rid);
    request.Close();
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(store_->Cancel(rid));
    // Nothing holds the request: the cancel does not wait out its time-out.
    EXPECT_LT(MsSince(start), SnfStore::CancelWaitMs / 2);
    EXPECT_TRUE(Keys(*store_).empty());
}

// Canceling a leaves b pending, so nothing is finished (answer 0). The request's record still
// names a's UID, so a new target must not be given it.
TEST_F(SnfStoreTest, UidStillNamedByAWaitingRequestIsNotHandedToANewTarget) {
    const unsigned int rid = Buffer(*store_, {"http://a.example/", "http://b.example/"});
    const unsigned int a = Uid(*store_, "http://a.example/");
    EXPECT_EQ(store_->Cancel(KaPaxStr::String_t("http://a.*")), 0);
    Buffer(*store_, {"http://c.example/"});
    EXPECT_NE(Uid(*store_, "http://c.example/"), a);
    // After a reopen the UIDs come from the files again. The canceled entry still keeps a's UID
    // from being handed out.
    Restart();
    store_->FillQueues(&orders_);
    EXPECT_EQ(StoredState(*store_, rid, a), SnfStatus::SNF_CANCELED);
    Buffer(*store_, {"http://d.example/"});
    EXPECT_NE(Uid(*store_, "http://d.example/"), a) << "after a restart too";
}

TEST_F(SnfStoreTest, FillQueuesAfterRestartGivesOneOrderPerTargetInState1Or8) {
    const unsigned int r1 = Buffer(*store_, {"http://a.example/", "http://b.example/", "http://c.example/"});
    const unsigned int r2 = Buffer(*store_, {"http://a.example/", "http://d.example/"});
    const unsigned int a = Uid(*store_, "http://a.example/");
    const unsigned int b = Uid(*store_, "http://b.example/");
    const unsigned int c = Uid(*store_, "http://c.example/");
    const unsigned int d = Uid(*store_, "http://d.example/");
    // r1 ends with a delivered, b rejected and c pending. r2 has a reported unknown and d canceled
    // below, so the orders after the reopen go only to pending and unknown targets.
    store_->DeliveryPartlyDone(r1, a, SnfStatus::SNF_DELIVERED);
    store_->DeliveryPartlyDone(r1, b, SnfStatus::SNF_REJECTED);
    store_->DeliveryPartlyDone(r2, a, SnfStatus::SNF_UNKNOWN);
    EXPECT_EQ(store_->Cancel(KaPaxStr::String_t("http://d.*")), 0);
    Restart();
    store_->FillQueues(&orders_);
    std::set<std::pair<unsigned int, unsigned int>> got;
    // insert answers false for a pair already seen, so a duplicate order fails here.
    for (const auto& o : orders_.Orders()) EXPECT_TRUE(got.insert({o.rid, o.targetUid}).second) << "one order each";
    EXPECT_EQ(got, (std::set<std::pair<unsigned int, unsigned int>>{{r1, c}, {r2, a}}));
    EXPECT_EQ(StoredState(*store_, r2, d), SnfStatus::SNF_CANCELED);
    EXPECT_EQ(store_->GetRequestCount(), 2u);
    // The refilled request starts with no delivery on it, so a first start answers 0.
    EXPECT_EQ(store_->StartDelivery(r1), 0) << "entered as Idle";
}

// A pending target missing from a "targets.dat" read whole means a changed UID (or a cancel cut
// short): its request is kept, pending and without an order for it, with an ERROR and a copy of
// "requests.dat", never finished, so its body stays; its other targets are delivered.
TEST_F(SnfStoreTest, RequestWhoseTargetRecordIsMissingIsKeptNotFinished) {
    const unsigned int both = Buffer(*store_, {"http://a.example/", "http://b.example/"});
    const unsigned int only = Buffer(*store_, {"http://a.example/"});
    const unsigned int kept = Buffer(*store_, {"http://a.example/"}, "k", {1, true, 0, -1});
    const unsigned int a = Uid(*store_, "http://a.example/");
    const std::string path = store_->GetBufferPath().Std();
    // The store is closed so that the target file can be edited on its own.
    store_.reset();
    {
        // A target store used alone: it reads the file, cancels a with no handler and writes it
        // back. The scope ends before the store opens again.
        KaNuvSnf::SnfTargetStore targets;
        targets.Initialize(KaPaxStr::String_t(path));
        targets.ReadFile();
        targets.Cancel("http://a.example/", nullptr);
        targets.WriteFile();
    }
    Open();
    // Drops the orders recorded while buffering, so only FillQueues's orders are counted.
    orders_.Reset();
    store_->FillQueues(&orders_);
    EXPECT_EQ(Keys(*store_), (std::vector<unsigned int>{both, only, kept}));
    for (const unsigned int rid : {both, only, kept}) EXPECT_EQ(StoredState(*store_, rid, a), SnfStatus::SNF_PENDING);
    ASSERT_EQ(orders_.Orders().size(), 1u);
    // Only both gets an order, for its other target. Only and kept have no target left to deliver.
    EXPECT_EQ(orders_.Orders()[0].rid, both);
    bool copied = false;
    for (const auto& e : std::filesystem::directory_iterator(path))
        copied = copied || e.path().filename().string().starts_with("requests.dat.corrupt-");
    EXPECT_TRUE(copied);
}

TEST_F(SnfStoreTest, NotifiedOrNotAFinishedRequestLeavesEvenWithKeepStatus) {
    const unsigned int quiet = Buffer(*store_, {"http://a.example/"}, "q", {1, true, 0, -1});
    // A finished request leaves even with its keep flag set, with no handler and so no notice.
    // Only removal by limit keeps the record.
    store_->DeliveryPartlyDone(quiet, Uid(*store_, "http://a.example/"), SnfStatus::SNF_DELIVERED);
    EXPECT_TRUE(Keys(*store_).empty());
    store_->SetNotificationHandler(&notify_);
    const unsigned int told = Buffer(*store_, {"http://a.example/"}, "t", {1, true, 0, -1});
    store_->DeliveryPartlyDone(told, Uid(*store_, "http://a.example/"), SnfStatus::SNF_REJECTED);
    EXPECT_TRUE(Keys(*store_).empty());
    ASSERT_EQ(notify_.Notices().size(), 1u);
    EXPECT_EQ(notify_.Notices()[0].slot, 1);
    EXPECT_EQ(notify_.Notices()[0].states, std::vector<int>{SnfStatus::SNF_REJECTED});
}

TEST_F(SnfStoreTest, TimedOutTargetGivesSlot3WithTheBodyAndSlot2InRcMode) {
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = Buffer(*store_, {"http://a.example/", "http://b.example/"}, "the body");
    store_->DeliveryPartlyDone(rid, Uid(*store_, "http://a.example/"), SnfStatus::SNF_DELIVERED);
    // The timed-out target finishes the request, since a was already delivered. One notice carries
    // the body.
    store_->DeliveryPartlyDone(rid, Uid(*store_, "http://b.example/"), SnfStatus::SNF_TIMED_OUT);
    ASSERT_EQ(notify_.Notices().size(), 1u);
    EXPECT_EQ(notify_.Notices()[0].slot, 3);
    EXPECT_EQ(notify_.Notices()[0].body, "the body");
    EXPECT_TRUE(Keys(*store_).empty());

    // In this mode a timed-out target gives the slot 3 notice and then a slot 2 notice naming the
    // target.
    store_->SetRcMode(true);
    const unsigned int rc = Buffer(*store_, {"http://c.example/"}, "rc");
    store_->DeliveryPartlyDone(rc, Uid(*store_, "http://c.example/"), SnfStatus::SNF_TIMED_OUT);
    const auto notices = notify_.Notices();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[1].slot, 3);
    EXPECT_EQ(notices[2].slot, 2);
    EXPECT_EQ(notices[2].target, "http://c.example/");
}

TEST_F(SnfStoreTest, HandlerExceptions) {
    store_->SetNotificationHandler(&notify_);
    // An exception thrown from the timed-out handler does not leave the call, and the request is
    // still finished.
    notify_.throwInTimedOut = true;
    const unsigned int timed = Buffer(*store_, {"http://a.example/"});
    EXPECT_NO_THROW(store_->DeliveryPartlyDone(timed, Uid(*store_, "http://a.example/"), SnfStatus::SNF_TIMED_OUT));
    EXPECT_TRUE(Keys(*store_).empty()) << "finished as notified";
    // An exception from the slot 1 handler does leave the call, but the request is already removed
    // and no longer counted.
    notify_.onFinished = [](unsigned int, KaNuvSnf::RequestStatus&) { throw std::runtime_error("slot 1 fails"); };
    const unsigned int plain = Buffer(*store_, {"http://b.example/"});
    EXPECT_THROW(store_->DeliveryPartlyDone(plain, Uid(*store_, "http://b.example/"), SnfStatus::SNF_DELIVERED),
                 std::runtime_error);
    EXPECT_TRUE(Keys(*store_).empty()) << "removed before the exception passed on";
    EXPECT_EQ(store_->GetRequestCount(), 0u);
}

TEST_F(SnfStoreTest, ChangeUriMovesOrMergesTargets) {
    store_->SetNotificationHandler(&notify_);
    const unsigned int r1 = Buffer(*store_, {"http://a.example/"});
    const unsigned int r2 = Buffer(*store_, {"http://a.example/", "http://b.example/"});
    const unsigned int a = Uid(*store_, "http://a.example/");
    const unsigned int b = Uid(*store_, "http://b.example/");
    // An old URI that no target has gives 0 and changes nothing.
    EXPECT_EQ(
        store_->ChangeUri(KaPaxNet::URI_t("http://zzz.example/"), KaPaxNet::URI_t("http://y.example/"), "", false), 0u);
    // Merged into b: r2 already had b, so its a-entry ends as canceled; r1 moves to b.
    EXPECT_EQ(store_->ChangeUri(KaPaxNet::URI_t("http://a.example/"), KaPaxNet::URI_t("http://b.example/"), "", false),
              b);
    EXPECT_EQ(StoredState(*store_, r1, b), SnfStatus::SNF_PENDING);
    EXPECT_EQ(StoredState(*store_, r2, a), SnfStatus::SNF_CANCELED);
    EXPECT_TRUE(notify_.Notices().empty());
    // Delivering b finishes r2 alone; r1 stays, now pending on b.
    store_->DeliveryPartlyDone(r2, b, SnfStatus::SNF_DELIVERED);
    ASSERT_EQ(notify_.Notices().size(), 1u);
    EXPECT_EQ(Keys(*store_), std::vector<unsigned int>{r1});
    // Moved without a merge: the UID stays.
    EXPECT_EQ(store_->ChangeUri(KaPaxNet::URI_t("http://b.example/"), KaPaxNet::URI_t("http://c.example/"), "id", true),
              b);
    KaPaxNet::URI_t uri;
    KaPaxStr::String_t id;
    ASSERT_TRUE(store_->GetURI(b, uri, id));
    EXPECT_EQ(uri.ToString().Std(), "http://c.example/");
    EXPECT_EQ(id.Std(), "id");
}

TEST_F(SnfStoreTest, ClearEmptiesStoresAndIndex) {
    for (int i = 0; i < 3; ++i) Buffer(*store_, {"http://a.example/"});
    // Clear(5) answers -1 and removes nothing.
    EXPECT_EQ(store_->Clear(5), -1);
    EXPECT_EQ(Keys(*store_).size(), 3u);
    // Clear(-1) removes every request and answers how many were removed. Targets and UIDs go with
    // them.
    EXPECT_EQ(store_->Clear(-1), 3);
    EXPECT_TRUE(Keys(*store_).empty());
    EXPECT_EQ(store_->GetRequestCount(), 0u);
    EXPECT_EQ(Uid(*store_, "http://a.example/"), 0u);
    // IDs start at 1 again; the new request is not taken for an old entry.
    PlainRequest r;
    r.targets = {{"http://a.example/", ""}};
    KaPaxStr::String_t full, relative;
    EXPECT_EQ(store_->AddRequest(r, full, relative, KaNuvSnf::SnfOutputRequest::Options()), 1u);
    // The new request with id 1 is seen as being written (answer 2), not as an Idle entry left
    // over from before the clear.
    EXPECT_EQ(store_->StartDelivery(1), 2) << "being written, not an old Idle entry";
    Restart();
    // A request that was never marked valid is not loaded again after a reopen.
    EXPECT_TRUE(Keys(*store_).empty()) << "never marked valid";
}

TEST_F(SnfStoreTest, UnknownRidToEveryCall) {
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = 77;
    // For an unknown rid, Cancel answers true and StartDelivery answers 1. The other calls below
    // have no effect and tell the handler nothing.
    EXPECT_TRUE(store_->Cancel(rid));
    EXPECT_EQ(store_->StartDelivery(rid), 1);
    store_->PostponeDelivery(rid);
    store_->DeliveryPartlyDone(rid, 2, SnfStatus::SNF_CANCELED);
    store_->UpdateFileSize(rid, 100);
    store_->SetValidFlag(rid);
    EXPECT_TRUE(store_->GetBufferedRequest(rid).IsNull());
    EXPECT_EQ(store_->GetRequestStatus(rid).GetTargetCount(), 0);
    // The summary for an unknown rid reads pending, while the per-URI state reads unknown.
    EXPECT_EQ(store_->GetRequestSnfStatus(rid), SnfStatus::SNF_PENDING);
    EXPECT_EQ(store_->GetRequestSnfStatus(rid, KaPaxNet::URI_t("http://a.example/")), SnfStatus::SNF_UNKNOWN);
    EXPECT_EQ(store_->GetFileSize(rid), 0u);
    EXPECT_TRUE(notify_.Notices().empty()) << "a report for a request not stored finishes nothing";
    EXPECT_EQ(store_->GetRequestCount(), 0u);
    // The 32- and 64-bit sizes agree while the buffer is this small.
    EXPECT_EQ(store_->GetCurrentBufferSize(), store_->GetCurrentBufferSize64());
}

TEST_F(SnfStoreTest, BadBufferPaths) {
    store_.reset();
    // A regular file used as the buffer path, so no directory can be made under it.
    const std::string file = dir_.path + "/plainfile";
    WriteFile(file, "x");
    KaPaxConfig::Configuration_t cfg = StoreConfig(file);
    try {
        SnfStore s(cfg);
        ADD_FAILURE() << "a buffer path below a file";
    } catch (const KaNuvSnf::StoreFailedException& e) {
        // Number 151 marks a store that could not set up its buffer path.
        EXPECT_EQ(e.GetMessageList()[0].GetNumber(), 151);
    }
    // A path that cannot be created also fails the construction.
    cfg.SetAttrValue("BUFFER_PATH", "/proc/kanuv-snf-no-such-dir");
    EXPECT_THROW(SnfStore s(cfg), KaNuvSnf::StoreFailedException);
    // Empty: the default below the data directory.
    cfg.SetAttrValue("BUFFER_PATH", "");
    SnfStore s(cfg);
    // rfind(prefix, 0) == 0 is a starts-with test: the default path lies under the Data directory.
    EXPECT_EQ(s.GetBufferPath().Std().rfind(KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data).Std(), 0), 0u);
}

}  // namespace

namespace {

// The same text is given as both the limit and the boundary. "-5", "lots" and "" give 0 for both.
// A number too large for 31 bits is held at 0x7FFFFFFF. "64" is taken as it is.
TEST(SnfStoreSettingsTest, BadNumbersGiveNoLimitOrAHeldOne) {
    BufferDir dir;
    struct Case {
        const char* text;
        unsigned int limit;
        int boundary;
    };
    for (const Case& c : {Case{"-5", 0, 0}, Case{"lots", 0, 0}, Case{"99999999999", 0x7FFFFFFFu, 0x7FFFFFFF},
                          Case{"", 0, 0}, Case{"64", 64, 64}}) {
        SCOPED_TRACE(c.text);
        // Each store is destroyed at the end of its iteration, before the next one opens the same
        // directory.
        KaNuvSnf::SnfStore store(StoreConfig(dir.path, c.text, c.text));
        EXPECT_EQ(store.GetMaxBufferSize(), c.limit);
        EXPECT_EQ(store.GetPriorityBoundary(), c.boundary);
    }
}

}  // namespace
