// The records in which callers hold XML Schema dates, date-times, times and durations
// for the typed arguments. A date or date-time is an instant (seconds since
// 1970-01-01T00:00:00 UTC; for a date, the start of the day in its zone) with the zone
// offset it is written in; a time and a duration are held field by field.
#pragma once
#include <cstdint>

namespace KaNuvSoap {

struct XSDDate {
    std::int32_t time;
    std::int32_t zoneOffset;  // minutes east of UTC
};

struct XSDDate_ex {
    std::int64_t time;
    std::int32_t zoneOffset;
};

struct XSDDate_64 {
    std::int64_t time;
    std::int32_t zoneOffset;
};

struct XSDDateTime {
    std::int32_t time;
    std::int32_t zoneOffset;
};

struct XSDDateTime_ex {
    std::int64_t time;
    std::int32_t zoneOffset;
};

struct XSDDateTime_64 {
    std::int64_t time;
    std::int32_t zoneOffset;
};

struct XSDTime {
    std::int32_t hour;
    std::int32_t minute;
    std::int32_t second;
    std::int32_t zoneOffset;  // 0 when the time has no zone
};

// A negative duration has `positive` false and fields that are not negative.
struct XSDDuration {
    bool positive;
    std::int32_t years;
    std::int32_t months;
    std::int32_t days;
    std::int32_t hours;
    std::int32_t minutes;
    double seconds;
};

}  // namespace KaNuvSoap
