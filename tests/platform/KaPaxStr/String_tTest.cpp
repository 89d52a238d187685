/*
 * Checks String_t's null versus empty states, its searching and slicing, and conversion between
 * its UTF-8 text and UTF-16 units.
 */
#include <gtest/gtest.h>
#include "KaPaxStr/String_t.h"

using KaPaxStr::String_t;

TEST(String_t, NullIsDistinctFromEmpty) {
    String_t empty;
    EXPECT_TRUE(empty.IsNotNull());
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(String_t::Null.IsNull());
    EXPECT_TRUE(String_t(static_cast<const char*>(nullptr)).IsNull());
    // Null and empty compare unequal, though neither has characters.
    EXPECT_NE(empty, String_t::Null);
    EXPECT_EQ(String_t(""), empty);
}

TEST(String_t, SearchAndSlices) {
    String_t s("host.example.com");
    EXPECT_EQ(s.Find("."), 4);
    EXPECT_EQ(s.Find(".", 5), 12);
    // A start past the end gives -1 instead of failing.
    EXPECT_EQ(s.Find("x", 100), -1);
    EXPECT_EQ(s.ReverseFind("."), 12);
    EXPECT_EQ(s.Left(4), "host");
    EXPECT_EQ(s.Right(3), "com");
    EXPECT_EQ(s.Right(99), s);
    // Counts beyond the length are clamped: Right(99) returns the whole string, and a negative
    // Left gives empty.
    EXPECT_EQ(s.Left(-1), "");
    EXPECT_EQ(s.Mid(5, 7), "example");
    EXPECT_EQ(String_t("  a b \t").Trim(), "a b");
    // ToInt reads leading digits only and gives 0 when there are none.
    EXPECT_EQ(String_t("42abc").ToInt(), 42);
    EXPECT_EQ(String_t("abc").ToInt(), 0);
    EXPECT_EQ(String_t("aBc").ToUpper(), "ABC");
    EXPECT_EQ(String_t("a") + "b" + String_t("c"), "abc");
    EXPECT_EQ(KaPaxStr::NumToStr(18446744073709551615ull), "18446744073709551615");
}

TEST(String_t, Utf16RoundTrip) {
    // "Aé€😀"
    const unsigned short u[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
    String_t s(u);
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    KaPaxArray::UTF16CharArray_t back = s.ToUTF16();
    // The last character is a surrogate pair, so four characters take five units; in UTF-8 they
    // take 1+2+3+4 = 10 bytes.
    ASSERT_EQ(back.GetLength(), 5);
    EXPECT_EQ(KaPaxStr::Compare(back.GetData(), u), 0);
    KaPaxArray::CharArray_t bytes(u);
    EXPECT_EQ(bytes.GetLength(), 10);
    EXPECT_EQ(KaPaxArray::UTF16CharArray_t::Strlen(u), 5);
}

TEST(String_t, CompareUtf16IgnoringCase) {
    KaPaxArray::UTF16CharArray_t a("Body"), b("body");
    EXPECT_NE(KaPaxStr::Compare(a, b, false), 0);
    EXPECT_EQ(KaPaxStr::Compare(a, b, true), 0);
    EXPECT_LT(KaPaxStr::Compare(KaPaxArray::UTF16CharArray_t("a"), KaPaxArray::UTF16CharArray_t("b")), 0);
}

TEST(String_t, InvalidUtf8BecomesReplacement) {
    KaPaxArray::UTF16CharArray_t u("\xC3");
    ASSERT_EQ(u.GetLength(), 1);
    EXPECT_EQ(u[0], 0xFFFD);
}
