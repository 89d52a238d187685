/*
 * Checks that SnfStatus keeps the numbers 0 to 11 in a fixed order and turns any other number into
 * SNF_UNKNOWN, both when it is built and when it is assigned. It also checks that TargetStatusInfo
 * holds a target and a state, and that each SNF exception type can be caught as SnfException and
 * still carries its message. Last, it checks that an INotify handler which overrides nothing can
 * be used and that its callbacks do nothing.
 */
#include <gtest/gtest.h>
#include "KaNuvCore/Messages.h"
#include "KaNuvSnf/BufferLimitReachedException.h"
#include "KaNuvSnf/CorruptRequestException.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/InvalidKeyException.h"
#include "KaNuvSnf/InvalidRequestIDException.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/TargetStatusInfo.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvSnf::SnfStatus;

// 12 and -1 lie just past each end of the range, so they fold to SNF_UNKNOWN; 11 and 0 are the two
// ends and map as they are.
TEST(SnfStatusTest, NumbersOutsideTheRangeBecomeUnknown) {
    EXPECT_EQ(SnfStatus(12), SnfStatus::SNF_UNKNOWN);
    EXPECT_EQ(SnfStatus(-1), SnfStatus::SNF_UNKNOWN);
    EXPECT_EQ(SnfStatus(1000), SnfStatus::SNF_UNKNOWN);
    EXPECT_EQ(SnfStatus(11), SnfStatus::SNF_CANCELED);
    EXPECT_EQ(SnfStatus(0), SnfStatus::SNF_DELIVERED);
    SnfStatus s;
    EXPECT_EQ(static_cast<SnfStatus::Type>(s), SnfStatus::SNF_UNKNOWN);
    // Assignment from an int goes through the same range check as the constructor: 5 stays
    // SNF_RESERVED, while -7 becomes SNF_UNKNOWN.
    s = 5;
    EXPECT_EQ(s, SnfStatus::SNF_RESERVED);
    s = -7;
    EXPECT_EQ(s, SnfStatus::SNF_UNKNOWN);
    s = SnfStatus::SNF_FAILED;
    EXPECT_EQ(static_cast<int>(static_cast<SnfStatus::Type>(s)), 9);
}

TEST(SnfStatusTest, TheNumbersAreFixed) {
    const int expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const SnfStatus::Type all[] = {SnfStatus::SNF_DELIVERED,
                                   SnfStatus::SNF_PENDING,
                                   SnfStatus::SNF_REJECTED,
                                   SnfStatus::SNF_TARGET_INVALID,
                                   SnfStatus::SNF_TIMED_OUT,
                                   SnfStatus::SNF_RESERVED,
                                   SnfStatus::SNF_REMOVED_BY_LIMIT,
                                   SnfStatus::SNF_PARTLY_DELIVERED,
                                   SnfStatus::SNF_UNKNOWN,
                                   SnfStatus::SNF_FAILED,
                                   SnfStatus::SNF_TARGET_ID_MISMATCH,
                                   SnfStatus::SNF_CANCELED};
    // Values are compared by position, so reordering the enum or inserting a value into it fails
    // here.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<int>(all[i]), expected[i]);
}

TEST(SnfStatusTest, TargetStatusInfoHoldsTargetAndState) {
    KaNuvSnf::TargetStatusInfo info{KaPaxArray::CharArray_t("http://h/"), SnfStatus(1)};
    EXPECT_STREQ(info.target.GetData(), "http://h/");
    EXPECT_EQ(info.status, SnfStatus::SNF_PENDING);
}

// Throws Ex built from one message and catches it only through the SnfException base. The
// dynamic_cast shows the caught object is still an Ex, and the message number read back must be
// the one built above.
template <class Ex>
void CaughtAsSnfException() {
    const KaPaxMsg::Message_t m = KaNuvCore::Messages::Error(KaNuvCore::Messages::SnfBodyDirFailed) << "/x";
    try {
        throw Ex(m);
    } catch (const KaNuvSnf::SnfException& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 152);
        EXPECT_NE(dynamic_cast<const Ex*>(&e), nullptr);
    }
}

TEST(SnfExceptionTest, EverySubclassIsCaughtAsSnfExceptionWithItsMessage) {
    CaughtAsSnfException<KaNuvSnf::CorruptRequestException>();
    CaughtAsSnfException<KaNuvSnf::InvalidRequestIDException>();
    CaughtAsSnfException<KaNuvSnf::BufferLimitReachedException>();
    CaughtAsSnfException<KaNuvSnf::InvalidKeyException>();
    CaughtAsSnfException<KaNuvSnf::StoreFailedException>();
    EXPECT_STREQ(KaNuvSnf::StoreFailedException("x").GetClassName(), "StoreFailedException");
    // StoreFailedException can also be built from a plain string and is caught as
    // KaPaxMsg::RuntimeException_t. If it were not caught, the exception would escape and the test
    // would fail.
    try {
        throw KaNuvSnf::StoreFailedException("x");
    } catch (const KaPaxMsg::RuntimeException_t&) {
        SUCCEED();
    }
}

// A handler that overrides nothing can stand in for any handler: its calls do nothing.
TEST(INotifyTest, AHandlerThatOverridesNothingIsUsable) {
    struct Partial : KaNuvSnf::INotify {
        int finished = 0;
        void RequestProcessingFinished(unsigned int, KaNuvSnf::RequestStatus&) override { ++finished; }
    };
    Partial partial;
    KaNuvSnf::INotify& asInterface = partial;
    // The views are not built here: the callbacks only pass them on.
    alignas(16) char storage[64] = {};
    auto& status = *reinterpret_cast<KaNuvSnf::RequestStatus*>(storage);
    auto& request = *reinterpret_cast<KaNuvSnf::SnfBufferedRequest*>(storage);
    asInterface.RequestProcessingFinished(1, status);
    EXPECT_EQ(partial.finished, 1);
    // A plain INotify can be built, and both its callbacks return without any effect. Partial's
    // count staying at 1 shows these calls on a separate object never reach its override.
    KaNuvSnf::INotify plain;
    plain.RequestProcessingFinished(1, status);
    plain.RequestTimedOut(2, status, request);
    EXPECT_EQ(partial.finished, 1);
}

}  // namespace
