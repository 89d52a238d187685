// The stores' operations in the forms that hand back the library's own views (key list, status view,
// buffered request) and the facade's forms that take the output request and the delivery queues:
// each answers as the form over the plain values does.
#include <gtest/gtest.h>
#include <cstddef>
#include <string>
#include <vector>
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/SnfBufferedRequestImpl.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfOutputRequestImpl.h"
#include "KaNuvSnf/support/DeliverySupport.h"
#include "KaNuvSnf/support/SnfClientSupport.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfStatus;
using KaPaxStr::String_t;

// Each test opens the store in SetUp. Requests reaches the request store behind the facade as
// const, so only its read forms are used.
class SnfStoreFormsTest : public DeliveryFixture {
protected:
    void SetUp() override { Open(); }
    const KaNuvSnf::SnfRequestStore& Requests() const { return *store_->GetRequestStore(); }
};

// Keys come in ascending order, which puts the first buffered request first. The cursor starts on
// it, Next is true only while it lands on a key, and after the last key IsAtEnd holds.
TEST_F(SnfStoreFormsTest, TheKeyListHoldsEveryRequestAscendingWithTheCursorOnTheFirst) {
    EXPECT_EQ(Requests().GetKeyList().GetSize(), 0);
    const unsigned int first = Buffer(*store_, {"http://a.example:1/"});
    const unsigned int second = Buffer(*store_, {"http://b.example:2/"});
    const KaNuvSnf::KeyList keys = Requests().GetKeyList();
    ASSERT_EQ(keys.GetSize(), 2);
    EXPECT_EQ(keys.GetCurrentKey(), first);
    EXPECT_TRUE(keys.Next());
    EXPECT_EQ(keys.GetCurrentKey(), second);
    EXPECT_FALSE(keys.Next());
    EXPECT_TRUE(keys.IsAtEnd());
}

// Only the second target is set to TIMED_OUT, so the view shows one pending target. The passed
// count rises from 5 to 6 for the one timed-out target rather than being overwritten.
TEST_F(SnfStoreFormsTest, TheStatusViewHoldsEachTargetAndCountsTheTimedOutOnes) {
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/", "http://b.example:2/"});
    store_->DeliveryPartlyDone(rid, Uid(*store_, "http://b.example:2/"), SnfStatus(SnfStatus::SNF_TIMED_OUT));
    int timedOut = 5;
    const KaNuvSnf::RequestStatus view = Requests().GetRequestStatus(rid, timedOut);
    EXPECT_EQ(view.GetTargetCount(), 2);
    EXPECT_EQ(view.GetStatusCount(SnfStatus(SnfStatus::SNF_PENDING)), 1);
    EXPECT_EQ(view.GetStatus(KaPaxArray::CharArray_t("http://b.example:2/")), SnfStatus(SnfStatus::SNF_TIMED_OUT));
    EXPECT_EQ(timedOut, 6);
    // Unknown: a view without entries, the count as it was.
    EXPECT_EQ(Requests().GetRequestStatus(rid + 100, timedOut).GetTargetCount(), 0);
    EXPECT_EQ(timedOut, 6);
}

// The RequestData form supplies the paths the handle form must match. The {7} options set the
// priority the handle reports.
TEST_F(SnfStoreFormsTest, TheBufferedRequestHoldsTheRequestAndGivesBothPathsOfItsBody) {
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/"}, "body", {7});
    KaNuvSnf::SnfRequestStore::RequestData d;
    String_t wantFull, wantRelative;
    ASSERT_TRUE(Requests().GetBufferedRequest(rid, d, wantFull, wantRelative));
    String_t full, relative;
    const KaNuvSnf::SnfBufferedRequest request = Requests().GetBufferedRequest(rid, full, relative);
    ASSERT_FALSE(request.IsNull());
    EXPECT_EQ(request.GetRID(), rid);
    EXPECT_EQ(request.GetPriority(), 7);
    EXPECT_EQ(full.Std(), wantFull.Std());
    EXPECT_EQ(relative.Std(), wantRelative.Std());
    // Unknown: an empty handle, the paths untouched.
    String_t keptFull("full"), keptRelative("relative");
    EXPECT_TRUE(Requests().GetBufferedRequest(rid + 100, keptFull, keptRelative).IsNull());
    EXPECT_EQ(keptFull.Std(), "full");
    EXPECT_EQ(keptRelative.Std(), "relative");
}

// After the queues are cleared, a refill gives one order in each host's queue, one per pending
// target.
TEST_F(SnfStoreFormsTest, ARefillIntoTheDeliveryQueuesGivesOneOrderPerPendingTarget) {
    const unsigned int rid = Buffer(*store_, {"http://a.example:1/", "http://b.example:2/"});
    handler_->ClearQueues();
    store_->FillQueues(handler_.get());
    EXPECT_EQ(handler_->GetSize(Key("a.example:1")), 1u);
    EXPECT_EQ(handler_->GetSize(Key("b.example:2")), 1u);
    EXPECT_EQ(handler_->PopDeliveryOrder(Key("a.example:1")).rid, rid);
    // Without queues (a null literal of any spelling too) the files are read and no order is made.
    handler_->ClearQueues();
    // Each null spelling must resolve to an overload that accepts it. The request count stays 1,
    // so reading without queues drops nothing.
    store_->FillQueues(static_cast<KaNuvSnf::DeliveryQueueHandler*>(nullptr));
    store_->FillQueues(nullptr);
    store_->FillQueues(0);
    store_->FillQueues(NULL);
    store_->FillQueues(static_cast<KaNuvSnf::IAddDeliveryOrder*>(nullptr));
    EXPECT_EQ(handler_->GetSize(Key("a.example:1")), 0u);
    EXPECT_EQ(store_->GetRequestCount(), 1u);
}

class SnfStoreAddFormTest : public DirFixture {};

TEST_F(SnfStoreAddFormTest, TheOutputRequestBuffersItselfAndANullOneIsRefused) {
    const KaPaxConfig::Configuration_t cfg = ClientConfig(dir_);
    KaNuvSnf::SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
    KaNuvSnf::SnfStore* store = client->GetStore();
    const KaNuvSnf::SnfOutputRequest::Options options;
    const KaNuvSnf::SnfOutputRequest request =
        client.CreateSnfOutputRequest(KaPaxNet::URI_t("http://127.0.0.1:1/x"), options);
    String_t full, relative;
    // The output request's implementation pointer is buffered directly. The full path it reports
    // is the store's buffer path followed by the relative one.
    const unsigned int rid = store->AddRequest(request.operator->(), full, relative, options);
    EXPECT_NE(rid, 0u);
    EXPECT_EQ(full.Std(), store->GetBufferPath().Std() + relative.Std());
    EXPECT_EQ(store->GetRequestSnfStatus(rid, KaPaxNet::URI_t("http://127.0.0.1:1/x")),
              SnfStatus(SnfStatus::SNF_PENDING));

    const unsigned int count = store->GetRequestCount();
    // A null implementation pointer is refused with message number 16 naming
    // SnfStore::AddRequest(), and the request count stays as it was.
    try {
        store->AddRequest(static_cast<KaNuvSnf::SnfOutputRequestImpl*>(nullptr), full, relative, options);
        ADD_FAILURE() << "a null request was buffered";
    } catch (const KaPaxMsg::Exception_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 16);
        EXPECT_NE(std::string(e.what()).find("SnfStore::AddRequest()"), std::string::npos) << e.what();
    }
    EXPECT_EQ(store->GetRequestCount(), count);
}

}  // namespace
