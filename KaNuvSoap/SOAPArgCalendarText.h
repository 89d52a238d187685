// The texts of the date and date-time arguments: the lenient reader of "year-month-day"
// with an optional time and zone, and the writer of the XML Schema forms.
#pragma once
#include <cstdint>
#include <string>
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvSoap::SOAPArgCalendarText {

struct Instant {
    std::int64_t time;
    std::int32_t zoneOffset;
};

enum class Form { Date, DateTime };
enum class Width { Bits32, Bits64 };

// Any single character separates the fields, each number may have leading white space
// and a sign, and the fields add up beyond their usual ranges ("2009-06-40" is July 10th).
// Fractional seconds are skipped. A year of one to three digits counts from 1900. The
// character after the day (date) or the seconds (date-time) is the zone sign: '-' is
// west, anything else east. Refused with KaPaxIo::IOException_t (message 28): a text
// without a year, a month outside 1 to 12, an instant or offset the width cannot hold.
Instant Read(const KaPaxArray::UTF16CharArray_t& text, Form form, Width width);

// "YYYY-MM-DD" or "YYYY-MM-DDThh:mm:ss" of the wall-clock instant time + zoneOffset
// minutes in the proleptic Gregorian calendar (at least four year digits, '-' before a
// year before 1), then "+hh:mm" or "-hh:mm" unless the offset is 0. Empty when the
// instant has no calendar year the C library can give.
KaPaxArray::UTF16CharArray_t Write(std::int64_t time, std::int32_t zoneOffset, Form form);

// "+hh:mm" or "-hh:mm" of a non-zero offset in minutes; empty for 0.
std::string Zone(std::int64_t zoneOffset);

}  // namespace KaNuvSoap::SOAPArgCalendarText
