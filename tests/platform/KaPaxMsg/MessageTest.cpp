/*
 * Checks message formatting and exception families. Streamed parameters fill the numbered %
 * placeholders, and Format(36) adds the catalog and id prefix while Format(16) does not. Runtime
 * and logic exceptions are caught by separate handlers.
 */
#include <gtest/gtest.h>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaPaxMsg;

TEST(Message, ParametersFillPlaceholdersInOrder) {
    MessageCatalog_t cat("nuv");
    CreateError_t m(cat, 16, "Unexpected null pointer encountered in %1.");
    m << "X::Y()";
    EXPECT_EQ(m.Format(16), "Unexpected null pointer encountered in X::Y().");
    EXPECT_EQ(m.Format(36), "nuv-16: Unexpected null pointer encountered in X::Y().");
    EXPECT_EQ(m.GetSeverity(), Severity_t::Error);

    CreateWarn_t w(cat, 7, "%2 then %1 then %3 and 100%");
    // %1 gets 1 and %2 gets "two"; %3 has no parameter and the final % has no digit, so both stay
    // as written.
    w << 1 << "two";
    EXPECT_EQ(w.GetText(), "two then 1 then %3 and 100%");
    // Without a catalog there is no id to put in front.
    EXPECT_EQ(Error_t("plain").Format(36), "plain");
}

TEST(Exception, FamiliesAreCaughtApart) {
    MessageCatalog_t cat("nuv");
    try {
        throw KaPaxIo::InterruptedIOException_t(CreateError_t(cat, 1, "timeout"));
    } catch (const RuntimeException_t& e) {
        EXPECT_STREQ(e.GetClassName(), "InterruptedIOException_t");
        EXPECT_EQ(e.GetMessageList().Format(16), "timeout");
    }
    bool logic = false;
    try {
        throw IllegalStateError_t("bad state");
    } catch (const RuntimeException_t&) {
        // Reaching this handler would mean IllegalStateError_t is a RuntimeException_t.
        FAIL() << "a logic error is not a runtime exception";
    } catch (const LogicError_t& e) {
        logic = true;
        EXPECT_NE(std::string(e.what()).find("bad state"), std::string::npos);
    }
    EXPECT_TRUE(logic);
    IllegalArgumentError_t a("x");
    IllegalArgumentError_t copy = a;
    EXPECT_EQ(copy.GetMessageList().GetCount(), 1);
}
