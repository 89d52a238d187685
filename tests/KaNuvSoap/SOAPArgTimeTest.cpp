/*
 * Tests SOAPArgTime's static conversions between an XSDTime record (hour, minute, second, zone
 * offset in minutes) and its text. Writing pads each field to two digits and adds ±hh:mm only for
 * a non-zero offset. Reading accepts loose forms and drops fractions and line breaks. Values past
 * the int range are refused with IOException_t message 28. A fixed list and a seeded random search
 * check that every accepted text, written again, reads back as the same record.
 */
#include "KaNuvSoap/SOAPArgTime.h"
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tuple>
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/IOException_t.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

std::string Fields(const char* text) {
    // Joins the four fields so each case compares a single string.
    const XSDTime t = SOAPArgTime::UnicodeToTime(U(text));
    return std::to_string(t.hour) + "," + std::to_string(t.minute) + "," + std::to_string(t.second) + "," +
           std::to_string(t.zoneOffset);
}

TEST(SOAPArgTimeTest, Writes) {
    EXPECT_EQ(N(SOAPArgTime::TimeToUnicode(XSDTime{9, 5, 3, 0})), "09:05:03");
    // Offset 330 minutes is written as +05:30, and -60 as -01:00. The zero offset above writes no
    // zone at all.
    EXPECT_EQ(N(SOAPArgTime::TimeToUnicode(XSDTime{10, 20, 30, 330})), "10:20:30+05:30");
    EXPECT_EQ(N(SOAPArgTime::TimeToUnicode(XSDTime{23, 59, 59, -60})), "23:59:59-01:00");
}

TEST(SOAPArgTimeTest, Reads) {
    EXPECT_EQ(Fields("10:20:30+05:30"), "10,20,30,330");
    // A colon before the zone's sign is accepted as well.
    EXPECT_EQ(Fields("10:20:30:+05:30"), "10,20,30,330");
    EXPECT_EQ(Fields("10:20:30-05:00"), "10,20,30,-300");
    EXPECT_EQ(Fields("10:20:30"), "10,20,30,0");
    EXPECT_EQ(Fields("10:20:30Z"), "10,20,30,0");
    EXPECT_EQ(Fields("23:59:59-01:00"), "23,59,59,-60");
    EXPECT_EQ(Fields("9:5:3"), "9,5,3,0");
    // Empty text and text with no digits give all zeros instead of an error.
    EXPECT_EQ(Fields(""), "0,0,0,0");
    EXPECT_EQ(Fields("junk"), "0,0,0,0");
}

TEST(SOAPArgTimeTest, FractionsAndLineBreaksAreSkipped) {
    EXPECT_EQ(Fields("10:20:30.5"), "10,20,30,0");
    // The fraction is skipped, and the +02:00 zone still gives 120 minutes.
    EXPECT_EQ(Fields("10:20:30.123456+02:00"), "10,20,30,120");
    EXPECT_EQ(Fields("10:20\n:30\r\n"), "10,20,30,0");
    EXPECT_EQ(Fields("1:2:3:99999999999"), "1,2,3,0") << "a fourth field is dropped unread";
}

int Refusal(const char* text) {
    // Gives the message number of the failure that IOFailureNumber catches around the read.
    return KaNuvSoapTest::IOFailureNumber([&] { SOAPArgTime::UnicodeToTime(U(text)); });
}

// A field or a zone past the int range names nothing the record holds: refused, never saturated
// or wrapped into another value (the zone's hours were multiplied by 60 past the 64-bit range).
TEST(SOAPArgTimeTest, ValuesPastTheRecordAreRefused) {
    EXPECT_EQ(Refusal("-00018446744073709551615:9"), 28);
    EXPECT_EQ(Refusal("+153722867280912931:0"), 28);
    EXPECT_EQ(Refusal("99999999999:1:2"), 28);
    EXPECT_EQ(Refusal("1:2147483648:2"), 28);
    EXPECT_EQ(Refusal("1:2:2147483648"), 28);
    // 35791394 × 60 + 8 = 2147483648, one past INT_MAX. With 09 and a minus sign, the next case
    // reaches -2147483649.
    EXPECT_EQ(Refusal("1:2:3+35791394:08"), 28) << "2^31 minutes east";
    EXPECT_EQ(Refusal("1:2:3-35791394:09"), 28) << "2^31 + 1 minutes west";
    EXPECT_EQ(Refusal("1:2:3+0:2147483648"), 28);
    EXPECT_EQ(Fields("2147483647:2147483647:2147483647"), "2147483647,2147483647,2147483647,0");
    // At 08 west the offset is -2147483648, exactly INT_MIN, so it is accepted. At 07 east the
    // next case gives INT_MAX.
    EXPECT_EQ(Fields("1:2:3-35791394:08"), "1,2,3,-2147483648");
    EXPECT_EQ(Fields("1:2:3+35791394:07"), "1,2,3,2147483647");
    // Leading zeros do not count toward the limit.
    EXPECT_EQ(Fields("0000000000000000000000000012:0:0"), "12,0,0,0");
}

// Reads the text; when it is accepted, its record is written and must read back as itself.
void ExpectRoundTrip(const std::string& text) {
    XSDTime first{};
    try {
        first = SOAPArgTime::UnicodeToTime(U(text.c_str()));
    } catch (const KaPaxIo::IOException_t& e) {
        // Only a message-28 refusal ends the check early. Any other exception escapes and fails
        // the test.
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 28) << text;
        return;
    }
    const std::string written = N(SOAPArgTime::TimeToUnicode(first));
    const XSDTime back = SOAPArgTime::UnicodeToTime(U(written.c_str()));
    EXPECT_EQ(std::make_tuple(back.hour, back.minute, back.second, back.zoneOffset),
              std::make_tuple(first.hour, first.minute, first.second, first.zoneOffset))
        << "'" << text << "' written '" << written << "'";
}

TEST(SOAPArgTimeTest, EveryAcceptedValueReadsBackAsItself) {
    // Edge texts: the int limits, a zone with extra fields, a fraction past double precision, and
    // bare signs or colons.
    for (const char* text : {"2147483647:2147483647:2147483647-35791394:08", "0:0:0+35791394:07", "1:2:3+0:2147483647",
                             "1:2:3-0:2147483647", "10:20:30:+05:30", "1:2:3+04:05:06", "1:2:3+04:05+06", "1:2:3-00:00",
                             "+", "-", ":", "1:2:3.9999999999999999999", "12-1:75", "5+6-7"})
        ExpectRoundTrip(text);
    // Texts made of the characters the reader acts on, bounded in count.
    std::mt19937 random(37);
    // '9' and '0' appear twice, so they are drawn more often.
    const std::string alphabet = "0123456789:+-.,9Z 0";
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 23 characters.
        std::string text(random() % 24, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        ExpectRoundTrip(text);
        // Stops at the first failure so a single mismatch does not print thousands of lines.
        if (HasFailure()) break;
    }
}

}  // namespace
