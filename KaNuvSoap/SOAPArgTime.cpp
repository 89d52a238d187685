#include "KaNuvSoap/SOAPArgTime.h"
#include <climits>
#include <string>
#include "KaNuvSoap/SOAPArgCalendarText.h"
#include "KaNuvSoap/SOAPArgNumberText.h"

namespace KaNuvSoap {

namespace {

std::string TwoDigits(std::int32_t value) {
    std::string digits = std::to_string(value);
    return value >= 0 && value < 10 ? "0" + digits : digits;
}

// The value of a run of digits (0 when empty); past the int range it names no field of
// the record, and the text is refused rather than read as another value.
std::int64_t Value(const std::string& digits) {
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) SOAPArgCalendarText::Refuse();
    }
    return value;
}

}  // namespace

SOAPArgTime::~SOAPArgTime() = default;

KaPaxArray::UTF16CharArray_t SOAPArgTime::TimeToUnicode(const XSDTime& value) {
    return SOAPArgNumberText::Wide(TwoDigits(value.hour) + ":" + TwoDigits(value.minute) + ":" +
                                   TwoDigits(value.second) + SOAPArgCalendarText::Zone(value.zoneOffset));
}

XSDTime SOAPArgTime::UnicodeToTime(const KaPaxArray::UTF16CharArray_t& text) {
    constexpr int ZoneHours = -1;  // the field index while the zone's hours are read
    XSDTime result{0, 0, 0, 0};
    int index = 0;
    std::int64_t sign = 1;
    bool zone = false;
    bool fraction = false;
    std::int64_t zoneMinutes = 0;
    std::string digits;
    // A value past the second, or a second sign's, is dropped unread.
    auto store = [&] {
        if (index >= 0 && index <= 2) {
            const auto value = static_cast<std::int32_t>(Value(digits));
            if (index == 0) result.hour = value;
            if (index == 1) result.minute = value;
            if (index == 2) result.second = value;
        }
        digits.clear();
    };
    for (const char c : SOAPArgNumberText::Narrow(text)) {
        if (c >= '0' && c <= '9') {
            if (!fraction) digits += c;
            continue;
        }
        fraction = false;
        if (c == ':' && index == ZoneHours) {
            zoneMinutes = Value(digits) * 60;
            index = 0;
            digits.clear();
        } else if (c == ':') {
            store();
            if (index <= 2) ++index;
            zoneMinutes = 0;
        } else if (c == '+' || c == '-') {
            if (c == '-') sign = -1;
            store();
            index = ZoneHours;
            zone = true;
            zoneMinutes = 0;
        } else if ((c == '.' || c == ',') && index == 2) {
            fraction = true;
        }
    }
    if (zone) {
        // At most (2^31 - 1) * 61 minutes: no overflow here, and an offset past the int range is refused.
        const std::int64_t offset = sign * (zoneMinutes + Value(digits));
        if (offset < INT32_MIN || offset > INT32_MAX) SOAPArgCalendarText::Refuse();
        result.zoneOffset = static_cast<std::int32_t>(offset);
    } else {
        store();
        result.zoneOffset = 0;
    }
    return result;
}

}  // namespace KaNuvSoap
