// An argument bound to a date held in an XSDDate ("xs:date"), a 32-bit instant with
// its zone offset. Written in the XML Schema form; read leniently (see SOAPArgCalendarText.h).
#pragma once
#include "KaNuvSoap/SOAPArgRecord.h"
#include "KaNuvSoap/XSDRecords.h"

namespace KaNuvSoap {

class SOAPArgDate : public SOAPArgRecord<XSDDate, SOAPArgDate> {
public:
    using SOAPArgRecord::SOAPArgRecord;
    ~SOAPArgDate() override;

    static constexpr const char* TypeName = "date";
    // "2009-06-09+02:00" for {1244498400, 120}; no zone for an offset of 0.
    static KaPaxArray::UTF16CharArray_t DateToUnicode(const XSDDate& value);
    // Refused with KaPaxIo::IOException_t (message 28) when no date can be read or the instant needs more than 32 bits.
    static XSDDate UnicodeToDate(const KaPaxArray::UTF16CharArray_t& text);

    static KaPaxArray::UTF16CharArray_t ToText(const XSDDate& value) { return DateToUnicode(value); }
    static XSDDate FromText(const KaPaxArray::UTF16CharArray_t& text) { return UnicodeToDate(text); }
};

}  // namespace KaNuvSoap
