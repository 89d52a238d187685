/*
 * Converts a date argument's value to and from its XML Schema date text through
 * SOAPArgCalendarText, keeping the instant in 32 bits.
 */
#include "KaNuvSoap/SOAPArgDate.h"
#include "KaNuvSoap/SOAPArgCalendarText.h"

namespace KaNuvSoap {

SOAPArgDate::~SOAPArgDate() = default;

KaPaxArray::UTF16CharArray_t SOAPArgDate::DateToUnicode(const XSDDate& value) {
    return SOAPArgCalendarText::Write(value.time, value.zoneOffset, SOAPArgCalendarText::Form::Date);
}

XSDDate SOAPArgDate::UnicodeToDate(const KaPaxArray::UTF16CharArray_t& text) {
    const SOAPArgCalendarText::Instant instant =
        SOAPArgCalendarText::Read(text, SOAPArgCalendarText::Form::Date, SOAPArgCalendarText::Width::Bits32);
    // Read with Width::Bits32 has already refused instants outside the int32 range, so this cast
    // keeps the value.
    return XSDDate{static_cast<std::int32_t>(instant.time), instant.zoneOffset};
}

}  // namespace KaNuvSoap
