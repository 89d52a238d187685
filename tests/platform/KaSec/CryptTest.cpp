/*
 * Checks Crypt::Encrypt: the output length for a two-character text, that two encryptions of one
 * text differ and do not contain the plain text, and that text longer than MaxPlainBytes throws
 * SecCoreException.
 */
#include <gtest/gtest.h>

#include "KaSecCore/Crypt.h"
#include "KaSecCore/SecCoreException.h"

namespace {

TEST(Crypt, TrialEncryptionOfTwoCharactersGivesNonceCipherAndTag) {
    KaPaxArray::CharArray_t out;
    int n = KaSecCore::Crypt::Encrypt("ok", out);
    // The test name gives the parts: 12 bytes of nonce, then 2 cipher bytes for "ok", then a
    // 16-byte tag, which makes 30.
    EXPECT_EQ(n, 12 + 2 + 16);
    EXPECT_EQ(out.GetLength(), n);
}

TEST(Crypt, FreshKeyEveryTime) {
    KaPaxArray::CharArray_t a, b;
    KaSecCore::Crypt::Encrypt("same text", a);
    KaSecCore::Crypt::Encrypt("same text", b);
    // Equal input must still give different output, and the plain text must not show up anywhere
    // in the bytes.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.View().find("same text"), std::string_view::npos);
}

TEST(Crypt, TooLongTextThrowsSecCoreException) {
    // Built one byte past the limit, so even the smallest text that is too long must be refused.
    KaPaxArray::CharArray_t big(KaSecCore::Crypt::MaxPlainBytes + 1);
    KaPaxArray::CharArray_t out;
    EXPECT_THROW(KaSecCore::Crypt::Encrypt(big, out), KaSecCore::SecCoreException);
}

}  // namespace
