/*
 * Tests TraceText, a builder that collects pieces appended with << and joins them into one text on
 * GetMsg. Appending may continue after GetMsg. Each input type has its own form: raw bytes in
 * braces with unprintable bytes as dots, UTF-16 units escaped like XML, AsHex with a width taken
 * from the value, pointers in hex, and messages with their catalog id. Empty and null inputs add
 * nothing.
 */
#include <gtest/gtest.h>
#include <climits>
#include <functional>
#include <string>
#include "KaNuvCore/TraceText.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxNet/URI_t.h"
#include "support/CaseName.h"

using KaNuvCore::TraceText;

namespace {
// Runs fill on a fresh builder and copies GetMsg's text into a std::string while the builder is
// still alive.
std::string Text(const std::function<void(TraceText&)>& fill) {
    TraceText t;
    fill(t);
    return t.GetMsg();
}
}  // namespace

TEST(TraceText, EmptyBuilderYieldsEmptyText) {
    TraceText t;
    EXPECT_STREQ(t.GetMsg(), "");
}

TEST(TraceText, SinglePieceIsReturnedWithoutJoining) {
    TraceText t;
    const char* src = "only";
    t << src;
    const char* first = t.GetMsg();
    EXPECT_STREQ(first, "only");
    EXPECT_NE(first, src);  // a copy was taken at append
    // A second call with nothing appended returns the very same pointer.
    EXPECT_EQ(t.GetMsg(), first);
}

TEST(TraceText, PiecesJoinAndAppendingAfterGetMsgExtends) {
    TraceText t;
    t << "a"
      << "bc" << 12;
    EXPECT_STREQ(t.GetMsg(), "abc12");
    // GetMsg may be called repeatedly. Pieces appended after it are still added behind the text
    // already joined.
    EXPECT_STREQ(t.GetMsg(), "abc12");
    t << "-"
      << "z";
    EXPECT_STREQ(t.GetMsg(), "abc12-z");
}

TEST(TraceText, ManyPiecesJoinInOrder) {
    TraceText t;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        t << i << ",";
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(std::string(t.GetMsg()), expected);
}

// Only destruction runs here, so all 20000 pieces are released without ever being joined.
TEST(TraceText, ManyPiecesAreFreedWithoutGetMsg) {
    TraceText t;
    for (int i = 0; i < 20000; ++i) t << "x";
}

// Null pointers, "", an empty and a null String_t, an empty UTF-16 array, a null UTF-16 pointer
// and the unit 0 each add nothing, leaving "[]".
TEST(TraceText, EmptyInputsChangeNothing) {
    const char* nullText = nullptr;
    const unsigned short* nullUtf16 = nullptr;
    EXPECT_EQ(Text([&](TraceText& t) {
                  t << "[" << nullText << "" << KaPaxStr::String_t() << KaPaxStr::String_t::Null
                    << KaPaxArray::UTF16CharArray_t() << nullUtf16 << static_cast<unsigned short>(0) << "]";
              }),
              "[]");
}

struct BinaryCase {
    const char* data;
    int length;
    const char* expected;
};

class TraceTextBinary : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(TraceTextBinary, ShowsPrintableBytesAndCarriageReturns) {
    const BinaryCase& c = GetParam();
    EXPECT_EQ(Text([&](TraceText& t) { t.AppendBinary(c.data, c.length); }), c.expected);
}

// Bytes 0x20 to 0x7E and carriage returns are kept; every other byte becomes a dot, all inside
// braces. For example, "a\r\n" gives {a\r.}. A null pointer gives no braces at all, while a zero
// or negative length gives {}.
INSTANTIATE_TEST_SUITE_P(Table, TraceTextBinary,
                         ::testing::Values(BinaryCase{"a\r\n", 3, "{a\r.}"}, BinaryCase{"\x80", 1, "{.}"},
                                           BinaryCase{"abc", 0, "{}"}, BinaryCase{nullptr, 5, ""},
                                           BinaryCase{"\x1f\x20\x7e\x7f\xff", 5, "{. ~..}"},
                                           BinaryCase{"a\0b", 3, "{a.b}"}, BinaryCase{"xyz", -4, "{}"}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.data); });

// CharArray_t goes through the same binary form, so an empty array still shows {}.
TEST(TraceText, CharArrayPrintsInBinaryForm) {
    KaPaxArray::CharArray_t a("GET\r\n", 5);
    EXPECT_EQ(Text([&](TraceText& t) { t << a; }), "{GET\r.}");
    EXPECT_EQ(Text([&](TraceText& t) { t << KaPaxArray::CharArray_t(); }), "{}");
}

struct UnitCase {
    unsigned short unit;
    const char* expected;
};

class TraceTextUnit : public ::testing::TestWithParam<UnitCase> {};

TEST_P(TraceTextUnit, EscapesLikeXml) {
    EXPECT_EQ(Text([&](TraceText& t) { t << GetParam().unit; }), GetParam().expected);
}

// Unit 0 adds nothing and '&' becomes &amp;. The other units below 0x80 in the table stay as they
// are. From 0x80 up, a unit is written as &hex; with two digits below 0x100 and four from 0x100,
// so 0x00E9 gives &E9; and 0x100 gives &0100;.
INSTANTIATE_TEST_SUITE_P(Table, TraceTextUnit,
                         ::testing::Values(UnitCase{'&', "&amp;"}, UnitCase{0x00E9, "&E9;"}, UnitCase{0x20AC, "&20AC;"},
                                           UnitCase{0x0041, "A"}, UnitCase{0, ""}, UnitCase{0x7F, "\x7f"},
                                           UnitCase{0x80, "&80;"}, UnitCase{0xFF, "&FF;"}, UnitCase{0x100, "&0100;"},
                                           UnitCase{0xFFFF, "&FFFF;"}),
                         [](const auto& info) {
                             return KaNuvTest::CaseName(info.index, "unit", std::to_string(info.param.unit));
                         });

// The value is taken as unsigned in its own type and shown in the fewest of 2, 4 or 8 digits that
// hold it. So -1 gives FF as signed char, FFFF as short and FFFFFFFF as int, while 256 gives 0100.
TEST(TraceText, AsHexKeepsTheWidthOfItsArgument) {
    struct Case {
        TraceText::AsHex h;
        const char* expected;
    } cases[] = {
        {TraceText::AsHex(static_cast<signed char>(-1)), "{FF}"},
        {TraceText::AsHex(static_cast<short>(-1)), "{FFFF}"},
        {TraceText::AsHex(-1), "{FFFFFFFF}"},
        {TraceText::AsHex(255), "{FF}"},
        {TraceText::AsHex(0), "{00}"},
        {TraceText::AsHex(256), "{0100}"},
        {TraceText::AsHex(65535), "{FFFF}"},
        {TraceText::AsHex(65536), "{00010000}"},
        {TraceText::AsHex(0x80000000u), "{80000000}"},
        {TraceText::AsHex(static_cast<short>(-32768)), "{8000}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text([&](TraceText& t) { t << c.h; }), c.expected) << c.expected;
    }
}

TEST(TraceText, NumbersAndTruthValues) {
    EXPECT_EQ(Text([](TraceText& t) { t << -5 << " " << INT_MIN; }), "-5 -2147483648");
    EXPECT_EQ(Text([](TraceText& t) { t << 4294967295u; }), "4294967295");
    // The largest 64-bit value and 2^40 show that 64-bit numbers are not cut to 32 bits.
    EXPECT_EQ(Text([](TraceText& t) { t << 18446744073709551615ULL; }), "18446744073709551615");
    EXPECT_EQ(Text([](TraceText& t) { t << 1099511627776ULL; }), "1099511627776");
    EXPECT_EQ(Text([](TraceText& t) { t << true << "/" << false; }), "true/false");
    EXPECT_EQ(Text([](TraceText& t) { t << static_cast<size_t>(42) << -7L << -9LL; }), "42-7-9");
}

TEST(TraceText, PointersInHexadecimal) {
    // Pointers print with 0x and uppercase digits, without padding; null prints as 0x0.
    EXPECT_EQ(Text([](TraceText& t) { t << reinterpret_cast<void*>(0xBEEF1234); }), "0xBEEF1234");
    EXPECT_EQ(Text([](TraceText& t) { t << static_cast<void*>(nullptr); }), "0x0");
}

TEST(TraceText, StringsAndUtf16TextsInTheLocalCodePage) {
    const unsigned short gruss[] = {'G', 'r', 0xFC, 0xDF, 'e', 0};
    // The two units above 0x7F each come out as two bytes, so this expectation assumes a UTF-8
    // local code page.
    EXPECT_EQ(Text([&](TraceText& t) { t << gruss; }),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    // Length 5 leaves out the terminating zero.
    EXPECT_EQ(Text([&](TraceText& t) { t << KaPaxArray::UTF16CharArray_t(gruss, 5); }),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    EXPECT_EQ(Text([](TraceText& t) { t << KaPaxStr::String_t("h\xC3\xA9llo"); }), "h\xC3\xA9llo");
}

TEST(TraceText, UriPrintsItsText) {
    KaPaxNet::URI_t u("http://host:8080/a/b?q=1");
    EXPECT_EQ(Text([&](TraceText& t) { t << u; }), "http://host:8080/a/b?q=1");
}

TEST(TraceText, MessagesAndExceptionsCarryTheirCatalogId) {
    KaPaxMsg::MessageCatalog_t cat("nuv");
    KaPaxMsg::CreateError_t m(cat, 16, "Unexpected null pointer encountered in %1.");
    m << "X::Y()";
    // A message prints as catalog-number, a colon, then its text with %1 filled.
    EXPECT_EQ(Text([&](TraceText& t) { t << m; }), "nuv-16: Unexpected null pointer encountered in X::Y().");

    KaPaxMsg::RuntimeException_t e(m);
    e.AddMessage(KaPaxMsg::CreateWarn_t(cat, 15, "Memory allocation error in %1.") << "Z::Z");
    // The messages of an exception are joined with "; " in the order they were added.
    EXPECT_EQ(Text([&](TraceText& t) { t << e; }),
              "nuv-16: Unexpected null pointer encountered in X::Y().; nuv-15: Memory allocation error in Z::Z.");
    // An exception without a catalog message prints only its text.
    EXPECT_EQ(Text([](TraceText& t) { t << KaPaxMsg::Exception_t("plain"); }), "plain");
}
