// The texts of the date and date-time arguments: the lenient reader of "year-month-day"
// with an optional time and zone, and the writer of the XML Schema forms.
#pragma once
#include <climits>
#include <cstdint>
#include <string>
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvSoap::SOAPArgCalendarText {

struct Instant {
    std::int64_t time;
    std::int32_t zoneOffset;
};

// The calendar years a date or date-time text may name in its own zone: those the C
// library's broken-down time holds (its year counted from 1900 in an int) and this
// reader reads back (an int), so that every value read is written and read back as itself.
constexpr std::int64_t MinYear = static_cast<std::int64_t>(INT32_MIN) + 1900;
constexpr std::int64_t MaxYear = INT32_MAX;

enum class Form { Date, DateTime };
enum class Width { Bits32, Bits64 };

// Any single character separates the fields, each number may have leading white space
// and a sign, and the fields add up beyond their usual ranges ("2009-06-40" is July 10th).
// Fractional seconds are skipped. A year of one to three digits counts from 1900. The
// character after the day (date) or the seconds (date-time) is the zone sign: '-' is
// west, anything else east. Refused with KaPaxIo::IOException_t (message 28): a text
// without a year, a number outside the int range, a month outside 1 to 12, a calendar
// year outside MinYear to MaxYear, an instant or offset the width cannot hold.
Instant Read(const KaPaxArray::UTF16CharArray_t& text, Form form, Width width);

// "YYYY-MM-DD" or "YYYY-MM-DDThh:mm:ss" of the wall-clock instant time + zoneOffset
// minutes in the proleptic Gregorian calendar (at least four year digits, '-' before a
// year before 1), then "+hh:mm" or "-hh:mm" unless the offset is 0. Empty when the
// instant has no calendar year the C library can give.
KaPaxArray::UTF16CharArray_t Write(std::int64_t time, std::int32_t zoneOffset, Form form);

// "+hh:mm" or "-hh:mm" of a non-zero offset in minutes; empty for 0.
std::string Zone(std::int64_t zoneOffset);

// Throws KaPaxIo::IOException_t with message 28: a date, date-time or time text names a
// value its record cannot hold.
[[noreturn]] void Refuse();

}  // namespace KaNuvSoap::SOAPArgCalendarText
