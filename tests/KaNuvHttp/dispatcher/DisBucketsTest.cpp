/*
 * Checks DisBuckets, which keeps handlers in three doubly linked lists, numbered 1 to 3, with one
 * of them current. Insert puts a handler in the least filled bucket other than the current one,
 * Remove unlinks it and sets its bucket to 0, Rotate moves current on, and Activate moves a
 * handler out of the current bucket. After each change, the helpers walk every list to confirm
 * that links, bucket fields and counts agree.
 */
#include "KaNuvHttp/DisBuckets.h"
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

using KaNuvHttp::DisBuckets;
using KaNuvHttp::DisGeneralSocketHandler;

// A stub that reports itself inactive and gives fixed answers; the tests read only its next, prev
// and bucket fields.
class IdleHandler : public DisGeneralSocketHandler {
public:
    void Process(KaPaxIo::Connection_t&) override {}
    bool Close() override { return true; }
    bool IsActive() override { return false; }
    KaPaxArray::CharArray_t GetClientAppName() override { return KaPaxArray::CharArray_t("???"); }
    KaPaxArray::CharArray_t GetPeerName() override { return KaPaxArray::CharArray_t(""); }
    KaPaxArray::CharArray_t GetPeerPort() override { return KaPaxArray::CharArray_t("0"); }
    KaPaxArray::CharArray_t GetLocalAddress() override { return KaPaxArray::CharArray_t(""); }
    KaPaxArray::CharArray_t GetLocalPort() override { return KaPaxArray::CharArray_t("0"); }
};

// Walks a bucket from its head and checks the back links on the way.
std::vector<const DisGeneralSocketHandler*> Walk(const DisBuckets& b, int bucket) {
    std::vector<const DisGeneralSocketHandler*> seen;
    const DisGeneralSocketHandler* prev = nullptr;
    // Each node's prev must be the node visited just before it, starting from null at the head,
    // and its bucket field must be the list's number.
    for (const DisGeneralSocketHandler* h = b.GetHead(bucket); h; h = h->next) {
        EXPECT_EQ(h->prev, prev);
        EXPECT_EQ(h->bucket, bucket);
        seen.push_back(h);
        prev = h;
    }
    return seen;
}

void ExpectConsistent(const DisBuckets& b) {
    for (int bucket = 1; bucket <= 3; ++bucket)
        EXPECT_EQ(static_cast<int>(Walk(b, bucket).size()), b.GetCount(bucket)) << "bucket " << bucket;
}

TEST(DisBucketsTest, NewHandlersFillTheLeastFilledBucketsButNeverTheCurrentOne) {
    DisBuckets b;
    EXPECT_EQ(b.GetCurrent(), 3);
    std::vector<IdleHandler> handlers(6);
    std::vector<int> chosen;
    for (auto& h : handlers) {
        b.Insert(&h);
        chosen.push_back(h.bucket);
    }
    // All empty: 3 would win the tie but is current, so 2; then 1 is least filled; and so on.
    EXPECT_EQ(chosen, (std::vector<int>{2, 1, 2, 1, 2, 1}));
    // Bucket 3 stayed current throughout, so it never received a handler.
    EXPECT_EQ(b.GetCount(3), 0);
    ExpectConsistent(b);
}

struct ChoiceCase {
    int c1, c2, c3, current, expected;
};

class DisBucketsChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DisBucketsChoice, FollowsTheTieRules) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(DisBuckets::ChooseBucket(c.c1, c.c2, c.c3, c.current), c.expected);
}

// Among the two non-current buckets, the lower count wins. On a tie, these cases pick the bucket
// just below current, wrapping from 1 to 3: current 1 picks 3, current 2 picks 1, and current 3
// picks 2.
INSTANTIATE_TEST_SUITE_P(Cases, DisBucketsChoice,
                         ::testing::Values(ChoiceCase{0, 1, 1, 2, 1}, ChoiceCase{0, 1, 1, 1, 3},
                                           ChoiceCase{0, 1, 2, 1, 2}, ChoiceCase{1, 2, 0, 2, 3},
                                           ChoiceCase{1, 2, 0, 3, 1}, ChoiceCase{2, 0, 1, 1, 2},
                                           ChoiceCase{2, 0, 1, 2, 3}, ChoiceCase{1, 0, 1, 2, 1},
                                           ChoiceCase{1, 1, 1, 1, 3}, ChoiceCase{1, 1, 1, 3, 2},
                                           ChoiceCase{2, 1, 0, 3, 2}),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                             const ChoiceCase& c = info.param;
                             return "counts" + std::to_string(c.c1) + std::to_string(c.c2) + std::to_string(c.c3) +
                                    "current" + std::to_string(c.current);
                         });

TEST(DisBucketsTest, RemoveUnlinksOnceAndActivateLeavesTheCurrentBucket) {
    DisBuckets b;
    std::vector<IdleHandler> handlers(9);
    // With current 3, nine inserts alternate between buckets 2 and 1, leaving five handlers in
    // bucket 2 and four in bucket 1.
    for (auto& h : handlers) b.Insert(&h);
    ExpectConsistent(b);
    // Remove the middle, the head and the tail of a bucket.
    std::vector<const DisGeneralSocketHandler*> one = Walk(b, 1);
    ASSERT_GE(one.size(), 3u);
    // The middle handler is removed first, while head and tail are still separate nodes; a second
    // Remove of the same handler returns false.
    for (const DisGeneralSocketHandler* h : {one[1], one.front(), one.back()}) {
        // Walk hands out const pointers, but the handlers themselves are non-const elements of the
        // vector.
        auto* mutableH = const_cast<DisGeneralSocketHandler*>(h);
        EXPECT_TRUE(b.Remove(mutableH));
        EXPECT_EQ(mutableH->bucket, 0);
        EXPECT_FALSE(b.Remove(mutableH));
        ExpectConsistent(b);
    }
    b.Rotate();
    for (auto& h : handlers) {
        if (!b.IsInCurrent(&h)) continue;
        b.Activate(&h);
        EXPECT_FALSE(b.IsInCurrent(&h));
    }
    EXPECT_EQ(b.GetCount(b.GetCurrent()), 0);
    ExpectConsistent(b);
}

TEST(DisBucketsTest, RotationNamesTheBucketNeitherPurgedNorChosen) {
    DisBuckets b;
    std::vector<IdleHandler> handlers(30);
    std::set<int> currents;
    for (auto& h : handlers) {
        const int purged = b.GetCurrent();
        b.Rotate();
        // Each rotation moves current off the bucket it held, and the insert that follows avoids
        // the new current.
        EXPECT_NE(b.GetCurrent(), purged);
        b.Insert(&h);
        EXPECT_NE(h.bucket, b.GetCurrent());
        currents.insert(b.GetCurrent());
    }
    // Over 30 rotations, each of the three buckets served as current at least once.
    EXPECT_EQ(currents.size(), 3u);
    EXPECT_TRUE(b.AnyAbove(9));
    EXPECT_FALSE(b.AnyAbove(30));
    ExpectConsistent(b);
}

}  // namespace
