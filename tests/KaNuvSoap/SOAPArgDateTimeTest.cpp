/*
 * Tests the XML Schema dateTime converters, which read text into a record of UTC seconds since
 * 1970 plus a zone offset in minutes, and write such a record back as the wall clock in that zone.
 * The 32-bit, 64-bit and _ex readers are compared at their limits, and a refused text is expected
 * to throw IOException_t with message number 28. The last test reads each accepted text, writes it
 * and reads it again, and the date converter must do the same with the same text.
 */
#include "KaNuvSoap/SOAPArgDateTime.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSoap/SOAPArgDateTime_64.h"
#include "KaNuvSoap/SOAPArgDateTime_ex.h"
#include "KaNuvSoap/SOAPArgDate_64.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/IOException_t.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

// Reads through the 32-bit converter, so every value here must fit an int of seconds.
XSDDateTime DateTime(const char* text) { return SOAPArgDateTime::UnicodeToDateTime(U(text)); }

TEST(SOAPArgDateTimeTest, ReadsAndWritesTheXmlSchemaForm) {
    EXPECT_EQ(DateTime("2009-06-09T10:20:30").time, 1244542830);
    const XSDDateTime west = DateTime("2009-06-09T10:20:30-05:00");
    // The -05:00 wall clock is five hours behind UTC, so 18000 seconds are added: 1244542830 +
    // 18000 = 1244560830.
    EXPECT_EQ(west.time, 1244560830);
    EXPECT_EQ(west.zoneOffset, -300);
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(west)), "2009-06-09T10:20:30-05:00");
    // 1244498400 is 22:00 UTC on the 8th; shifted by +120 minutes, the wall clock is written as
    // midnight on the 9th, with the offset after it.
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(XSDDateTime{1244498400, 120})), "2009-06-09T00:00:00+02:00");
    // '/', ' ' and '.' are read in place of '-', 'T' and ':'.
    EXPECT_EQ(DateTime("2009/06/09 10.20.30").time, 1244542830);
    EXPECT_EQ(DateTime("2009-06-09T10:20:30Z").time, 1244542830);
    // An offset of zero is written with no suffix at all, neither "Z" nor "+00:00".
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(DateTime("2009-06-09T10:20:30Z"))), "2009-06-09T10:20:30");
}

TEST(SOAPArgDateTimeTest, FractionsOfASecondAreSkipped) {
    const XSDDateTime half = DateTime("2009-06-09T10:20:30.5Z");
    EXPECT_EQ(half.time, 1244542830);
    EXPECT_EQ(half.zoneOffset, 0);
    const XSDDateTime micro = DateTime("2009-06-09T10:20:30.123456+02:00");
    // A +02:00 wall clock is two hours ahead of UTC, so 7200 seconds are taken off, and the six
    // fraction digits change nothing.
    EXPECT_EQ(micro.time, 1244542830 - 7200);
    EXPECT_EQ(micro.zoneOffset, 120);
    // A ',' may start the fraction, and the zone after it is still read: -01:00 is -60 minutes.
    EXPECT_EQ(DateTime("2009-06-09T10:20:30,5-01:00").zoneOffset, -60);
}

TEST(SOAPArgDateTimeTest, BeforeTheEpochAndBeyond32Bits) {
    EXPECT_EQ(DateTime("1969-12-31T23:59:59Z").time, -1);
    // A negative seconds field is not refused; it counts back across the epoch.
    EXPECT_EQ(DateTime("1970-01-01T00:00:-1").time, -1);
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(XSDDateTime{-1, 0})), "1969-12-31T23:59:59");
    EXPECT_EQ(DateTime("2038-01-19T03:14:07Z").time, 2147483647);
    // One second past the int maximum cannot be held by the 32-bit reader, so it throws rather
    // than wrap; the 64-bit reader on the next line takes it.
    EXPECT_THROW(DateTime("2038-01-19T03:14:08Z"), KaPaxIo::IOException_t);
    EXPECT_EQ(SOAPArgDateTime_64::UnicodeToDateTime(U("2038-01-19T03:14:08Z")).time, 2147483648LL);
    EXPECT_EQ(SOAPArgDateTime_ex::UnicodeToDateTime(U("1901-12-13T20:45:52Z")).time, INT32_MIN);
    // The lowest year is written padded to four digits.
    EXPECT_EQ(N(SOAPArgDateTime_64::DateTimeToUnicode(XSDDateTime_64{-62135596800LL, 0})), "0001-01-01T00:00:00");
    try {
        DateTime("no year");
        ADD_FAILURE();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 28);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(),
                  "The string specified is not a valid date. The format expected is that specified by the standard "
                  "ISO8601.");
    }
}

// Gives the failure number raised by the 64-bit reader; by the expectations below, 0 when the text
// is read and 28 when it is refused.
int Refusal(const char* text) {
    return KaNuvSoapTest::IOFailureNumber([&] { SOAPArgDateTime_64::UnicodeToDateTime(U(text)); });
}

XSDDateTime_64 DateTime64(const char* text) { return SOAPArgDateTime_64::UnicodeToDateTime(U(text)); }

// A number past the int range, or a wall clock in a year the writer cannot write back, is
// refused instead of read as another value.
TEST(SOAPArgDateTimeTest, YearsAndFieldsPastTheirRangeAreRefused) {
    EXPECT_EQ(Refusal("99999999999-01-01T00:00:00"), 28);
    EXPECT_EQ(Refusal("2147483648-01-01T00:00:00"), 28);
    // Day 32 of December carries one year past 2147483647, which no longer fits an int year.
    EXPECT_EQ(Refusal("2147483647-12-32T00:00:00"), 28) << "the days carry into year 2^31";
    EXPECT_EQ(Refusal("2147483647-12-31T23:59:60"), 28);
    // Accepted, although UTC lies one minute into the next year, because the wall clock that is
    // written back does not.
    EXPECT_EQ(Refusal("2147483647-12-31T23:59:59-00:01"), 0) << "the wall clock stays in its year";
    EXPECT_EQ(Refusal("2009-06-09T10:20:30+2147483648:00"), 28);
    // 35791395 hours are 2147483700 minutes, above 2147483647; 35791394:07 is exactly 2147483647
    // and is accepted further down.
    EXPECT_EQ(Refusal("2009-06-09T10:20:30+35791395:00"), 28) << "past 32 bits of minutes";
    EXPECT_EQ(Refusal("2009-06-09T99999999999:00:00"), 28);
    EXPECT_EQ(Refusal("2009-99999999999-09"), 28);
    // The lowest year accepted is -2147481748; the year below it is refused even at its last
    // second, so the bound falls on the year and not on the instant.
    EXPECT_EQ(Refusal("-2147481749-12-31T23:59:59"), 28);
    EXPECT_EQ(Refusal("-2147481748-01-01T00:00:00"), 0);
    EXPECT_EQ(Refusal("-2147483648-01-01T00:00:00"), 28);
    EXPECT_EQ(Refusal("-2147483649-01-01T00:00:00"), 28);
    // The latest accepted instant, which is far beyond 32 bits of seconds.
    EXPECT_EQ(DateTime64("2147483647-12-31T23:59:59").time, 67767976233532799LL);
    try {
        // The date-only converter refuses the same carry into year 2^31.
        SOAPArgDate_64::UnicodeToDate(U("2147483647-12-32"));
        ADD_FAILURE();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 28);
    }
}

// Every text accepted is written so that it reads back as the same record.
TEST(SOAPArgDateTimeTest, EveryAcceptedValueReadsBackAsItself) {
    // The list mixes bounds, with -35791394:08 as -2147483648 minutes, year 0 and a negative year,
    // and fields past their range such as day 40, negative time fields and 24:60:60 on a day that
    // does not exist.
    for (const char* text :
         {"2147483647-12-31T23:59:59", "2147483647-12-31T23:59:59-00:01", "2147483647-01-01T00:00:00+35791394:07",
          "-2147481748-01-01T00:00:00", "-2147481748-01-01T00:00:00-35791394:08", "0-01-01T00:00:00",
          "-1-03-01T00:00:00", "2009-06-40T10:20:30", "2009-06-09T-5:-5:-5", "1-1-1T1:1:1", "2009-02-29T24:60:60"}) {
        SCOPED_TRACE(text);
        XSDDateTime_64 read{};
        try {
            read = DateTime64(text);
        } catch (const KaPaxIo::IOException_t& e) {
            // A text may be refused, but only with the date message.
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 28);
            continue;
        }
        const std::string written = N(SOAPArgDateTime_64::DateTimeToUnicode(read));
        ASSERT_FALSE(written.empty());
        const XSDDateTime_64 back = DateTime64(written.c_str());
        // Only the record must come back, not the text: "2009-06-40" may be written as a July
        // date.
        EXPECT_EQ(back.time, read.time) << written;
        EXPECT_EQ(back.zoneOffset, read.zoneOffset) << written;
        // The date converter is given the full date-time text; it runs only for texts the
        // date-time reader accepted, and it must not throw for any of them.
        const XSDDate_64 day = SOAPArgDate_64::UnicodeToDate(U(text));
        const std::string dayText = N(SOAPArgDate_64::DateToUnicode(day));
        const XSDDate_64 dayBack = SOAPArgDate_64::UnicodeToDate(U(dayText.c_str()));
        EXPECT_EQ(dayBack.time, day.time) << dayText;
        EXPECT_EQ(dayBack.zoneOffset, day.zoneOffset) << dayText;
    }
}

}  // namespace
