/*
 * Tests the conversion between XML Schema date text and a date record of epoch seconds plus a zone
 * offset in minutes, in the 32-bit, 64-bit and _ex forms. Text is read with UnicodeToDate and
 * written back with DateToUnicode. Refusals of the 32-bit reader are checked by the message number
 * they fail with. The last test binds an argument to a caller's record and checks that an envelope
 * read fills it in, or leaves it alone when the text is refused.
 */
#include "KaNuvSoap/SOAPArgDate.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSoap/SOAPArgDate_64.h"
#include "KaNuvSoap/SOAPArgDate_ex.h"
#include "KaNuvSoap/SOAPEnvelope.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

XSDDate Date(const char* text) { return SOAPArgDate::UnicodeToDate(U(text)); }
XSDDate_64 Date64(const char* text) { return SOAPArgDate_64::UnicodeToDate(U(text)); }

// Gives the failure number Date(text) raises, and 0 when the text is taken.
int Refused32(const char* text) {
    return KaNuvSoapTest::IOFailureNumber([&] { Date(text); });
}

TEST(SOAPArgDateTest, ReadsAndWritesTheXmlSchemaForm) {
    EXPECT_EQ(Date("2009-06-09").time, 1244505600);
    EXPECT_EQ(Date("2009-06-09").zoneOffset, 0);
    // At +02:00 the day begins two hours earlier in epoch time: 1244505600 - 7200 = 1244498400,
    // with an offset of 120 minutes.
    const XSDDate east = Date("2009-06-09+02:00");
    EXPECT_EQ(east.time, 1244498400);
    EXPECT_EQ(east.zoneOffset, 120);
    EXPECT_EQ(N(SOAPArgDate::DateToUnicode(east)), "2009-06-09+02:00");
    const XSDDate zulu = Date("2009-06-09Z");
    EXPECT_EQ(zulu.time, 1244505600);
    // A Z zone reads as offset 0, and offset 0 is written back with no zone suffix.
    EXPECT_EQ(N(SOAPArgDate::DateToUnicode(zulu)), "2009-06-09");
    // Epoch 0 at -09:30 is 14:30 local time on the day before, so the text is 1969-12-31-09:30.
    EXPECT_EQ(N(SOAPArgDate::DateToUnicode(XSDDate{0, -570})), "1969-12-31-09:30");
    EXPECT_EQ(N(SOAPArgDate::DateToUnicode(XSDDate{0, 5})), "1970-01-01+00:05");
    EXPECT_EQ(Date("2009/06/09").time, 1244505600);
    // June has 30 days, so the 40th rolls over to July 10.
    EXPECT_EQ(Date("2009-06-40").time, Date("2009-07-10").time);
    EXPECT_EQ(Date(" 2009-06-09").time, 1244505600);
}

TEST(SOAPArgDateTest, YearsBefore1970AndSmallYears) {
    // 1969-07-20 is 165 days before the epoch.
    EXPECT_EQ(Date("1969-07-20").time, -165 * 86400);
    EXPECT_EQ(N(SOAPArgDate::DateToUnicode(Date("1969-07-20"))), "1969-07-20");
    // This test expects a year of 109 to read as 2009.
    EXPECT_EQ(Date("109-06-09").time, 1244505600);
    const XSDDate_64 y999 = Date64("0999-03-04");
    EXPECT_EQ(N(SOAPArgDate_64::DateToUnicode(y999)), "0999-03-04");
    EXPECT_EQ(N(SOAPArgDate_64::DateToUnicode(Date64("1000-01-01"))), "1000-01-01");
    EXPECT_EQ(Date64("1600-03-01").time, -11670912000LL);
    EXPECT_EQ(N(SOAPArgDate_64::DateToUnicode(XSDDate_64{-62198755200LL, 0})), "-0001-01-01");
}

TEST(SOAPArgDateTest, WidthsAndRefusals) {
    EXPECT_EQ(Date64("2100-03-01").time, 4107542400LL);
    EXPECT_EQ(SOAPArgDate_ex::UnicodeToDate(U("2100-03-01")).time, 4107542400LL);
    // 4107542400 is past the 32-bit maximum of 2147483647, so the 32-bit reader refuses it.
    // 2038-01-19 at midnight is 2147472000, which still fits.
    EXPECT_EQ(Refused32("2100-03-01"), 28);
    EXPECT_EQ(Refused32("2038-01-19"), 0);
    EXPECT_EQ(Refused32("garbage"), 28);
    EXPECT_EQ(Refused32(""), 28);
    EXPECT_EQ(Refused32("2009-13-01"), 28);
    EXPECT_EQ(Refused32("2009-00-01"), 28);
    EXPECT_EQ(Refused32("2009-06-09+99999999:00"), 28);
    EXPECT_EQ(Refused32("99999999999-01-01"), 28);
    // A year past the int range is no year the record can be written back with.
    EXPECT_THROW(Date64("99999999999-01-01"), KaPaxIo::IOException_t);
    // An instant past what the C library can break down writes nothing.
    EXPECT_EQ(SOAPArgDate_64::DateToUnicode(XSDDate_64{INT64_MAX, 60}).GetLength(), 0);
}

TEST(SOAPArgDateTest, BoundToTheCallersRecord) {
    XSDDate record{1244498400, 120};
    SOAPArgDate arg(U("d").GetData(), &record);
    arg.SetTypeAttribute();
    EXPECT_EQ(arg.ToCharArray(false).ToStdString(), "<d xsi:type=\"xs:date\">2009-06-09+02:00</d>");
    const std::string doc =
        "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><M>"
        "<d>2009-06-10</d></M></e:Body></e:Envelope>";
    SOAPEnvelope envelope;
    const SOAPArg* args[] = {&arg};
    // The bound argument reads 2009-06-10, so the record becomes one day past 2009-06-09 at offset
    // 0.
    KaNuvSoapTest::ReadBytewise(*envelope.GetSOAPEnvelope(), doc, 1, reinterpret_cast<const SOAPElement**>(args));
    EXPECT_EQ(record.time, 1244505600 + 86400);
    EXPECT_EQ(record.zoneOffset, 0);

    // A refused text leaves the record as it was and ends the read with its message.
    const std::string bad =
        "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><M>"
        "<d>2100-01-01</d></M></e:Body></e:Envelope>";
    try {
        envelope.ReadFrom(KaPaxIo::CharArrayInputStream_t(bad.data(), static_cast<int>(bad.size())), "UTF-8", 1, args);
        ADD_FAILURE();
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 28);
    }
    // Still the value from the first read: the refused 2100 date changed nothing.
    EXPECT_EQ(record.time, 1244505600 + 86400);
}

}  // namespace
