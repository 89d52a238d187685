#include "KaNuvSoap/SOAPArgTime.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSoap/SoapTestSupport.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

std::string Fields(const char* text) {
    const XSDTime t = SOAPArgTime::UnicodeToTime(U(text));
    return std::to_string(t.hour) + "," + std::to_string(t.minute) + "," + std::to_string(t.second) + "," +
           std::to_string(t.zoneOffset);
}

TEST(SOAPArgTimeTest, Writes) {
    EXPECT_EQ(N(SOAPArgTime::TimeToUnicode(XSDTime{9, 5, 3, 0})), "09:05:03");
    EXPECT_EQ(N(SOAPArgTime::TimeToUnicode(XSDTime{10, 20, 30, 330})), "10:20:30+05:30");
    EXPECT_EQ(N(SOAPArgTime::TimeToUnicode(XSDTime{23, 59, 59, -60})), "23:59:59-01:00");
}

TEST(SOAPArgTimeTest, Reads) {
    EXPECT_EQ(Fields("10:20:30+05:30"), "10,20,30,330");
    EXPECT_EQ(Fields("10:20:30:+05:30"), "10,20,30,330");
    EXPECT_EQ(Fields("10:20:30-05:00"), "10,20,30,-300");
    EXPECT_EQ(Fields("10:20:30"), "10,20,30,0");
    EXPECT_EQ(Fields("10:20:30Z"), "10,20,30,0");
    EXPECT_EQ(Fields("23:59:59-01:00"), "23,59,59,-60");
    EXPECT_EQ(Fields("9:5:3"), "9,5,3,0");
    EXPECT_EQ(Fields(""), "0,0,0,0");
    EXPECT_EQ(Fields("junk"), "0,0,0,0");
}

TEST(SOAPArgTimeTest, FractionsAndLineBreaksAreSkipped) {
    EXPECT_EQ(Fields("10:20:30.5"), "10,20,30,0");
    EXPECT_EQ(Fields("10:20:30.123456+02:00"), "10,20,30,120");
    EXPECT_EQ(Fields("10:20\n:30\r\n"), "10,20,30,0");
    EXPECT_EQ(Fields("99999999999:1:2"), "2147483647,1,2,0");
}

}  // namespace
