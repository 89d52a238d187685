/*
 * Tests SOAPFaultCode: how the base type is taken from the code text up to the first dot, the
 * predefined codes with their default strings, what == and != compare, and how IsCodeType matches
 * only whole dotted segments.
 */
#include "KaNuvSoap/SOAPFaultCode.h"
#include <gtest/gtest.h>

namespace {

using namespace KaNuvSoap;

TEST(SOAPFaultCodeTest, BaseTypesAndComparisons) {
    // The base type comes from the text before the first dot.
    EXPECT_EQ(SOAPFaultCode("Client.InvalidMessage", "x").GetBaseType(), SOAPFaultCode::Client);
    // ClientX has no dot after Client, so it is not a refinement and counts as user defined.
    EXPECT_EQ(SOAPFaultCode("ClientX", "x").GetBaseType(), SOAPFaultCode::UserDefined);
    EXPECT_EQ(SOAPFaultCode("VersionMismatch", "").GetBaseType(), SOAPFaultCode::VersionMismatch);
    // An out-of-range type keeps 9 as its base type but writes the code UserDefined with an empty
    // string.
    const SOAPFaultCode nine(static_cast<SOAPFaultCode::Type>(9));
    EXPECT_EQ(nine.GetCode(), "UserDefined");
    EXPECT_EQ(nine.GetString(), "");
    EXPECT_EQ(nine.GetBaseType(), 9);
    EXPECT_EQ(SOAPFaultCode().GetCode(), "UserDefined");
    // Comparing two codes looks at the code text only, never at the strings.
    EXPECT_TRUE(SOAPFaultCode(SOAPFaultCode::Server) == SOAPFaultCode("Server", "other"));
    EXPECT_TRUE(SOAPFaultCode(SOAPFaultCode::Server) == KaPaxStr::String_t("Server"));
    // Against a Type, == tests the base type; against another code, != compares the full text
    // Server.X with Server.
    EXPECT_TRUE(SOAPFaultCode("Server.X", "") == SOAPFaultCode::Server);
    EXPECT_TRUE(SOAPFaultCode("Server.X", "") != SOAPFaultCode(SOAPFaultCode::Server));
    EXPECT_EQ(SOAPFaultCode(SOAPFaultCode::MustUnderstand).GetString().Std().back(), '\'');
    SOAPFaultCode c("a.b", "s");
    // Assigning a Type replaces both the code and the string with that type's defaults.
    c = SOAPFaultCode::VersionMismatch;
    EXPECT_EQ(c.GetCode(), "VersionMismatch");
    EXPECT_EQ(c.GetString(), "The processing party found an invalid namespace for the SOAP Envelope element.");
}

TEST(SOAPFaultCodeTest, IsCodeTypeMatchesDottedRefinements) {
    const SOAPFaultCode c("Client.InvalidMessage", "");
    EXPECT_TRUE(c.IsCodeType(SOAPFaultCode::Client));
    EXPECT_TRUE(c.IsCodeType(KaPaxStr::String_t("Client.InvalidMessage")));
    EXPECT_TRUE(c.IsCodeType(KaPaxStr::String_t("Client")));
    EXPECT_TRUE(c.IsCodeType(SOAPFaultCode(SOAPFaultCode::Client)));
    // A match must end at a dot boundary, so a partial segment does not match.
    EXPECT_FALSE(c.IsCodeType(KaPaxStr::String_t("Client.Invalid")));
    // A pattern longer than the code never matches it.
    EXPECT_FALSE(c.IsCodeType(KaPaxStr::String_t("Client.InvalidMessage.More")));
    EXPECT_FALSE(SOAPFaultCode("ClientX", "").IsCodeType(KaPaxStr::String_t("Client")));
    EXPECT_FALSE(c.IsCodeType(SOAPFaultCode::Server));
}

}  // namespace
