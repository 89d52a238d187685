#include <gtest/gtest.h>
#include <string>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaPaxMsg;

namespace {

// An exception that rebuilds its whole text (as a SOAP fault does after each
// change) replaces the list; what() must follow the new list, not a cached text.
TEST(Exception_tMessageList, ReplacingTheListReplacesTheText) {
    KaPaxIo::IOException_t e(Error_t("old text"));
    ASSERT_NE(std::string(e.what()).find("old text"), std::string::npos);

    MessageList_t l;
    l.Add(Error_t("first"));
    l.Add(Error_t("second"));
    e.SetMessageList(l);

    EXPECT_EQ(e.GetMessageList().GetCount(), 2);
    EXPECT_EQ(e.GetMessageList().Format(FormatText), "first; second");
    const std::string what = e.what();
    EXPECT_EQ(what.find("old text"), std::string::npos);
    EXPECT_NE(what.find("first; second"), std::string::npos);
    EXPECT_STREQ(e.GetClassName(), "IOException_t");
}

TEST(Exception_tMessageList, EmptyListClearsTheText) {
    RuntimeException_t e("something");
    e.SetMessageList(MessageList_t());
    EXPECT_TRUE(e.GetMessageList().IsEmpty());
    EXPECT_EQ(std::string(e.what()).find("something"), std::string::npos);
}

}  // namespace
