/*
 * Checks Uuid generation and text form: generated values print as 36 lowercase characters with
 * version 4 and the RFC variant, are not nil and do not repeat, and a default-constructed Uuid is
 * nil and prints as all zeros.
 */
#include <gtest/gtest.h>

#include <set>
#include "KaSecCore/Uuid.h"

namespace {

TEST(Uuid, TextIsLowerCaseVersion4WithRfcVariant) {
    auto wellFormed = [](const std::string& t) {
        // Index 14 holds the version digit; index 19 holds the variant digit, whose top bits 10
        // allow only 8, 9, a or b.
        if (t.size() != 36 || t[14] != '4' || std::string("89ab").find(t[19]) == std::string::npos) return false;
        for (size_t i = 0; i < t.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? t[i] != '-' : std::string("0123456789abcdef").find(t[i]) == std::string::npos) return false;
        }
        return true;
    };
    for (int i = 0; i < 50; ++i) {
        KaSecCore::Uuid u = KaSecCore::Uuid::GenerateUuid();
        std::string text = u.ToString().Std();
        EXPECT_TRUE(wellFormed(text)) << text;
        EXPECT_EQ(u.GetVersion(), 4);
        EXPECT_FALSE(u.IsNil());
    }
}

TEST(Uuid, GeneratedUuidsDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(KaSecCore::Uuid::GenerateUuid().ToString().Std());
    // The set drops duplicates, so any repeated text among the 1000 makes its size smaller.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_NE(KaSecCore::Uuid::GenerateUuid(), KaSecCore::Uuid::GenerateUuid());
}

TEST(Uuid, NilUuidText) {
    KaSecCore::Uuid nil;
    EXPECT_TRUE(nil.IsNil());
    EXPECT_EQ(nil.ToString().Std(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
