/*
 * Reads and writes date and date-time texts as an instant in seconds from 1970-01-01 plus a zone
 * offset in minutes. Read scans the fields with Scanner and sums them through the day-count
 * arithmetic into a wall-clock second. It then subtracts the offset and calls Refuse for values
 * the records or Write cannot hold. Write goes the other way: it adds the offset back and lets
 * gmtime_r split the wall clock into fields.
 */
#include "KaNuvSoap/SOAPArgCalendarText.h"
#include <time.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvSoap::SOAPArgCalendarText {

namespace {

constexpr std::int64_t SecondsPerDay = 86400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the text as sscanf reads "%d" and "%c" directives, one at a time, and stops for
// good at the first directive the text does not fit.
class Scanner {
public:
    explicit Scanner(std::string text) : text_(std::move(text)) {}

    // Leading white space, a sign, at least one digit; a value outside the int range is
    // refused, as no field of the records holds it.
    bool Number(std::int64_t& value, int* digits = nullptr) {
        if (failed_) return false;
        size_t i = pos_;
        while (i < text_.size() && IsSpace(text_[i])) ++i;
        bool negative = false;
        if (i < text_.size() && (text_[i] == '-' || text_[i] == '+')) negative = text_[i++] == '-';
        const size_t start = i;
        // The negative limit is one larger, so "-2147483648" is read. Checking after every digit
        // keeps v below about 2.2e10, far from int64 overflow.
        const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
        std::int64_t v = 0;
        for (; i < text_.size() && IsDigit(text_[i]); ++i) {
            v = v * 10 + (text_[i] - '0');
            if (v > limit) Refuse();
        }
        // With no digit, the position stays before any skipped space or sign, and the scanner
        // fails for good, so every later directive returns false.
        if (i == start) return failed_ = true, false;
        value = negative ? -v : v;
        if (digits) *digits = static_cast<int>(i - start);
        pos_ = i;
        return true;
    }
    // Any one character.
    bool Char(char& c) {
        if (failed_ || pos_ >= text_.size()) return failed_ = true, false;
        c = text_[pos_++];
        return true;
    }
    bool Literal(char c) {
        if (failed_ || pos_ >= text_.size() || text_[pos_] != c) return failed_ = true, false;
        ++pos_;
        return true;
    }
    // Skips a decimal fraction (a '.' or ',' and the digits after it).
    void Fraction() {
        if (failed_ || pos_ + 1 >= text_.size()) return;
        if ((text_[pos_] == '.' || text_[pos_] == ',') && IsDigit(text_[pos_ + 1])) {
            ++pos_;
            while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
        }
    }

private:
    std::string text_;
    size_t pos_ = 0;
    // Sticky: once set, the rest of a chain in Read stops, and every later chain reads nothing,
    // leaving its fields at their defaults.
    bool failed_ = false;
};

// Days from 1970-01-01 to the first of `month` (1 to 12) of `year`, proleptic Gregorian.
std::int64_t DaysToMonth(std::int64_t year, std::int64_t month) {
    // Years are counted from March, so a leap day is the last day of its year. 719468 is the day
    // count from 0000-03-01 to 1970-01-01, so DaysToMonth(1970, 1) comes out as 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The calendar year of a day counted from 1970-01-01, proleptic Gregorian.
std::int64_t YearOfDay(std::int64_t day) {
    day += 719468;
    const std::int64_t era = (day >= 0 ? day : day - 146096) / 146097;
    const std::int64_t dayOfEra = day - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 is March
    // Month indexes 10 and 11 are January and February, which belong to the next calendar year.
    return yearOfEra + era * 400 + (monthIndex >= 10 ? 1 : 0);
}

// Rounds toward minus infinity: FloorDiv(-1, 86400) is -1, so the second before 1970 falls on
// 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::string Padded(std::int64_t value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

}  // namespace

Instant Read(const KaPaxArray::UTF16CharArray_t& text, Form form, Width width) {
    Scanner in(SOAPArgNumberText::Narrow(text));
    std::int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    char separator = 0, sign = '-';
    int yearDigits = 0;
    if (!in.Number(year, &yearDigits)) Refuse();
    // A text ending after the year leaves month and day at 1, and a date-time text without a time
    // leaves it at midnight.
    in.Char(separator) && in.Number(month) && in.Char(separator) && in.Number(day);
    if (form == Form::DateTime) {
        in.Char(separator) && in.Number(hour) && in.Char(separator) && in.Number(minute) && in.Char(separator) &&
            in.Number(second);
        in.Fraction();
    }
    // Any character is taken as the sign. In "2009-06-15Z" the 'Z' is read and the missing hours
    // fail the chain, so the offset stays 0.
    in.Char(sign) && in.Number(zoneHours) && in.Literal(':') && in.Number(zoneMinutes);

    if (month < 1 || month > 12) Refuse();
    // So "99-01-01" is 1999 and "109-01-01" is 2009. Only digits are counted, so a year of "-5" is
    // 1895.
    if (yearDigits <= 3) year += 1900;
    const std::int64_t zoneOffset = (zoneHours * 60 + zoneMinutes) * (sign == '-' ? -1 : 1);
    const std::int64_t wallClock =
        (DaysToMonth(year, month) + day - 1) * SecondsPerDay + hour * 3600 + minute * 60 + second;
    // Subtracting the offset turns wall clock into UTC: "2009-06-15T10:30:00+02:00" has offset 120
    // and a time 7200 seconds before its wall clock.
    const std::int64_t time = wallClock - zoneOffset * 60;
    if (zoneOffset < INT32_MIN || zoneOffset > INT32_MAX) Refuse();
    // The fields add up, so the year written may differ from the year read ("2147483647-12-32").
    const std::int64_t wallYear = YearOfDay(FloorDiv(wallClock, SecondsPerDay));
    if (wallYear < MinYear || wallYear > MaxYear) Refuse();
    if (width == Width::Bits32 && (time < INT32_MIN || time > INT32_MAX)) Refuse();
    return Instant{time, static_cast<std::int32_t>(zoneOffset)};
}

void Refuse() {
    NUV_THROW(KaPaxIo::IOException_t, SOAP, KaNuvCore::Messages::Error(KaNuvCore::Messages::SoapInvalidDate));
}

std::string Zone(std::int64_t zoneOffset) {
    if (zoneOffset == 0) return std::string();
    // An offset of -330 gives "-05:30".
    const std::int64_t minutes = zoneOffset < 0 ? -zoneOffset : zoneOffset;
    std::string zone(1, zoneOffset < 0 ? '-' : '+');
    zone += Padded(minutes / 60, 2);
    zone += ':';
    zone += Padded(minutes % 60, 2);
    return zone;
}

KaPaxArray::UTF16CharArray_t Write(std::int64_t time, std::int32_t zoneOffset, Form form) {
    std::int64_t wallClock = 0;
    // Empty, rather than wrapping, when the wall clock does not fit in 64 bits.
    if (__builtin_add_overflow(time, static_cast<std::int64_t>(zoneOffset) * 60, &wallClock))
        return KaPaxArray::UTF16CharArray_t();
    const time_t wall = static_cast<time_t>(wallClock);
    struct tm fields {};
    if (gmtime_r(&wall, &fields) == nullptr) return KaPaxArray::UTF16CharArray_t();
    // tm_year is widened before 1900 is added, so years near the int limit do not overflow. Padded
    // gives "0099" for year 99 and "-0001" for year -1.
    std::string text = Padded(static_cast<std::int64_t>(fields.tm_year) + 1900, 4) + "-" +
                       Padded(fields.tm_mon + 1, 2) + "-" + Padded(fields.tm_mday, 2);
    if (form == Form::DateTime) {
        text += 'T';
        text += Padded(fields.tm_hour, 2);
        text += ':';
        text += Padded(fields.tm_min, 2);
        text += ':';
        text += Padded(fields.tm_sec, 2);
    }
    // The zone is written from the offset as given, so the text carries the offset that Read
    // subtracts again.
    text += Zone(zoneOffset);
    return SOAPArgNumberText::Wide(text);
}

}  // namespace KaNuvSoap::SOAPArgCalendarText
