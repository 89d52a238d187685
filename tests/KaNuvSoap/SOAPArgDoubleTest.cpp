// The double and float converters: '.' written, both separators read, the XML Schema
// forms of the infinities and not-a-number, and the lenient reader's edge cases.
#include "KaNuvSoap/SOAPArgDouble.h"
#include <gtest/gtest.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <limits>
#include <string>
#include "KaNuvSoap/SOAPArgFloat.h"
#include "KaNuvSoap/SoapTestSupport.h"

namespace {

using KaNuvSoap::SOAPArgDouble;
using KaNuvSoap::SOAPArgFloat;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

// Writes a double through the converter and returns the text in UTF-8.
std::string D(double v) { return N(SOAPArgDouble::DoubleToUnicode(v)); }
std::string F(float v) { return N(SOAPArgFloat::FloatToUnicode(v)); }
// Reads a double through the converter from UTF-8 text.
double RD(const char* t) { return SOAPArgDouble::UnicodeToDouble(U(t)); }
float RF(const char* t) { return SOAPArgFloat::UnicodeToFloat(U(t)); }

TEST(SOAPArgDoubleTest, WritesADecimalPoint) {
    EXPECT_EQ(D(2.5), "2.5");
    // A whole value is written with no decimal point.
    EXPECT_EQ(D(3), "3");
    EXPECT_EQ(D(-0.5), "-0.5");
    // Up to 17 significant digits are written, enough for the value to read back exactly, and
    // trailing zeros are dropped, as "2.5" above shows.
    EXPECT_EQ(D(0.1), "0.10000000000000001");
    EXPECT_EQ(D(1e300), "1.0000000000000001e+300");
    // The float is written as its exact double value cut to 16 significant digits, not as the
    // shortest text that would read back as 0.1f.
    EXPECT_EQ(F(0.1f), "0.1000000014901161");
    EXPECT_EQ(F(2.5f), "2.5");
}

TEST(SOAPArgDoubleTest, InfinitiesAndNotANumberInTheirSchemaForms) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(D(inf), "INF");
    EXPECT_EQ(D(-inf), "-INF");
    EXPECT_EQ(D(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(F(-std::numeric_limits<float>::infinity()), "-INF");
    EXPECT_EQ(F(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(RD("INF"), inf);
    EXPECT_EQ(RD("-INF"), -inf);
    // The reader takes a '+' before INF, although the writer never writes one.
    EXPECT_EQ(RD("+INF"), inf);
    EXPECT_TRUE(std::isnan(RD("NaN")));
    EXPECT_EQ(RF("-INF"), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(RF("NaN")));
}

// A text and the double it must read as; the float reader is checked against the same value cast
// to float.
struct ReadCase {
    const char* text;
    double value;
};

TEST(SOAPArgDoubleTest, ReaderEdgeCases) {
    // Leading space is skipped, and reading stops at the first character that does not fit: "7kg"
    // gives 7, and "1e" or "1e+" keep only the mantissa. Text with no number gives 0, an exponent
    // too large gives infinity and one too small gives 0.
    const ReadCase cases[] = {{"2.5", 2.5},
                              {"2,5", 2.5},
                              {"-.5", -0.5},
                              {"1e3", 1000},
                              {"1.e5", 100000},
                              {" 1", 1},
                              {"abc", 0},
                              {"", 0},
                              {"7kg", 7},
                              {"+4", 4},
                              {"1.5e-3", 0.0015},
                              {"2,5E2", 250},
                              {"1e", 1},
                              {"1e+", 1},
                              {"12.", 12},
                              {".", 0},
                              {"-", 0},
                              {"1e99999999999999999999", std::numeric_limits<double>::infinity()},
                              {"1e-99999999999999999999", 0}};
    for (const ReadCase& c : cases) {
        EXPECT_EQ(RD(c.text), c.value) << "'" << c.text << "'";
        EXPECT_EQ(RF(c.text), static_cast<float>(c.value)) << "'" << c.text << "'";
    }
}

// XML Schema collapses the white space around a double or float, and its lexical form lets a
// decimal point end the mantissa before an exponent; what it refuses reads by the lenient rules.
TEST(SOAPArgDoubleTest, SchemaFormsReadWithTheirValue) {
    const double inf = std::numeric_limits<double>::infinity();
    const ReadCase allowed[] = {{" 2.5 ", 2.5},   {"\n\t-1.5E2\r\n", -150},
                                {"1.e5", 100000}, {"1.E-2", 0.01},
                                {"-1.", -1},      {"+.5", 0.5},
                                {".5e1", 5},      {"0.0e0", 0},
                                {"  INF\n", inf}, {"\t-INF ", -inf},
                                {"+INF", inf},    {"12.e+1", 120},
                                {"007.50", 7.5},  {"1E0", 1},
                                {" 3 ", 3}};
    for (const ReadCase& c : allowed) {
        EXPECT_EQ(RD(c.text), c.value) << "'" << c.text << "'";
        EXPECT_EQ(RF(c.text), static_cast<float>(c.value)) << "'" << c.text << "'";
    }
    EXPECT_TRUE(std::isnan(RD(" NaN\n")));
    EXPECT_TRUE(std::isnan(RF("\tNaN")));
    // Reading " -0 " keeps the sign bit, which == alone could not show, since -0.0 equals 0.0.
    EXPECT_TRUE(std::signbit(RD(" -0 ")));
    // Refused by XML Schema: no error, the lenient reading (the number before what does not fit, else 0).
    const ReadCase refused[] = {{".", 0},      {".e5", 0},   {"e5", 0},  {"1e", 1},  {"1.e", 1},
                                {"1 e5", 1},   {"1,5", 1.5}, {"inf", 0}, {"- 1", 0}, {"\v1", 0},
                                {"1e5x", 1e5}, {"1..5", 1},  {"\f2", 0}, {"2\f", 2}, {"--1", 0}};
    for (const ReadCase& c : refused) {
        EXPECT_EQ(RD(c.text), c.value) << "'" << c.text << "'";
        EXPECT_EQ(RF(c.text), static_cast<float>(c.value)) << "'" << c.text << "'";
    }
}

TEST(SOAPArgDoubleTest, LongDigitRunsReadWithoutOverflow) {
    std::string longFraction = "0." + std::string(400, '0') + "1";
    // A 1 after 400 zeros lies below the smallest double and reads as 0, not as an error.
    EXPECT_EQ(RD(longFraction.c_str()), 0);
    std::string longInteger = std::string(400, '9');
    EXPECT_EQ(RD(longInteger.c_str()), std::numeric_limits<double>::infinity());
    std::string scaled = "1" + std::string(400, '0') + "e-400";
    // The 401 digits alone would be past the double range, but the exponent brings the result back
    // to exactly 1.
    EXPECT_EQ(RD(scaled.c_str()), 1);
}

TEST(SOAPArgDoubleTest, EveryWrittenDoubleReadsBackExactly) {
    // Among these are the largest double and 4.9e-324, the smallest subnormal, which need every
    // one of the 17 digits to come back.
    const double values[] = {0.1, 1.0 / 3, -2.5e-300, 1.7976931348623157e308, 4.9e-324, 123456789.123456789, -0.0};
    for (double v : values) {
        EXPECT_EQ(RD(D(v).c_str()), v) << D(v);
        // Equality cannot tell -0.0 from 0.0, so the sign bit is compared on its own.
        EXPECT_EQ(std::signbit(RD(D(v).c_str())), std::signbit(v)) << D(v);
    }
    // The float reader must read back the float writer's 16-digit text exactly, right down to
    // 1.4e-45f, the smallest subnormal float.
    const float floats[] = {0.1f, 1.0f / 3, 3.4028235e38f, 1.4e-45f, -7.25f};
    for (float v : floats) EXPECT_EQ(RF(F(v).c_str()), v) << F(v);
}

TEST(SOAPArgDoubleTest, ACommaLocaleChangesNothing) {
    // A locale whose decimal separator is ',', built into a scratch directory.
    char dir[] = "/tmp/kanuv-locale-XXXXXX";
    // mkdtemp replaces the X's in dir in place, so dir names the new directory from here on.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::filesystem::remove_all(dir);
        // The test is skipped, and the directory removed, when the system cannot compile the
        // locale.
        GTEST_SKIP() << "localedef cannot build de_DE";
    }
    setenv("LOCPATH", dir, 1);
    // Copied to a std::string because the next setlocale call may overwrite the buffer it returns.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char probe[16];
    // The C library's own output shows that the locale really took effect; without that, the
    // checks below would prove nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    const std::string written = D(2.5), floatWritten = F(0.5f);
    const double read = RD("2.5"), readComma = RD("2,5");
    // Every result is taken first, and the locale, LOCPATH and the directory are restored before
    // any expectation, so no failure leaves the process in the comma locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    EXPECT_STREQ(probe, "2,5");
    EXPECT_EQ(written, "2.5");
    EXPECT_EQ(floatWritten, "0.5");
    EXPECT_EQ(read, 2.5);
    EXPECT_EQ(readComma, 2.5);
}

}  // namespace
