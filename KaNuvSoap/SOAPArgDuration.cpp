/*
 * Converts duration values to and from XML Schema duration text such as "-P1Y2MT3.5S". Writing
 * puts one overall sign in front and then each non-zero field as a magnitude. Reading scans for
 * designator letters and assigns each one the characters buffered since the previous designator; a
 * leading sign goes to the positive flag.
 */
#include "KaNuvSoap/SOAPArgDuration.h"
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <new>
#include <string>
#include <string_view>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvSoap/SOAPArgNumberText.h"

namespace KaNuvSoap {

namespace {

// Room for the fixed notation of every finite double (309 integer digits, or 1074
// fraction digits of the smallest subnormal).
constexpr size_t FixedSecondsChars = 1100;

// The value is widened before llabs, so INT32_MIN gives "2147483648" instead of overflowing.
std::string Magnitude(std::int32_t value) { return std::to_string(std::llabs(static_cast<long long>(value))); }

// Out-of-range counts are clamped, not refused: a count above INT_MAX reads as INT_MAX.
std::int32_t ToInt(const std::string& digits) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(SOAPArgNumberText::ReadSigned(digits), INT_MIN, INT_MAX));
}

}  // namespace

SOAPArgDuration::~SOAPArgDuration() = default;

KaPaxArray::UTF16CharArray_t SOAPArgDuration::DurationToUnicode(const XSDDuration& value) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArgDuration::DurationToUnicode()");
    // Any negative field makes the whole text negative, and every field is then written as a
    // magnitude, so {positive, years 1, months -2} writes "-P1Y2M".
    const bool negative = !value.positive || value.years < 0 || value.months < 0 || value.days < 0 || value.hours < 0 ||
                          value.minutes < 0 || value.seconds < 0;
    std::string text = negative ? "-P" : "P";
    if (value.years != 0) text += Magnitude(value.years) + "Y";
    if (value.months != 0) text += Magnitude(value.months) + "M";
    if (value.days != 0) text += Magnitude(value.days) + "D";
    // Zero, infinite and NaN seconds are left out.
    const bool seconds = value.seconds != 0 && std::isfinite(value.seconds);
    if (value.hours != 0 || value.minutes != 0 || seconds) text += "T";
    if (value.hours != 0) text += Magnitude(value.hours) + "H";
    if (value.minutes != 0) text += Magnitude(value.minutes) + "M";
    if (seconds) {
        char buffer[FixedSecondsChars];
        const auto written =
            std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value.seconds), std::chars_format::fixed);
        text.append(buffer, written.ptr);
        text += "S";
    }
    // XML Schema wants at least one field: a bare "P" is refused by validators and by
    // common SOAP stacks.
    if (text.back() == 'P') text += "T0S";
    return SOAPArgNumberText::Wide(text);
}

XSDDuration SOAPArgDuration::UnicodeToDuration(const KaPaxArray::UTF16CharArray_t& text) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArgDuration::UnicodeToDuration()");
    const std::string whole = SOAPArgNumberText::Narrow(text);
    const std::string_view narrow = SOAPArgNumberText::TrimXmlSpace(whole);
    XSDDuration result{true, 0, 0, 0, 0, 0, 0.0};
    try {
        bool time = false;
        std::string buffer;
        size_t i = 0;
        if (!narrow.empty() && (narrow[0] == '-' || narrow[0] == '+')) {
            result.positive = narrow[0] != '-';
            i = 1;
        }
        for (; i < narrow.size(); ++i) {
            const char c = narrow[i];
            switch (c) {
                case 'Y': result.years = ToInt(buffer); break;
                // 'M' means months before the 'T' and minutes after it.
                case 'M': (time ? result.minutes : result.months) = ToInt(buffer); break;
                case 'D': result.days = ToInt(buffer); break;
                case 'H': result.hours = ToInt(buffer); break;
                case 'S': result.seconds = SOAPArgDouble::UnicodeToDouble(SOAPArgNumberText::Wide(buffer)); break;
                // A 'P' clears the buffer, so anything before it is dropped.
                case 'P': break;
                // 'T' keeps the buffer, and characters after the last designator are never
                // assigned to any field.
                case 'T': time = true; continue;
                default: buffer += c; continue;
            }
            buffer.clear();
        }
    } catch (const std::bad_alloc&) {
        // Only allocation failure is turned into this error; an exception from ReadSigned or
        // UnicodeToDouble passes through unchanged.
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, SOAP,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::SoapInvalidDuration) << whole.c_str());
    }
    return result;
}

}  // namespace KaNuvSoap
