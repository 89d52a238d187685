// The delivery scheduler and its queue workers over a fake forwarder: the worker limit, one worker
// per host and port whatever the case, the result table, expiry, retries, busy and cancelled
// requests, a stop during a long send, and orders put back when handling them fails.
#include <gtest/gtest.h>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvSnf/DeliveryScheduler.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/support/DeliverySupport.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Thread_t.h"
#include "support/FaultFileSystem.h"

namespace {

using namespace KaNuvSnfTest;
using KaNuvSnf::IForward;
using KaNuvSnf::SnfStatus;

constexpr char WorkerThread[] = "KaNuvSnf.QueueWorker";

class DeliverySchedulerTest : public DeliveryFixture {
protected:
    void SetUp() override { Open({{"DELIVERY_INTERVAL", "20"}}); }
    void Start() { ASSERT_TRUE(handler_->Start(&forward_)); }
    bool NoWorkers() {
        return WaitFor([&] { return ThreadsNamed(WorkerThread) == 0 && forward_.Active() == 0; });
    }
};

TEST_F(DeliverySchedulerTest, TwoWorkerSlotsForThreeTargetsTheThirdStartsWhenOneEnds) {
    Open({{"DELIVERY_INTERVAL", "20"}, {"MAX_DELIVERY_THREADS", "2"}});
    const std::vector<std::string> keys = {"a.example:1", "b.example:2", "c.example:3"};
    for (const auto& k : keys) forward_.Hold(k);
    for (const auto& k : keys) Buffer(*store_, {"http://" + k + "/"});
    Start();
    ASSERT_TRUE(WaitFor([&] { return forward_.Active() == 2; }));
    std::vector<FakeForward::Call> calls = forward_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) EXPECT_EQ(c.thread, WorkerThread);
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed(WorkerThread) == 2; }));
    // The queues are taken in key order: the third waits for a slot.
    EXPECT_EQ(forward_.CallsTo("c.example:3"), 0);
    forward_.Release("a.example:1");
    ASSERT_TRUE(WaitFor([&] { return forward_.CallsTo("c.example:3") == 1; }));
    calls = forward_.Calls();
    ASSERT_EQ(calls.size(), 3u);
    const FakeForward::Call& first = calls[0].key == "a.example:1" ? calls[0] : calls[1];
    EXPECT_EQ(first.key, "a.example:1");
    EXPECT_EQ(calls[2].key, "c.example:3");
    EXPECT_GT(calls[2].started, first.ended);
    forward_.ReleaseAll();
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }));
    EXPECT_EQ(forward_.MaxActive(), 2);
    EXPECT_TRUE(NoWorkers());
}

TEST_F(DeliverySchedulerTest, OneWorkerForKeysThatDifferOnlyInCase) {
    forward_.Hold("Host.example:1");
    forward_.Hold("host.example:1");
    Buffer(*store_, {"http://Host.example:1/"});
    Buffer(*store_, {"http://host.example:1/"});
    KaNuvSnf::CharArrayList keys;
    handler_->GetQueueKeys(keys);
    ASSERT_EQ(keys.GetCount(), 2) << "the queues themselves tell case apart";
    Start();
    ASSERT_TRUE(WaitFor([&] { return forward_.Active() == 1; }));
    forward_.Release("Host.example:1");
    forward_.Release("host.example:1");
    ASSERT_TRUE(WaitFor([&] { return forward_.Calls().size() == 2 && forward_.Active() == 0; }));
    // The second queue's worker came only after the first one had ended.
    forward_.ReleaseAll();
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }));
    EXPECT_EQ(forward_.MaxActivePerKey(), 1);
}

struct ResultCase {
    int result;
    int state;
};

class DeliveryResultTest : public DeliverySchedulerTest, public testing::WithParamInterface<ResultCase> {};

TEST_P(DeliveryResultTest, AFinalResultBecomesTheTargetsStateAndEndsTheRequest) {
    const ResultCase c = GetParam();
    forward_.script = [&](const std::string&, const std::string&) { return c.result; };
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/", "http://b.example:2/"});
    forward_.Hold("b.example:2");
    Start();
    ASSERT_TRUE(WaitFor([&] { return State(*store_, rid, "http://a.example:1/") == c.state; }));
    forward_.ReleaseAll();
    ASSERT_TRUE(WaitFor([&] { return Finished(rid); }));
    const std::vector<Notice> notices = notify_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].states, (std::vector<int>{c.state, c.state}));
    EXPECT_EQ(forward_.Calls().size(), 2u);
    for (const auto& call : forward_.Calls()) EXPECT_TRUE(call.withResponse);
    // The worker lets its connections go as it ends, which can be after the request's end was reported.
    EXPECT_TRUE(WaitFor([&] { return forward_.Releases() >= 1; }));
}

INSTANTIATE_TEST_SUITE_P(Table, DeliveryResultTest,
                         testing::Values(ResultCase{0, 0}, ResultCase{3, 2}, ResultCase{4, 3}, ResultCase{5, 2},
                                         ResultCase{6, 11}, ResultCase{7, 10}),
                         [](const testing::TestParamInfo<ResultCase>& info) {
                             return "Result" + std::to_string(info.param.result) + "State" +
                                    std::to_string(info.param.state);
                         });

TEST_F(DeliverySchedulerTest, ARefusingTargetKeepsItsStateUntilExpiryThenTimesOutOnce) {
    forward_.script = [](const std::string&, const std::string&) { return IForward::SNF_FW_CONNECTION_FAILED; };
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"}, "body", {1, false, 2});
    Start();
    // Each scan tries once and stops the queue; nothing is reported meanwhile.
    ASSERT_TRUE(WaitFor([&] { return forward_.Calls().size() >= 3; }));
    EXPECT_EQ(State(*store_, rid, "http://a.example:1/"), SnfStatus::SNF_PENDING);
    EXPECT_TRUE(notify_.Notices().empty());
    ASSERT_TRUE(WaitFor([&] { return Finished(rid); }));
    const std::vector<Notice> notices = notify_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].slot, 3) << "RequestTimedOut";
    EXPECT_EQ(notices[0].states, (std::vector<int>{SnfStatus::SNF_TIMED_OUT}));
    EXPECT_EQ(notices[0].body, "body");
    // Every attempt was one call on a worker that then left the queue.
    const size_t calls = forward_.Calls().size();
    EXPECT_TRUE(NoWorkers());
    EXPECT_EQ(forward_.Calls().size(), calls);
    EXPECT_EQ(forward_.Releases(), 0);
}

TEST_F(DeliverySchedulerTest, SevenRetryLaterAnswersEndTheRunAndTheNextScanTriesAgain) {
    Open({{"DELIVERY_INTERVAL", "600000"}});
    forward_.script = [](const std::string&, const std::string&) { return IForward::SNF_FW_RETRY_LATER; };
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"});
    Start();
    ASSERT_TRUE(WaitFor([&] { return forward_.Calls().size() == 7; }));
    ASSERT_TRUE(WaitFor([&] { return !handler_->IsQueueProcessed(Key("a.example:1")); }));
    EXPECT_TRUE(NoWorkers());
    EXPECT_EQ(forward_.Calls().size(), 7u);
    EXPECT_EQ(forward_.Releases(), 1);
    EXPECT_EQ(handler_->GetSize(Key("a.example:1")), 1u);
    EXPECT_EQ(State(*store_, rid, "http://a.example:1/"), SnfStatus::SNF_PENDING);
    // A resume wakes the scheduler at once.
    handler_->Stop(false);
    handler_->Start(&forward_);
    EXPECT_TRUE(WaitFor([&] { return forward_.Calls().size() == 14; }));
}

TEST_F(DeliverySchedulerTest, AnExpiredOrderTimesOutWithoutAConnection) {
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"}, "b", {1, false, 1});
    const std::time_t stored = std::time(nullptr);
    ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) >= stored + 2; }, 5000));
    Start();
    ASSERT_TRUE(WaitFor([&] { return Finished(rid); }));
    EXPECT_EQ(notify_.Notices()[0].states, (std::vector<int>{SnfStatus::SNF_TIMED_OUT}));
    EXPECT_TRUE(forward_.Calls().empty());
}

TEST_F(DeliverySchedulerTest, ARequestCancelledWhileQueuedIsReportedCancelledWithoutAConnection) {
    forward_.Hold("a.example:1");
    const unsigned int first = Buffer(*store_, {"http://a.example:1/"});
    const unsigned int second = Buffer(*store_, {"http://a.example:1/"});
    Start();
    ASSERT_TRUE(WaitFor([&] { return forward_.Active() == 1; }));
    ASSERT_TRUE(store_->Cancel(second));
    forward_.ReleaseAll();
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0 && handler_->IsQueueEmpty(Key("a.example:1")); }));
    EXPECT_TRUE(NoWorkers());
    ASSERT_EQ(forward_.Calls().size(), 1u);
    char name[32];
    std::snprintf(name, sizeof name, "/snf%X", first);
    EXPECT_NE(forward_.Calls()[0].file.find(name), std::string::npos) << forward_.Calls()[0].file;
}

TEST_F(DeliverySchedulerTest, ARequestStillBeingWrittenIsPolledUntilItIsComplete) {
    PlainRequest r;
    r.targets.emplace_back("http://a.example:1/", "");
    KaPaxStr::String_t full, relative;
    const unsigned int rid = store_->AddRequest(r, full, relative, KaNuvSnf::SnfOutputRequest::Options());
    Start();
    // Polled at the head of its queue while it is written.
    ASSERT_TRUE(WaitFor([&] { return handler_->IsQueueProcessed(Key("a.example:1")); }));
    EXPECT_TRUE(forward_.Calls().empty());
    {
        auto stores = KaNuvSnf::SnfBufferStores::Open(store_->GetBufferPath());
        KaPaxIo::OutputStream_t out = stores->Requests().GetFileHandler().CreateBodyStream(full, relative);
        out.Write("late", 4);
        out.Close();
    }
    store_->UpdateFileSize(rid, 4);
    store_->SetValidFlag(rid);
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }));
    EXPECT_EQ(forward_.Calls().size(), 1u);
}

TEST_F(DeliverySchedulerTest, StopDuringALongSendReturnsOnlyAfterThatSendAndItsWorkerEnded) {
    forward_.Hold("a.example:1");
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"});
    Buffer(*store_, {"http://a.example:1/"});
    Start();
    ASSERT_TRUE(WaitFor([&] { return forward_.Active() == 1; }));
    std::future<bool> stopped = std::async(std::launch::async, [&] { return handler_->Stop(false); });
    // The stop waits for the send: the worker is told and finishes the order it is sending.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    forward_.Release("a.example:1");
    ASSERT_TRUE(stopped.get());
    // By then the send had ended, its outcome was recorded and no worker was left.
    const std::vector<FakeForward::Call> calls = forward_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GT(calls[0].ended, 0);
    EXPECT_EQ(store_->GetRequestCount(), 1u) << rid << " was delivered";
    EXPECT_EQ(forward_.Active(), 0);
    EXPECT_FALSE(handler_->IsStarted());
    // Its thread leaves right after the worker's end.
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed(WorkerThread) == 0; }));
    EXPECT_EQ(handler_->GetSize(Key("a.example:1")), 1u);
    // The order left waits for the resume.
    forward_.ReleaseAll();
    handler_->Start(&forward_);
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }));
    EXPECT_EQ(forward_.Calls().size(), 2u);
}

TEST_F(DeliverySchedulerTest, AnOrderWhoseHandlingThrowsGoesBackAndIsDeliveredByTheNextWorker) {
    int failures = 1;
    forward_.script = [&](const std::string&, const std::string&) {
        if (failures-- > 0) throw std::runtime_error("failed while handling the order");
        return IForward::SNF_FW_SUCCEEDED;
    };
    store_->SetNotificationHandler(&notify_);
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Finished(rid); }));
    EXPECT_EQ(notify_.Notices()[0].states, (std::vector<int>{SnfStatus::SNF_DELIVERED}));
    EXPECT_EQ(forward_.Calls().size(), 2u);
}

// Records the RC-mode slot: each attempt that ended with a final result, with its target.
class RcNotify : public RecordingNotify {
public:
    using RecordingNotify::RequestProcessingFinished;
    bool throwInRc = false;
    void RequestProcessingFinished(unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                                   KaPaxNet::URI_t const& target) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rc_.push_back({rid, target.ToString().Std(), response.IsNull()});
        }
        if (throwInRc) throw std::runtime_error("handler fails");
    }
    struct Rc {
        unsigned int rid;
        std::string target;
        bool emptyResponse;
    };
    std::vector<Rc> RcCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rc_;
    }

private:
    std::mutex mutex_;
    std::vector<Rc> rc_;
};

TEST_F(DeliverySchedulerTest, InRcModeEveryFinalResultHandsTheResponseToTheApplicationAndNoOtherDoes) {
    RcNotify rc;
    store_->SetRcMode(true);
    store_->SetNotificationHandler(&rc);
    // Per request: first answer, then 0.
    const std::vector<int> first = {0, 1, 2, 3, 4, 5, 6, 7};
    std::map<std::string, int> seen;
    std::mutex seenMutex;
    forward_.script = [&](const std::string&, const std::string& file) {
        std::lock_guard<std::mutex> lock(seenMutex);
        const int n = seen[file]++;
        const size_t index = seen.size() - 1;
        return n == 0 ? first[index] : 0;
    };
    std::vector<unsigned int> rids;
    for (size_t i = 0; i < first.size(); ++i) rids.push_back(Buffer(*store_, {"http://a.example:1/p"}));
    Start();
    // A worker records a result before it hands the response on: the request may leave the store
    // just before the handler's call, so both are waited for (and the workers' end, before the
    // handler goes).
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0 && rc.RcCalls().size() >= first.size(); }));
    EXPECT_TRUE(NoWorkers());
    // Results 1 and 2 called nothing; their second attempt (0) did.
    const std::vector<RcNotify::Rc> calls = rc.RcCalls();
    ASSERT_EQ(calls.size(), first.size());
    for (const auto& c : calls) {
        EXPECT_EQ(c.target, "http://a.example:1/p");
        EXPECT_TRUE(c.emptyResponse);
    }
    EXPECT_EQ(forward_.Calls().size(), first.size() + 2);
}

TEST_F(DeliverySchedulerTest, AnRcHandlerThatThrowsStopsTheQueueButItsOrderIsDone) {
    RcNotify rc;
    rc.throwInRc = true;
    store_->SetRcMode(true);
    store_->SetNotificationHandler(&rc);
    const unsigned int one = Buffer(*store_, {"http://a.example:1/"});
    const unsigned int two = Buffer(*store_, {"http://a.example:1/"});
    Start();
    // The result is recorded before the handler's call: both are waited for, and the workers' end.
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0 && rc.RcCalls().size() >= 2; }))
        << one << " " << two;
    EXPECT_TRUE(NoWorkers());
    // Each order was sent once: the one whose handler threw was not put back.
    ASSERT_EQ(forward_.Calls().size(), 2u);
    EXPECT_NE(forward_.Calls()[0].file, forward_.Calls()[1].file);
    EXPECT_EQ(rc.RcCalls().size(), 2u);
}

// A scheduler whose first worker threads cannot be started, as when the system has no thread left.
class FailingStarts : public KaNuvSnf::DeliveryScheduler {
public:
    using DeliveryScheduler::DeliveryScheduler;
    int failures = 2;

protected:
    void StartWorkerThread(KaPaxThread::Thread_t& thread, KaNuvSnf::QueueWorker* worker) override {
        if (failures-- > 0) throw KaPaxMsg::RuntimeException_t("Cannot start thread");
        DeliveryScheduler::StartWorkerThread(thread, worker);
    }
};

TEST_F(DeliverySchedulerTest, AWorkerThreadThatCannotStartGivesItsSlotBackAndLeavesTheQueueToTheNextScan) {
    Buffer(*store_, {"http://a.example:1/"});
    std::unique_ptr<FailingStarts> scheduler =
        std::make_unique<FailingStarts>(store_.get(), &forward_, handler_.get(), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(scheduler->StartQueueWorker(Key("a.example:1")), KaPaxMsg::RuntimeException_t);
        // Otherwise the one slot would be gone for good and the next start would wait for ever.
        ASSERT_EQ(scheduler->FreeSlots(), 1);
        EXPECT_FALSE(handler_->IsQueueProcessed(Key("a.example:1")));
        EXPECT_FALSE(scheduler->IsQueueWorkerPresent(Key("a.example:1")));
    }
    EXPECT_TRUE(scheduler->StartQueueWorker(Key("a.example:1")));
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return scheduler->FreeSlots() == 1; }));
    scheduler->StopQueueWorkers();
    EXPECT_EQ(forward_.Calls().size(), 1u);
}

// The buffer directory behind a file system that fails chosen calls.
class DeliveryFaultTest : public DeliverySchedulerTest {
protected:
    void SetUp() override {}
    KaNuvTest::FaultFileSystem fs_{dir_.path};
    KaNuvTest::CurrentFileSystem current_{fs_};
};

TEST_F(DeliveryFaultTest, AStoreFailureAfterTheOutcomeIsRecordedSendsNothingTwiceAndLosesNothing) {
    Open({{"DELIVERY_INTERVAL", "20"}});
    store_->SetNotificationHandler(&notify_);
    int failures = 1;
    forward_.script = [&](const std::string&, const std::string&) {
        // The next write carries the target's outcome to "requests.dat": the report throws.
        if (failures-- > 0) fs_.FailNth(KaNuvTest::FaultFileSystem::Kind::Write, 1);
        return IForward::SNF_FW_SUCCEEDED;
    };
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"});
    const unsigned int next = Buffer(*store_, {"http://a.example:1/"});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Finished(rid) && Finished(next); }));
    EXPECT_EQ(fs_.Failures(), 1);
    // The outcome was on record before the store failed: the order is not sent again, and the
    // worker took the next one at its next run.
    const std::vector<FakeForward::Call> calls = forward_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].file, calls[1].file);
    EXPECT_TRUE(NoWorkers());
    const std::vector<Notice> notices = notify_.Notices();
    ASSERT_EQ(notices.size(), 2u);
    for (const Notice& n : notices) EXPECT_EQ(n.states, (std::vector<int>{SnfStatus::SNF_DELIVERED}));
}

}  // namespace
