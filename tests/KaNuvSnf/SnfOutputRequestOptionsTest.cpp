/*
 * Tests SnfOutputRequest::Options through the OptionsImpl view that GetImpl returns. They cover
 * the defaults, setters chained on one object, copies and assignments that keep their own settings
 * afterwards, and a method name outside the usual set that is kept as given.
 */
#include <gtest/gtest.h>
#include "KaNuvSnf/SnfOutputRequest.h"

namespace {

using Options = KaNuvSnf::SnfOutputRequest::Options;
using OptionsImpl = KaNuvSnf::SnfOutputRequest::OptionsImpl;

TEST(SnfOutputRequestOptionsTest, Defaults) {
    Options options;
    // GetImpl is the only way these tests read the settings: Options itself shows no getters here.
    const OptionsImpl& impl = OptionsImpl::GetImpl(options);
    EXPECT_TRUE(impl.GetTargetID().IsEmpty());
    EXPECT_FALSE(impl.TargetIDSet());
    EXPECT_TRUE(impl.SendDirectly());
    EXPECT_TRUE(impl.GetHttpMethod() == KaNuvHttp::HttpMethodTable::PUT);
    EXPECT_STREQ(impl.GetHttpMethod().GetName(), "PUT");
    EXPECT_FALSE(impl.GetRcMode());
}

// Chained setters return the Options, so one statement sets all three values. The copy is changed
// right after it is made, and the original is checked afterwards, so any setting the two shared
// would show up in the original.
TEST(SnfOutputRequestOptionsTest, SettersChainAndACopyOwnsItsOwnSettings) {
    Options options;
    options.SetTargetID(KaPaxStr::String_t("id1")).SendDirectly(false).SetHttpMethod(KaNuvHttp::HttpMethod("POST"));
    Options copy(options);
    copy.SetTargetID(KaPaxStr::String_t("id2")).SendDirectly(true);
    // RcMode is set through the impl view rather than the Options chain. The original must still
    // answer false for it.
    OptionsImpl::GetImpl(copy).SetRcMode(true);
    const OptionsImpl& first = OptionsImpl::GetImpl(options);
    EXPECT_EQ(first.GetTargetID().Std(), "id1");
    EXPECT_TRUE(first.TargetIDSet());
    EXPECT_FALSE(first.SendDirectly());
    EXPECT_TRUE(first.GetHttpMethod() == KaNuvHttp::HttpMethodTable::POST);
    EXPECT_FALSE(first.GetRcMode());
    EXPECT_EQ(OptionsImpl::GetImpl(copy).GetTargetID().Std(), "id2");
    EXPECT_TRUE(OptionsImpl::GetImpl(copy).GetHttpMethod() == KaNuvHttp::HttpMethodTable::POST);

    Options assigned;
    assigned = options;
    // Setting an empty ID leaves TargetIDSet false, while the earlier assigned object still reads
    // "id1".
    options.SetTargetID(KaPaxStr::String_t(""));
    EXPECT_EQ(OptionsImpl::GetImpl(assigned).GetTargetID().Std(), "id1");
    EXPECT_FALSE(OptionsImpl::GetImpl(options).TargetIDSet());
}

TEST(SnfOutputRequestOptionsTest, AnExtensionMethodKeepsItsName) {
    Options options;
    options.SetHttpMethod(KaNuvHttp::HttpMethod("RCCOMM"));
    EXPECT_STREQ(OptionsImpl::GetImpl(options).GetHttpMethod().GetName(), "RCCOMM");
}

}  // namespace
