/*
 * Converts a date-time argument's value to and from "YYYY-MM-DDThh:mm:ss" text with a zone through
 * SOAPArgCalendarText; fractional seconds are dropped on reading.
 */
#include "KaNuvSoap/SOAPArgDateTime.h"
#include "KaNuvSoap/SOAPArgCalendarText.h"

namespace KaNuvSoap {

SOAPArgDateTime::~SOAPArgDateTime() = default;

KaPaxArray::UTF16CharArray_t SOAPArgDateTime::DateTimeToUnicode(const XSDDateTime& value) {
    return SOAPArgCalendarText::Write(value.time, value.zoneOffset, SOAPArgCalendarText::Form::DateTime);
}

XSDDateTime SOAPArgDateTime::UnicodeToDateTime(const KaPaxArray::UTF16CharArray_t& text) {
    const SOAPArgCalendarText::Instant instant =
        SOAPArgCalendarText::Read(text, SOAPArgCalendarText::Form::DateTime, SOAPArgCalendarText::Width::Bits32);
    // Width::Bits32 has already refused any instant this cast would change.
    return XSDDateTime{static_cast<std::int32_t>(instant.time), instant.zoneOffset};
}

}  // namespace KaNuvSoap
