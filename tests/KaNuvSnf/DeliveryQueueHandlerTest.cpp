// The delivery queues: keys per host and port, ordering, the failures of a missing key, the three
// settings and their fallbacks, and the start, stop and resume of the scheduler thread.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/InvalidKeyException.h"
#include "KaNuvSnf/support/DeliverySupport.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSnfTest;
using KaNuvSnf::DeliveryQueueHandler;
using KaNuvSnf::DeliveryQueueMember;
using KaNuvSnf::InvalidKeyException;

// Thread name of the delivery scheduler. ThreadsNamed counts the live threads that carry it, so
// the lifecycle tests can check that at most one scheduler runs.
constexpr char SchedulerThread[] = "KaNuvSnf.DeliveryScheduler";

// Each test starts from Open() with no settings. The helpers below turn the handler's key list and
// queues into plain vectors for comparison.
class DeliveryQueueHandlerTest : public DeliveryFixture {
protected:
    void SetUp() override { Open(); }
    // Copies the keys in the order GetQueueKeys gives them, so the tests also check that order.
    std::vector<std::string> QueueKeys() {
        KaNuvSnf::CharArrayList keys;
        handler_->GetQueueKeys(keys);
        std::vector<std::string> out;
        keys.ForEach([&](const KaPaxArray::CharArray_t& k) { out.push_back(k.ToStdString()); });
        return out;
    }
    // Drains a queue and returns the RIDs in pop order. IsQueueEmpty reports true for an unknown
    // key instead of throwing, so an absent queue gives an empty vector.
    std::vector<unsigned int> PopAll(const char* key) {
        std::vector<unsigned int> out;
        while (!handler_->IsQueueEmpty(Key(key))) out.push_back(handler_->PopDeliveryOrder(Key(key)).rid);
        return out;
    }
};

// A URL without a port gives the host and a lone colon. "1host:" sorts first because '1' comes
// before 'a' in byte order. b.example:8080 holds 2 orders, from the single-target request and the
// two-target one.
TEST_F(DeliveryQueueHandlerTest, KeysAreHostColonPortWithALoneColonWithoutPortInByteOrder) {
    Buffer(*store_, {"http://b.example:8080/x"});
    Buffer(*store_, {"http://a.example:80/y", "http://b.example:8080/z"});
    Buffer(*store_, {"http://1host/"});
    EXPECT_EQ(QueueKeys(), (std::vector<std::string>{"1host:", "a.example:80", "b.example:8080"}));
    EXPECT_EQ(handler_->GetSize(Key("b.example:8080")), 2u);
    EXPECT_EQ(handler_->GetSize(Key("a.example:80")), 1u);
    EXPECT_EQ(handler_->GetSize(Key("1host:")), 1u);
}

// Target uid 4711 was never buffered, so AddDeliveryOrder returns false and no queue key appears.
TEST_F(DeliveryQueueHandlerTest, AnOrderForATargetTheStoreDoesNotKnowIsRefusedAndMakesNoQueue) {
    DeliveryQueueMember order;
    order.rid = 7;
    order.targetUid = 4711;
    EXPECT_FALSE(handler_->AddDeliveryOrder(order));
    EXPECT_TRUE(QueueKeys().empty());
}

// expect150 fails when the call does not throw. Otherwise it checks for message number 150 and a
// text that names the operation followed by the fixed sentence. The two queries at the end do not
// throw on a missing key: they report empty and not processed.
TEST_F(DeliveryQueueHandlerTest, AMissingKeyThrowsMessage150NamingTheOperation) {
    const auto expect150 = [](const std::function<void()>& call, const std::string& where) {
        try {
            call();
            ADD_FAILURE() << where << " did not throw";
        } catch (const InvalidKeyException& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 150);
            EXPECT_NE(std::string(e.what()).find(where + ": There is no entry available for the specified key."),
                      std::string::npos)
                << e.what();
        }
    };
    DeliveryQueueMember order;
    expect150([&] { handler_->PopDeliveryOrder(Key("none:1")); }, "DeliveryQueueHandler::PopDeliveryOrder(queueKey)");
    expect150([&] { handler_->PushDeliveryOrder(Key("none:1"), order); },
              "DeliveryQueueHandler::PushDeliveryOrder(queueKey)");
    expect150([&] { handler_->GetSize(Key("none:1")); }, "DeliveryQueueHandler::GetSize(queueKey)");
    expect150([&] { handler_->SetQueueProcessed(Key("none:1"), true); },
              "DeliveryQueueHandler::SetQueueProcessed(queueKey)");
    EXPECT_TRUE(handler_->IsQueueEmpty(Key("none:1")));
    EXPECT_FALSE(handler_->IsQueueProcessed(Key("none:1")));
}

// Popping an emptied queue returns a default member (rid 0, targetUid 0, empty filename) instead
// of throwing. The queue keeps its key with size 0.
TEST_F(DeliveryQueueHandlerTest, AnEmptiedQueueGivesAnEmptyOrderAndStays) {
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"});
    EXPECT_EQ(handler_->PopDeliveryOrder(Key("a.example:1")).rid, rid);
    const DeliveryQueueMember empty = handler_->PopDeliveryOrder(Key("a.example:1"));
    EXPECT_EQ(empty.rid, 0u);
    EXPECT_EQ(empty.targetUid, 0u);
    EXPECT_TRUE(empty.filename.IsEmpty());
    EXPECT_EQ(handler_->GetSize(Key("a.example:1")), 0u);
    EXPECT_EQ(QueueKeys().size(), 1u);
}

// Putting an order back with PushDeliveryOrder keeps the processed mark. Buffering a new request
// for the same key clears it.
TEST_F(DeliveryQueueHandlerTest, AddingClearsTheProcessedMarkAndPuttingBackLeavesIt) {
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"});
    handler_->SetQueueProcessed(Key("a.example:1"), true);
    DeliveryQueueMember order = handler_->PopDeliveryOrder(Key("a.example:1"));
    EXPECT_TRUE(handler_->PushDeliveryOrder(Key("a.example:1"), order));
    EXPECT_TRUE(handler_->IsQueueProcessed(Key("a.example:1")));
    Buffer(*store_, {"http://a.example:1/"});
    EXPECT_FALSE(handler_->IsQueueProcessed(Key("a.example:1")));
    // The order put back keeps its place: the oldest goes first.
    EXPECT_EQ(PopAll("a.example:1").front(), rid);
}

// An empty method means no setting at all. "PRIORITY" shows that the word is matched in any case,
// and "LIFO" falls back to FIFO. The store and queues are emptied each round, so only the three
// requests of that round are popped.
TEST_F(DeliveryQueueHandlerTest, FifoByDefaultPriorityInAnyCaseAnyOtherWordFifo) {
    for (const auto& [method, expected] : std::vector<std::pair<std::string, int>>{
             {"", 0}, {"fifo", 0}, {"priority", 1}, {"PRIORITY", 1}, {"LIFO", 0}}) {
        SCOPED_TRACE(method);
        Open(method.empty() ? Settings{} : Settings{{"DELIVERY_QUEUE_METHOD", method}});
        store_->Clear(-1);
        handler_->ClearQueues();
        const unsigned int low = Buffer(*store_, {"http://a.example:1/"}, "b", {1});
        const unsigned int wraps = Buffer(*store_, {"http://a.example:1/"}, "b", {300});
        const unsigned int mid = Buffer(*store_, {"http://a.example:1/"}, "b", {5});
        EXPECT_EQ(handler_->GetQueueMethod(), expected);
        // 300 counts as 44.
        const std::vector<unsigned int> want =
            expected == 1 ? std::vector<unsigned int>{wraps, mid, low} : std::vector<unsigned int>{low, wraps, mid};
        // With priority the values 44, 5 and 1 give wraps, mid, low. With FIFO the buffering order
        // low, wraps, mid stays.
        EXPECT_EQ(PopAll("a.example:1"), want);
    }
}

// Four requests go to a.example:1 and, in the two-queue round, one more request goes to
// b.example:2 and a.example:1, giving 5 orders for a. The drained order serves as the reference.
// Two refills then add every pending request to the queues again.
TEST_F(DeliveryQueueHandlerTest, ARefillFilesEveryPendingOrderInItsQueueInQueueOrderAlsoBesideOrdersThere) {
    for (const std::string method : {"FIFO", "PRIORITY"}) {
        SCOPED_TRACE(method);
        Open(Settings{{"DELIVERY_QUEUE_METHOD", method}});
        // One queue only, then two: the refill's whole batch for one queue, and split by key.
        for (const bool twoQueues : {false, true}) {
            SCOPED_TRACE(twoQueues);
            store_->Clear(-1);
            handler_->ClearQueues();
            for (int priority : {3, 1, 5, 2}) Buffer(*store_, {"http://a.example:1/"}, "b", {priority});
            if (twoQueues) Buffer(*store_, {"http://b.example:2/", "http://a.example:1/"}, "b", {4});
            // As the orders were filed one by one when the requests were buffered.
            const std::vector<unsigned int> wantA = PopAll("a.example:1");
            const std::vector<unsigned int> wantB = twoQueues ? PopAll("b.example:2") : std::vector<unsigned int>{};
            ASSERT_EQ(wantA.size(), twoQueues ? 5u : 4u);
            store_->FillQueues(handler_->GetOrderSink());
            EXPECT_FALSE(handler_->IsQueueProcessed(Key("a.example:1")));
            // A second refill meets the orders of the first in the queues: each request twice, in order.
            store_->FillQueues(handler_->GetOrderSink());
            std::vector<unsigned int> twice;
            // Each RID is expected twice in a row: the copies compare equal, so they pop next to
            // each other in either method.
            for (const unsigned int rid : wantA) twice.insert(twice.end(), {rid, rid});
            EXPECT_EQ(PopAll("a.example:1"), twice);
            twice.clear();
            for (const unsigned int rid : wantB) twice.insert(twice.end(), {rid, rid});
            EXPECT_EQ(twoQueues ? PopAll("b.example:2") : std::vector<unsigned int>{}, twice);
        }
    }
}

// A setting name, its raw text and the value the handler should report.
struct SettingCase {
    const char* key;
    const char* value;
    int expected;
};

class DeliverySettingsTest : public DeliveryFixture, public testing::WithParamInterface<SettingCase> {};

TEST_P(DeliverySettingsTest, NumbersBelowOneOrNotNumbersFallBack) {
    const SettingCase& c = GetParam();
    Open({{c.key, c.value}});
    // Only MAX_DELIVERY_THREADS is read back through GetMaxDeliveryThreads. Every other key in the
    // table is read through GetDeliveryInterval.
    const int got = std::string(c.key) == "MAX_DELIVERY_THREADS" ? handler_->GetMaxDeliveryThreads()
                                                                 : handler_->GetDeliveryInterval();
    EXPECT_EQ(got, c.expected);
}

// Values below one, non-numbers and the empty text fall back to 5 threads and an interval of 1000.
// "2" and "250" are kept as given.
INSTANTIATE_TEST_SUITE_P(
    Values, DeliverySettingsTest,
    testing::Values(SettingCase{"MAX_DELIVERY_THREADS", "2", 2}, SettingCase{"MAX_DELIVERY_THREADS", "0", 5},
                    SettingCase{"MAX_DELIVERY_THREADS", "-3", 5}, SettingCase{"MAX_DELIVERY_THREADS", "many", 5},
                    SettingCase{"MAX_DELIVERY_THREADS", "", 5}, SettingCase{"DELIVERY_INTERVAL", "250", 250},
                    SettingCase{"DELIVERY_INTERVAL", "-1", 1000}, SettingCase{"DELIVERY_INTERVAL", "0", 1000},
                    SettingCase{"DELIVERY_INTERVAL", "soon", 1000}),
    [](const testing::TestParamInfo<SettingCase>& info) {
        // Makes names such as MAX_DELIVERY_THREADS_1, with every non-alphanumeric character
        // replaced by '_', so each case gets a valid, distinct test name.
        std::string name = std::string(info.param.key) + "_" + std::to_string(info.index);
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The values given to Open are unusable, so the handler takes the ones set through SetSnfKey: 3
// threads and priority. Both values are read before the keys are removed, and the checks come
// after the removal, so later tests never see the keys.
TEST_F(DeliveryQueueHandlerTest, AZeroOrNonNumericValueGivesWayToTheNextLevel) {
    SetSnfKey("MAX_DELIVERY_THREADS", "3");
    SetSnfKey("DELIVERY_QUEUE_METHOD", "priority");
    Open({{"MAX_DELIVERY_THREADS", "none"}, {"DELIVERY_QUEUE_METHOD", ""}});
    const int threads = handler_->GetMaxDeliveryThreads();
    const int method = handler_->GetQueueMethod();
    SetSnfKey("MAX_DELIVERY_THREADS", nullptr);
    SetSnfKey("DELIVERY_QUEUE_METHOD", nullptr);
    EXPECT_EQ(threads, 3);
    EXPECT_EQ(method, 1);
}

// Stopping a delivery that never started succeeds either way. Restart returns false and leaves it
// stopped.
TEST_F(DeliveryQueueHandlerTest, StopBeforeStartAndRestartOfANeverStartedDeliveryDoNothing) {
    EXPECT_TRUE(handler_->Stop(false));
    EXPECT_TRUE(handler_->Stop(true));
    EXPECT_FALSE(handler_->IsStarted());
    EXPECT_FALSE(handler_->Restart());
    EXPECT_FALSE(handler_->IsStarted());
}

TEST_F(DeliveryQueueHandlerTest, OneSchedulerThreadAcrossStopAndStartItEndsWithAStopForGood) {
    // Waits until no scheduler thread from an earlier test is left, so the later counts belong to
    // this handler.
    ASSERT_TRUE(WaitFor([] { return ThreadsNamed(SchedulerThread) == 0; }));
    ASSERT_TRUE(handler_->Start(&forward_));
    EXPECT_TRUE(handler_->IsStarted());
    ASSERT_TRUE(WaitFor([] { return ThreadsNamed(SchedulerThread) == 1; }));
    EXPECT_TRUE(handler_->Stop(false));
    EXPECT_FALSE(handler_->IsStarted());
    EXPECT_TRUE(handler_->Restart());
    EXPECT_TRUE(handler_->IsStarted());
    EXPECT_TRUE(handler_->Stop(false));
    // Start after Stop(false) resumes the same thread, so the count checked below is still 1.
    EXPECT_TRUE(handler_->Start(&forward_));
    // The resumed scheduler delivers: by then a second thread would have named itself.
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"});
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; })) << rid;
    EXPECT_EQ(ThreadsNamed(SchedulerThread), 1);
    EXPECT_TRUE(handler_->Stop(true));
    EXPECT_FALSE(handler_->IsStarted());
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed(SchedulerThread) == 0; }));
    // A stop for good twice, and a start afresh after it.
    EXPECT_TRUE(handler_->Stop(true));
    // After a stop for good, Start creates a new scheduler that delivers again. The two forward
    // calls are one per buffered request.
    ASSERT_TRUE(handler_->Start(&forward_));
    const unsigned int again = Buffer(*store_, {"http://a.example:1/"});
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; })) << again;
    EXPECT_EQ(forward_.Calls().size(), 2u);
}

TEST_F(DeliveryQueueHandlerTest, AStopForGoodOfAStoppedDeliveryEndsTheSleepingScheduler) {
    ASSERT_TRUE(WaitFor([] { return ThreadsNamed(SchedulerThread) == 0; }));
    ASSERT_TRUE(handler_->Start(&forward_));
    ASSERT_TRUE(WaitFor([] { return ThreadsNamed(SchedulerThread) == 1; }));
    EXPECT_TRUE(handler_->Stop(false));
    // Asleep without a time limit until a start or this stop.
    EXPECT_TRUE(handler_->Stop(true));
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed(SchedulerThread) == 0; }));
    // After the stop for good, Restart has nothing to resume and returns false.
    EXPECT_FALSE(handler_->Restart());
}

TEST_F(DeliveryQueueHandlerTest, ClearQueuesEmptiesEveryQueueAndKeepsTheKeys) {
    Buffer(*store_, {"http://a.example:1/", "http://b.example:2/"});
    Buffer(*store_, {"http://a.example:1/"});
    // ClearQueues returns the number of orders removed: 2 in a.example:1 plus 1 in b.example:2
    // gives 3.
    EXPECT_EQ(handler_->ClearQueues(), 3u);
    EXPECT_TRUE(handler_->IsQueueEmpty(Key("a.example:1")));
    EXPECT_TRUE(handler_->IsQueueEmpty(Key("b.example:2")));
    EXPECT_EQ(QueueKeys().size(), 2u);
}

}  // namespace
