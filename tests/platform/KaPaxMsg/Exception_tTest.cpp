/*
 * Tests the message lists and families of KaPaxMsg and KaPaxIo exceptions. SetMessageList must
 * change what() to follow the new list, and an empty list must drop the old text. Runtime and
 * logic families must go to separate handlers, and a copy must keep its message.
 */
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
    // Replacing the list must change what(), so the constructor's text must no longer appear.
    e.SetMessageList(l);

    EXPECT_EQ(e.GetMessageList().GetCount(), 2);
    // Format(FormatText) joins the two messages with "; ".
    EXPECT_EQ(e.GetMessageList().Format(FormatText), "first; second");
    const std::string what = e.what();
    EXPECT_EQ(what.find("old text"), std::string::npos);
    EXPECT_NE(what.find("first; second"), std::string::npos);
    // The class name stays IOException_t after the list is replaced.
    EXPECT_STREQ(e.GetClassName(), "IOException_t");
}

TEST(Exception_tMessageList, EmptyListClearsTheText) {
    RuntimeException_t e("something");
    e.SetMessageList(MessageList_t());
    EXPECT_TRUE(e.GetMessageList().IsEmpty());
    EXPECT_EQ(std::string(e.what()).find("something"), std::string::npos);
}

}  // namespace

TEST(Exception, FamiliesAreCaughtApart) {
    MessageCatalog_t cat("nuv");
    try {
        // InterruptedIOException_t is caught as a RuntimeException_t and keeps its own class name.
        throw KaPaxIo::InterruptedIOException_t(CreateError_t(cat, 1, "timeout"));
    } catch (const RuntimeException_t& e) {
        EXPECT_STREQ(e.GetClassName(), "InterruptedIOException_t");
        EXPECT_EQ(e.GetMessageList().Format(16), "timeout");
    }
    bool logic = false;
    try {
        throw IllegalStateError_t("bad state");
    } catch (const RuntimeException_t&) {
        // This handler comes first, so an IllegalStateError_t that derived from RuntimeException_t
        // would land here; logic records that the LogicError_t handler ran instead.
        FAIL() << "a logic error is not a runtime exception";
    } catch (const LogicError_t& e) {
        logic = true;
        EXPECT_NE(std::string(e.what()).find("bad state"), std::string::npos);
    }
    EXPECT_TRUE(logic);
    IllegalArgumentError_t a("x");
    // The copy keeps its single message.
    IllegalArgumentError_t copy = a;
    EXPECT_EQ(copy.GetMessageList().GetCount(), 1);
}
