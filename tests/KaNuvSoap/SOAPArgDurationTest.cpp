/*
 * Tests the XML Schema duration converter between text such as "P1Y2M3DT4H5M6.5S" and an
 * XSDDuration that holds a sign flag, five integer fields and a double of seconds. The writer must
 * leave out zero fields, fold a negative field into the leading sign, and drop seconds that are
 * not finite. The reader is lenient: designators it does not know, stray numbers and empty text
 * give zero fields, and years past the int range clamp. Written texts must read back with the same
 * sign and values.
 */
#include "KaNuvSoap/SOAPArgDuration.h"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <string>
#include "KaNuvSoap/SoapTestSupport.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

std::string Text(XSDDuration d) { return N(SOAPArgDuration::DurationToUnicode(d)); }

// Formats a read duration as its sign and then years, months, days, hours, minutes and seconds;
// "%g" prints 1000000 seconds as "1e+06".
std::string Fields(const char* text) {
    const XSDDuration d = SOAPArgDuration::UnicodeToDuration(U(text));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", d.seconds);
    return std::string(d.positive ? "+" : "-") + std::to_string(d.years) + "," + std::to_string(d.months) + "," +
           std::to_string(d.days) + "," + std::to_string(d.hours) + "," + std::to_string(d.minutes) + "," + seconds;
}

TEST(SOAPArgDurationTest, Writes) {
    EXPECT_EQ(Text({true, 1, 2, 3, 4, 5, 6.5}), "P1Y2M3DT4H5M6.5S");
    // An all-zero duration is written as "PT0S" instead of a bare "P"; a false sign flag adds '-'.
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, 0}), "PT0S");
    EXPECT_EQ(Text({false, 0, 0, 0, 0, 0, 0}), "-PT0S");
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, -0.0}), "PT0S");
    // Seconds that are NaN or infinite are written as zero, keeping the sign flag.
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()}), "PT0S");
    EXPECT_EQ(Text({false, 0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()}), "-PT0S");
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, std::numeric_limits<double>::infinity()}), "PT0S");
    // A negative field with a positive flag moves the '-' to the front of the whole text.
    EXPECT_EQ(Text({true, 0, 0, 0, 0, -30, 0}), "-PT30M");
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, 1.5}), "PT1.5S");
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, 1e6}), "PT1000000S");
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, 0.1}), "PT0.1S");
    // INT32_MIN years are written with their full magnitude, 2147483648, which does not fit an
    // int.
    EXPECT_EQ(Text({true, INT32_MIN, 0, 0, 0, 0, 0}), "-P2147483648Y");
    EXPECT_EQ(Text({true, 0, 1, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()}), "P1M");
    // 1e300 seconds are written without an exponent: "PT", 301 digits and "S" make 304 characters.
    EXPECT_EQ(Text({true, 0, 0, 0, 0, 0, 1e300}).size(), 304u);
}

TEST(SOAPArgDurationTest, Reads) {
    EXPECT_EQ(Fields("P1Y2M3DT4H5M6.5S"), "+1,2,3,4,5,6.5");
    EXPECT_EQ(Fields("P1Y2M3DT4H5M6,5S"), "+1,2,3,4,5,6.5");
    EXPECT_EQ(Fields("-P1D"), "-0,0,1,0,0,0");
    // Before 'T' an 'M' is months and after it minutes, as the next line shows.
    EXPECT_EQ(Fields("PT1M"), "+0,0,0,0,1,0");
    EXPECT_EQ(Fields("P1M"), "+0,1,0,0,0,0");
    // 'W' is not read as weeks; the duration stays zero.
    EXPECT_EQ(Fields("P1W"), "+0,0,0,0,0,0");
    // A trailing number with no designator is dropped.
    EXPECT_EQ(Fields("P1Y2"), "+1,0,0,0,0,0");
    EXPECT_EQ(Fields("PT1000000S"), "+0,0,0,0,0,1e+06");
    // Years past the int range clamp to 2147483647.
    EXPECT_EQ(Fields("P99999999999Y"), "+2147483647,0,0,0,0,0");
    EXPECT_EQ(Fields(""), "+0,0,0,0,0,0");
}

// Older peers write a zero duration as a bare "P" or "-P": still read as zero.
TEST(SOAPArgDurationTest, ZeroInEveryForm) {
    EXPECT_EQ(Fields("P"), "+0,0,0,0,0,0");
    EXPECT_EQ(Fields("-P"), "-0,0,0,0,0,0");
    EXPECT_EQ(Fields("PT0S"), "+0,0,0,0,0,0");
    EXPECT_EQ(Fields("-PT0S"), "-0,0,0,0,0,0");
    EXPECT_EQ(Fields("P0D"), "+0,0,0,0,0,0");
    EXPECT_EQ(Fields(" \n-PT0S\t"), "-0,0,0,0,0,0");
    // Zero is written as "PT0S" or "-PT0S", so the sign survives the round trip even though every
    // field is zero.
    for (const bool positive : {true, false}) {
        const XSDDuration back =
            SOAPArgDuration::UnicodeToDuration(SOAPArgDuration::DurationToUnicode({positive, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(back.positive, positive);
        EXPECT_EQ(back.seconds, 0);
        EXPECT_EQ(back.years + back.months + back.days + back.hours + back.minutes, 0);
    }
}

TEST(SOAPArgDurationTest, WhiteSpaceAroundTheTextIsDropped) {
    EXPECT_EQ(Fields(" -P1D "), "-0,0,1,0,0,0");
    EXPECT_EQ(Fields("\r\n\tP1Y2M3DT4H5M6.5S\n"), "+1,2,3,4,5,6.5");
    EXPECT_EQ(Fields("\n+PT1M "), "+0,0,0,0,1,0");
}

TEST(SOAPArgDurationTest, EveryWrittenTextReadsBack) {
    for (const XSDDuration d : {XSDDuration{true, 1, 2, 3, 4, 5, 6.5}, XSDDuration{false, 0, 0, 7, 0, 0, 0.25},
                                XSDDuration{true, 0, 0, 0, 0, 0, 123456.789}}) {
        // Only the sign, the days and the seconds are compared; 6.5, 0.25 and 123456.789 must come
        // back exactly.
        const XSDDuration back = SOAPArgDuration::UnicodeToDuration(SOAPArgDuration::DurationToUnicode(d));
        EXPECT_EQ(back.positive, d.positive);
        EXPECT_EQ(back.days, d.days);
        EXPECT_EQ(back.seconds, d.seconds);
    }
}

}  // namespace
