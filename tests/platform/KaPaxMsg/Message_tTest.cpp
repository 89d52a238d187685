/*
 * Checks that streamed parameters fill %N placeholders by number, that an unfilled %3 and a bare %
 * stay as written, and that Format(36) adds the catalog and id prefix while Format(16) does not.
 */
#include <gtest/gtest.h>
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
    w << 1 << "two";
    EXPECT_EQ(w.GetText(), "two then 1 then %3 and 100%");
    EXPECT_EQ(Error_t("plain").Format(36), "plain");
}
