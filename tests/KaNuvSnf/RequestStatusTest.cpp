/*
 * Exercises RequestStatus, a view built from a vector of TargetStatusInfo entries that pair target
 * text with an SnfStatus. It checks the summary status derived from all targets, lookup of one
 * target's status by exact text, counts per status, and the cursor (GetCurrent, Next, IsAtEnd,
 * Reset). It also checks the errors raised by an empty view and by a default-constructed handle.
 */
#include "KaNuvSnf/RequestStatus.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvSnf/RequestStatusImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/MessageNumber.h"

using KaNuvSnf::RequestStatus;
using KaNuvSnf::SnfStatus;
using KaNuvSnf::TargetStatusInfo;
using KaNuvTest::MessageNumber;

namespace {

// Builds one entry per state, with target text numbered from 0 in order, so each entry's text is
// distinct and entry 0 can be recognised.
RequestStatus View(const std::vector<int>& states) {
    std::vector<TargetStatusInfo> entries;
    int n = 0;
    for (int s : states) {
        const std::string uri = "http://host" + std::to_string(n++) + ".example/";
        entries.push_back(TargetStatusInfo{KaPaxArray::CharArray_t(uri), SnfStatus(s)});
    }
    return RequestStatus(entries);
}

struct SummaryCase {
    const char* name;
    std::vector<int> states;
    int summary;
};

class RequestStatusSummary : public ::testing::TestWithParam<SummaryCase> {};

// Summaries as the table expects them: all 0 gives 0, all 1 gives 1, 0 mixed with 1 gives 7, and
// any 4, 6, 8 or 11 gives 9 whatever the others are. An empty list gives 1.
const SummaryCase SummaryCases[] = {
    {"DeliveredAndPendingIsPartly", {0, 1}, 7},
    {"AllDeliveredIsDelivered", {0, 0}, 0},
    {"AllPendingIsPending", {1, 1}, 1},
    {"TimedOutIsFailed", {0, 4}, 9},
    {"NoTargetsIsPending", {}, 1},
    {"StoredUnknownIsFailed", {1, 8}, 9},
    {"RemovedByLimitIsFailed", {6}, 9},
    {"CanceledBeforePendingIsFailed", {11, 1, 0}, 9},
    {"OneDeliveredIsDelivered", {0}, 0},
};

}  // namespace

TEST_P(RequestStatusSummary, SummaryStateFollowsTheTargets) {
    EXPECT_EQ(static_cast<int>(View(GetParam().states).GetStatus()), GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestStatusSummary, ::testing::ValuesIn(SummaryCases),
                         [](const ::testing::TestParamInfo<SummaryCase>& info) {
                             return std::string(info.param.name);
                         });

// Lookup matches the exact text and returns the first match: the a entry gives SNF_REJECTED (2),
// not the later SNF_PENDING. Unknown text, including the a text without its trailing slash, gives
// 8.
TEST(RequestStatusTest, TargetLookupFindsTheFirstEqualTextElseUnknown) {
    std::vector<TargetStatusInfo> entries = {
        {KaPaxArray::CharArray_t("http://a.example/"), SnfStatus(SnfStatus::SNF_REJECTED)},
        {KaPaxArray::CharArray_t("http://b.example/"), SnfStatus(SnfStatus::SNF_DELIVERED)},
        {KaPaxArray::CharArray_t("http://a.example/"), SnfStatus(SnfStatus::SNF_PENDING)},
    };
    RequestStatus view(entries);
    EXPECT_EQ(static_cast<int>(view.GetStatus(KaPaxArray::CharArray_t("http://a.example/"))), 2);
    EXPECT_EQ(static_cast<int>(view.GetStatus(KaPaxArray::CharArray_t("http://b.example/"))), 0);
    EXPECT_EQ(static_cast<int>(view.GetStatus(KaPaxArray::CharArray_t("http://c.example/"))), 8);
    EXPECT_EQ(static_cast<int>(view.GetStatus(KaPaxArray::CharArray_t("http://a.example"))), 8);
}

// The cursor starts on entry 0, Next returns false once it moves past the last entry, and Reset
// returns true. A pointer returned by GetCurrent stays valid across the walk and the Reset.
TEST(RequestStatusTest, CountsAndCursor) {
    RequestStatus view = View({4, 0, 4});
    EXPECT_EQ(view.GetTargetCount(), 3);
    EXPECT_EQ(view.GetStatusCount(SnfStatus(4)), 2);
    EXPECT_EQ(view.GetStatusCount(SnfStatus(1)), 0);
    const TargetStatusInfo* first = view.GetCurrent();
    EXPECT_EQ(std::string(first->target.GetData()), "http://host0.example/");
    EXPECT_TRUE(view.Next());
    EXPECT_EQ(static_cast<int>(view.GetCurrent()->status), 0);
    EXPECT_TRUE(view.Next());
    EXPECT_FALSE(view.Next());
    EXPECT_TRUE(view.IsAtEnd());
    EXPECT_TRUE(view.Reset());
    // The pointer handed out earlier still points at the first entry.
    EXPECT_EQ(view.GetCurrent(), first);
}

// A view with no targets is already at its end, and GetCurrent throws 149 with a message naming
// RequestStatusImpl::GetCurrent(void).
TEST(RequestStatusTest, EmptyViewIsPendingAndItsCurrentThrows149) {
    RequestStatus view = View({});
    EXPECT_EQ(view.GetTargetCount(), 0);
    EXPECT_TRUE(view.IsAtEnd());
    try {
        view.GetCurrent();
        FAIL() << "no exception";
    } catch (const KaPaxMsg::Exception_t& e) {
        EXPECT_EQ(MessageNumber(e), 149);
        EXPECT_NE(std::string(e.what()).find("RequestStatusImpl::GetCurrent(void)"), std::string::npos);
    }
}

// A default-constructed handle has nothing behind it. Every call throws IllegalStateError_t, which
// for GetTargetCount is number 16 and names the operation.
TEST(RequestStatusTest, EmptyHandleThrows16NamingTheOperation) {
    RequestStatus none;
    try {
        none.GetTargetCount();
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 16);
        EXPECT_NE(std::string(e.what()).find("RequestStatus::GetTargetCount()"), std::string::npos);
    }
    EXPECT_THROW(none.GetStatus(), KaPaxMsg::IllegalStateError_t);
    EXPECT_THROW(none.IsAtEnd(), KaPaxMsg::IllegalStateError_t);
    EXPECT_THROW(none.Reset(), KaPaxMsg::IllegalStateError_t);
}
