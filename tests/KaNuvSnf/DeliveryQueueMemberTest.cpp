/*
 * Tests the ordering of DeliveryQueueMember through its operator<, which std::priority_queue uses,
 * so that true means the left order is delivered after the right one and the top of a heap is the
 * next order to deliver. With orderByPriority 0 the comparison uses the creation second and then
 * the RID, ignoring priority. With 1 it uses only the priority byte, and PriorityByte keeps the
 * low eight bits of the value. The table cases check single comparisons, and the heap tests check
 * the resulting pop order.
 */
#include "KaNuvSnf/DeliveryQueueMember.h"
#include <gtest/gtest.h>
#include <queue>
#include <string>
#include <vector>

using KaNuvSnf::DeliveryQueueMember;

namespace {

// Sets only the fields the comparison reads. The priority goes through PriorityByte, so 300 is
// stored as 44.
DeliveryQueueMember Order(int order, int64_t created, int priority, unsigned int rid) {
    DeliveryQueueMember m;
    m.orderByPriority = order;
    m.createTime = created;
    m.priority = DeliveryQueueMember::PriorityByte(priority);
    m.rid = rid;
    return m;
}

struct Case {
    const char* name;
    int order;
    // left: creation second, priority, RID; then the same for the right operand.
    int64_t leftCreated;
    int leftPriority;
    unsigned int leftRid;
    int64_t rightCreated;
    int rightPriority;
    unsigned int rightRid;
    // Whether the left order goes after the right one.
    bool leftAfter;
};

// The FIFO cases show that priority never matters there, and the priority cases show that time and
// RID do not either. -1 becomes 255, which is above 254, so that order is not after.
const Case Cases[] = {
    {"FifoSameSecondHigherRidGoesAfter", 0, 100, 0, 5, 100, 0, 3, true},
    {"FifoSameSecondLowerRidGoesFirst", 0, 100, 0, 3, 100, 0, 5, false},
    {"FifoSameOrderIsNotAfterItself", 0, 100, 0, 3, 100, 0, 3, false},
    {"FifoLaterSecondGoesAfterWhateverThePriority", 0, 101, 255, 1, 100, 0, 9, true},
    {"FifoEarlierSecondGoesFirstWhateverTheRid", 0, 99, 0, 9, 100, 200, 1, false},
    {"PriorityLowerGoesAfter", 1, 100, 3, 1, 100, 4, 2, true},
    {"PriorityHigherGoesFirstWhateverTheTime", 1, 200, 9, 9, 100, 4, 1, false},
    {"Priority300CountsAs44", 1, 100, 300, 1, 100, 45, 2, true},
    {"PriorityMinusOneCountsAs255", 1, 100, -1, 1, 100, 254, 2, false},
    {"PriorityEqualIsNotAfter", 1, 100, 7, 1, 100, 7, 2, false},
};

class DeliveryQueueMemberOrder : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(DeliveryQueueMemberOrder, LeftGoesAfterRightAsExpected) {
    const Case& c = GetParam();
    const DeliveryQueueMember left = Order(c.order, c.leftCreated, c.leftPriority, c.leftRid);
    const DeliveryQueueMember right = Order(c.order, c.rightCreated, c.rightPriority, c.rightRid);
    // operator< means "goes after", because priority_queue keeps its greatest element on top.
    EXPECT_EQ(left < right, c.leftAfter);
}

INSTANTIATE_TEST_SUITE_P(Examples, DeliveryQueueMemberOrder, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// 300 is 256 + 44, -1 wraps to 255 and 256 keeps no low bits, giving 0.
TEST(DeliveryQueueMemberTest, PriorityKeepsTheLowEightBits) {
    EXPECT_EQ(DeliveryQueueMember::PriorityByte(300), 44);
    EXPECT_EQ(DeliveryQueueMember::PriorityByte(-1), 255);
    EXPECT_EQ(DeliveryQueueMember::PriorityByte(256), 0);
}

// Two orders share second 100 and the lower RID 4 wins over 7. Second 150 (RID 2) and then second
// 200 (RID 1) follow, and priority 255 changes nothing. RID 4 is pushed back unchanged and is
// again greatest, giving 4, 4, 7, 2, 1.
TEST(DeliveryQueueMemberTest, FifoHeapGivesOldestFirstThenRidOrderAndAPushedBackOrderAgainFirst) {
    std::priority_queue<DeliveryQueueMember> queue;
    queue.push(Order(0, 200, 255, 1));
    queue.push(Order(0, 100, 0, 7));
    queue.push(Order(0, 100, 9, 4));
    queue.push(Order(0, 150, 0, 2));
    std::vector<unsigned int> rids;
    DeliveryQueueMember first = queue.top();
    queue.pop();
    rids.push_back(first.rid);
    // Pushed back unchanged: it comes up again at once.
    queue.push(first);
    while (!queue.empty()) {
        rids.push_back(queue.top().rid);
        queue.pop();
    }
    EXPECT_EQ(rids, (std::vector<unsigned int>{4, 4, 7, 2, 1}));
}

// The stored bytes are 44, 255 and 100, so the pop order is RID 2 (255), RID 3 (100), RID 1 (44).
TEST(DeliveryQueueMemberTest, PriorityHeapGivesHighestUnsignedPriorityFirst) {
    std::priority_queue<DeliveryQueueMember> queue;
    queue.push(Order(1, 100, 300, 1));
    queue.push(Order(1, 100, -1, 2));
    queue.push(Order(1, 100, 100, 3));
    std::vector<unsigned int> rids;
    while (!queue.empty()) {
        rids.push_back(queue.top().rid);
        queue.pop();
    }
    EXPECT_EQ(rids, (std::vector<unsigned int>{2, 3, 1}));
}
