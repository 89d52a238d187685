/*
 * Converts this date value to and from its XML Schema date text through SOAPArgCalendarText. With
 * Width::Bits64, only the years MinYear to MaxYear limit reading, and the instant is kept in 64
 * bits.
 */
#include "KaNuvSoap/SOAPArgDate_ex.h"
#include "KaNuvSoap/SOAPArgCalendarText.h"

namespace KaNuvSoap {

SOAPArgDate_ex::~SOAPArgDate_ex() = default;

KaPaxArray::UTF16CharArray_t SOAPArgDate_ex::DateToUnicode(const XSDDate_ex& value) {
    return SOAPArgCalendarText::Write(value.time, value.zoneOffset, SOAPArgCalendarText::Form::Date);
}

XSDDate_ex SOAPArgDate_ex::UnicodeToDate(const KaPaxArray::UTF16CharArray_t& text) {
    const SOAPArgCalendarText::Instant instant =
        SOAPArgCalendarText::Read(text, SOAPArgCalendarText::Form::Date, SOAPArgCalendarText::Width::Bits64);
    return XSDDate_ex{instant.time, instant.zoneOffset};
}

}  // namespace KaNuvSoap
