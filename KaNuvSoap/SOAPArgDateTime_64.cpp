/*
 * Converts a 64-bit date-time value to and from its text through SOAPArgCalendarText. With
 * Width::Bits64, reading is limited only to the calendar years MinYear to MaxYear, so the instant
 * is stored without narrowing.
 */
#include "KaNuvSoap/SOAPArgDateTime_64.h"
#include "KaNuvSoap/SOAPArgCalendarText.h"

namespace KaNuvSoap {

SOAPArgDateTime_64::~SOAPArgDateTime_64() = default;

KaPaxArray::UTF16CharArray_t SOAPArgDateTime_64::DateTimeToUnicode(const XSDDateTime_64& value) {
    return SOAPArgCalendarText::Write(value.time, value.zoneOffset, SOAPArgCalendarText::Form::DateTime);
}

XSDDateTime_64 SOAPArgDateTime_64::UnicodeToDateTime(const KaPaxArray::UTF16CharArray_t& text) {
    const SOAPArgCalendarText::Instant instant =
        SOAPArgCalendarText::Read(text, SOAPArgCalendarText::Form::DateTime, SOAPArgCalendarText::Width::Bits64);
    return XSDDateTime_64{instant.time, instant.zoneOffset};
}

}  // namespace KaNuvSoap
