// The integer, boolean, string and URI converters, with the readers' handling of texts
// that are no number or beyond the type's range.
#include "KaNuvSoap/SOAPArgInt.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <limits>
#include <string>
#include "KaNuvSoap/SOAPArgBool.h"
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgLong.h"
#include "KaNuvSoap/SOAPArgShort.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUInt.h"
#include "KaNuvSoap/SOAPArgULong.h"
#include "KaNuvSoap/SOAPArgURI.h"
#include "KaNuvSoap/SoapTestSupport.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

// Reads like atoi, with leading space, a sign and trailing junk allowed, except that values past
// the int range clamp to its ends instead of overflowing.
TEST(SOAPArgIntTest, IntReadsAsAtoiAndClampsBeyondItsRange) {
    EXPECT_EQ(N(SOAPArgInt::IntToUnicode(-42)), "-42");
    EXPECT_EQ(SOAPArgInt::UnicodeToInt(U("12abc")), 12);
    EXPECT_EQ(SOAPArgInt::UnicodeToInt(U(" \t-7")), -7);
    EXPECT_EQ(SOAPArgInt::UnicodeToInt(U("+8")), 8);
    EXPECT_EQ(SOAPArgInt::UnicodeToInt(U("x1")), 0);
    EXPECT_EQ(SOAPArgInt::UnicodeToInt(U("")), 0);
    // 4294967295 fits 32 bits only as unsigned; as an int it clamps to 2147483647.
    EXPECT_EQ(SOAPArgInt::UnicodeToInt(U("4294967295")), std::numeric_limits<int>::max());
    EXPECT_EQ(SOAPArgInt::UnicodeToInt(U("-99999999999999999999999")), std::numeric_limits<int>::min());
}

// Anything the writer produces up to 4294967295 must read back, while negative texts become
// unsigned values.
TEST(SOAPArgIntTest, UIntReadsEveryTextItWrites) {
    EXPECT_EQ(N(SOAPArgUInt::UIntToUnicode(4294967295u)), "4294967295");
    EXPECT_EQ(SOAPArgUInt::UnicodeToUInt(U("4294967295")), 4294967295u);
    // "-1" reads as 4294967295, the unsigned form of -1.
    EXPECT_EQ(SOAPArgUInt::UnicodeToUInt(U("-1")), 4294967295u);
    EXPECT_EQ(SOAPArgUInt::UnicodeToUInt(U("12abc")), 12u);
    EXPECT_EQ(SOAPArgUInt::UnicodeToUInt(U("junk")), 0u);
    EXPECT_EQ(SOAPArgUInt::UnicodeToUInt(U("4294967296")), 4294967295u);
    // The expected 2147483648 is INT32_MIN taken as unsigned; wrapping -2147483649 modulo 2^32
    // would give 2147483647 instead.
    EXPECT_EQ(SOAPArgUInt::UnicodeToUInt(U("-2147483649")), 2147483648u);
}

TEST(SOAPArgIntTest, ShortClampsAndGivesZeroForNoNumber) {
    EXPECT_EQ(N(SOAPArgShort::ShortToUnicode(-32768)), "-32768");
    EXPECT_EQ(SOAPArgShort::UnicodeToShort(U(" 123x")), 123);
    // Past the short range the value clamps to 32767 or -32768, matching the int reader.
    EXPECT_EQ(SOAPArgShort::UnicodeToShort(U("40000")), 32767);
    EXPECT_EQ(SOAPArgShort::UnicodeToShort(U("-40000")), -32768);
    EXPECT_EQ(SOAPArgShort::UnicodeToShort(U("abc")), 0);
}

TEST(SOAPArgIntTest, LongAndULongExtremes) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min(), max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(N(SOAPArgLong::LongToUnicode(min)), "-9223372036854775808");
    EXPECT_EQ(SOAPArgLong::UnicodeToLong(U("-9223372036854775808")), min);
    EXPECT_EQ(SOAPArgLong::UnicodeToLong(U("9223372036854775807")), max);
    // One past the int64 maximum clamps to it instead of wrapping to the minimum.
    EXPECT_EQ(SOAPArgLong::UnicodeToLong(U("9223372036854775808")), max);
    EXPECT_EQ(SOAPArgLong::UnicodeToLong(U("-99999999999999999999")), min);
    EXPECT_EQ(SOAPArgLong::UnicodeToLong(U("none")), 0);
    const std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(N(SOAPArgULong::ULongToUnicode(umax)), "18446744073709551615");
    EXPECT_EQ(SOAPArgULong::UnicodeToULong(U("18446744073709551615")), umax);
    EXPECT_EQ(SOAPArgULong::UnicodeToULong(U("18446744073709551616")), umax);
    // As with UInt, "-1" reads as the largest unsigned value.
    EXPECT_EQ(SOAPArgULong::UnicodeToULong(U("-1")), umax);
    EXPECT_EQ(SOAPArgULong::UnicodeToULong(U("none")), 0u);
}

TEST(SOAPArgIntTest, BoolTexts) {
    EXPECT_EQ(N(SOAPArgBool::BoolToUnicode(true)), "true");
    EXPECT_EQ(N(SOAPArgBool::BoolToUnicode(false)), "false");
    // Only "true" in any case, or "1", reads as true, and surrounding spaces, tabs, CR and LF are
    // ignored.
    EXPECT_TRUE(SOAPArgBool::UnicodeToBool(U("TRUE")));
    EXPECT_TRUE(SOAPArgBool::UnicodeToBool(U("1")));
    EXPECT_TRUE(SOAPArgBool::UnicodeToBool(U("tRuE")));
    EXPECT_TRUE(SOAPArgBool::UnicodeToBool(U(" true")));
    EXPECT_TRUE(SOAPArgBool::UnicodeToBool(U(" true ")));
    EXPECT_TRUE(SOAPArgBool::UnicodeToBool(U("\n\tTrue\r\n")));
    EXPECT_TRUE(SOAPArgBool::UnicodeToBool(U(" 1\n")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U(" false ")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U(" 0 ")));
    // A space inside the word, text after it, or a vertical tab before it makes the value false,
    // and so does any other word.
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U("tr ue")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U("true x")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U("\vtrue")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U(" ")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U("yes")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U("")));
    EXPECT_FALSE(SOAPArgBool::UnicodeToBool(U("0")));
}

TEST(SOAPArgIntTest, ByteArrayTexts) {
    // Written as padded base64: one byte gives four characters ending in "==", and an empty array
    // gives empty text.
    EXPECT_EQ(N(SOAPArgByteArray::ByteArrayToUnicode(KaPaxArray::CharArray_t("A"))), "QQ==");
    EXPECT_EQ(N(SOAPArgByteArray::ByteArrayToUnicode(KaPaxArray::CharArray_t())), "");
    KaPaxArray::UTF16CharArray_t out = U("old");
    // The overload that fills out replaces what it held: "old" is gone afterwards.
    SOAPArgByteArray::ByteArrayToUnicode(KaPaxArray::CharArray_t("AB"), out);
    EXPECT_EQ(N(out), "QUI=");
    // White space inside the base64 text is skipped when it is read.
    EXPECT_EQ(SOAPArgByteArray::UnicodeToByteArray(U("Q Q\n= =")), KaPaxArray::CharArray_t("A"));
}

TEST(SOAPArgIntTest, StringAndUriTexts) {
    EXPECT_EQ(N(SOAPArgString::StringToUnicode("a\xC3\xA9")), "a\xC3\xA9");
    // A null pointer is written as empty text.
    EXPECT_EQ(N(SOAPArgString::StringToUnicode(nullptr)), "");
    // A character outside the 16-bit range, held in UTF-16 as a surrogate pair, must convert back
    // to the same four UTF-8 bytes.
    EXPECT_EQ(SOAPArgString::UnicodeToString(U("x\xF0\x9F\x98\x80")), KaPaxArray::CharArray_t("x\xF0\x9F\x98\x80"));
    EXPECT_EQ(N(SOAPArgURI::URIToUnicode(KaPaxNet::URI_t("http://h/p"))), "http://h/p");
    EXPECT_EQ(SOAPArgURI::UnicodeToURI(U("urn:a:b")), KaPaxNet::URI_t("urn:a:b"));
}

}  // namespace
