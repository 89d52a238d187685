/*
 * Converts this date-time value to and from its text through SOAPArgCalendarText. With
 * Width::Bits64, only the years MinYear to MaxYear limit reading, and the instant is kept whole in
 * 64 bits.
 */
#include "KaNuvSoap/SOAPArgDateTime_ex.h"
#include "KaNuvSoap/SOAPArgCalendarText.h"

namespace KaNuvSoap {

SOAPArgDateTime_ex::~SOAPArgDateTime_ex() = default;

KaPaxArray::UTF16CharArray_t SOAPArgDateTime_ex::DateTimeToUnicode(const XSDDateTime_ex& value) {
    return SOAPArgCalendarText::Write(value.time, value.zoneOffset, SOAPArgCalendarText::Form::DateTime);
}

XSDDateTime_ex SOAPArgDateTime_ex::UnicodeToDateTime(const KaPaxArray::UTF16CharArray_t& text) {
    const SOAPArgCalendarText::Instant instant =
        SOAPArgCalendarText::Read(text, SOAPArgCalendarText::Form::DateTime, SOAPArgCalendarText::Width::Bits64);
    return XSDDateTime_ex{instant.time, instant.zoneOffset};
}

}  // namespace KaNuvSoap
