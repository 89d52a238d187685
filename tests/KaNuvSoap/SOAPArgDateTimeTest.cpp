#include "KaNuvSoap/SOAPArgDateTime.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSoap/SOAPArgDateTime_64.h"
#include "KaNuvSoap/SOAPArgDateTime_ex.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/IOException_t.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

XSDDateTime DateTime(const char* text) { return SOAPArgDateTime::UnicodeToDateTime(U(text)); }

TEST(SOAPArgDateTimeTest, ReadsAndWritesTheXmlSchemaForm) {
    EXPECT_EQ(DateTime("2009-06-09T10:20:30").time, 1244542830);
    const XSDDateTime west = DateTime("2009-06-09T10:20:30-05:00");
    EXPECT_EQ(west.time, 1244560830);
    EXPECT_EQ(west.zoneOffset, -300);
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(west)), "2009-06-09T10:20:30-05:00");
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(XSDDateTime{1244498400, 120})), "2009-06-09T00:00:00+02:00");
    EXPECT_EQ(DateTime("2009/06/09 10.20.30").time, 1244542830);
    EXPECT_EQ(DateTime("2009-06-09T10:20:30Z").time, 1244542830);
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(DateTime("2009-06-09T10:20:30Z"))), "2009-06-09T10:20:30");
}

TEST(SOAPArgDateTimeTest, FractionsOfASecondAreSkipped) {
    const XSDDateTime half = DateTime("2009-06-09T10:20:30.5Z");
    EXPECT_EQ(half.time, 1244542830);
    EXPECT_EQ(half.zoneOffset, 0);
    const XSDDateTime micro = DateTime("2009-06-09T10:20:30.123456+02:00");
    EXPECT_EQ(micro.time, 1244542830 - 7200);
    EXPECT_EQ(micro.zoneOffset, 120);
    EXPECT_EQ(DateTime("2009-06-09T10:20:30,5-01:00").zoneOffset, -60);
}

TEST(SOAPArgDateTimeTest, BeforeTheEpochAndBeyond32Bits) {
    EXPECT_EQ(DateTime("1969-12-31T23:59:59Z").time, -1);
    EXPECT_EQ(DateTime("1970-01-01T00:00:-1").time, -1);
    EXPECT_EQ(N(SOAPArgDateTime::DateTimeToUnicode(XSDDateTime{-1, 0})), "1969-12-31T23:59:59");
    EXPECT_EQ(DateTime("2038-01-19T03:14:07Z").time, 2147483647);
    EXPECT_THROW(DateTime("2038-01-19T03:14:08Z"), KaPaxIo::IOException_t);
    EXPECT_EQ(SOAPArgDateTime_64::UnicodeToDateTime(U("2038-01-19T03:14:08Z")).time, 2147483648LL);
    EXPECT_EQ(SOAPArgDateTime_ex::UnicodeToDateTime(U("1901-12-13T20:45:52Z")).time, INT32_MIN);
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

}  // namespace
