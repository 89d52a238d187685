#include <gtest/gtest.h>
#include <string>
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/String_t.h"

using KaPaxStr::MBS_t;
using KaPaxStr::String_t;

namespace {

// Stored records name the encoding of their texts; encoding 0 must give the very
// bytes of the default form, so old and new records read back alike.
TEST(MBS_t, DefaultEncodingGivesTheDefaultBytes) {
    const String_t path("datafiles/snf/\xC3\xA4pp");
    EXPECT_STREQ(MBS_t(path, MBS_t::DefaultEncoding).c_str(), MBS_t(path).c_str());
    EXPECT_EQ(MBS_t(path, 0).GetLength(), path.GetLength());

    const unsigned short text[] = {'s', 'n', 'f', 0x00E4, 0};
    EXPECT_STREQ(MBS_t(text, 0).c_str(), "snf\xC3\xA4");
    EXPECT_STREQ(MBS_t(static_cast<const unsigned short*>(nullptr), 0).c_str(), "");
}

TEST(MBS_t, UnknownEncodingIsRefused) {
    const unsigned short text[] = {'x', 0};
    for (int encoding : {1, -1, 65001}) {
        EXPECT_THROW(MBS_t(String_t("x"), encoding), KaPaxMsg::IllegalArgumentError_t) << encoding;
        EXPECT_THROW(MBS_t(text, encoding), KaPaxMsg::IllegalArgumentError_t) << encoding;
    }
}

}  // namespace
