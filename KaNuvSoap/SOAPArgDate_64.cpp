/*
 * Converts a 64-bit date value to and from its XML Schema date text through SOAPArgCalendarText.
 * With Width::Bits64, only the calendar years MinYear to MaxYear limit what is read.
 */
#include "KaNuvSoap/SOAPArgDate_64.h"
#include "KaNuvSoap/SOAPArgCalendarText.h"

namespace KaNuvSoap {

SOAPArgDate_64::~SOAPArgDate_64() = default;

KaPaxArray::UTF16CharArray_t SOAPArgDate_64::DateToUnicode(const XSDDate_64& value) {
    return SOAPArgCalendarText::Write(value.time, value.zoneOffset, SOAPArgCalendarText::Form::Date);
}

XSDDate_64 SOAPArgDate_64::UnicodeToDate(const KaPaxArray::UTF16CharArray_t& text) {
    const SOAPArgCalendarText::Instant instant =
        SOAPArgCalendarText::Read(text, SOAPArgCalendarText::Form::Date, SOAPArgCalendarText::Width::Bits64);
    return XSDDate_64{instant.time, instant.zoneOffset};
}

}  // namespace KaNuvSoap
