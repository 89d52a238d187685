// An argument bound to a date held in an XSDDate_64 ("xs:date"), a 64-bit instant with
// its zone offset. Written in the XML Schema form; read leniently (see SOAPArgCalendarText.h).
#pragma once
#include "KaNuvSoap/SOAPArgRecord.h"
#include "KaNuvSoap/XSDRecords.h"

namespace KaNuvSoap {

class SOAPArgDate_64 : public SOAPArgRecord<XSDDate_64, SOAPArgDate_64> {
public:
    using SOAPArgRecord::SOAPArgRecord;
    ~SOAPArgDate_64() override;

    static constexpr const char* TypeName = "date";
    // "2009-06-09+02:00" for {1244498400, 120}; no zone for an offset of 0.
    static KaPaxArray::UTF16CharArray_t DateToUnicode(const XSDDate_64& value);
    // Refused with KaPaxIo::IOException_t (message 28) when no date can be read.
    static XSDDate_64 UnicodeToDate(const KaPaxArray::UTF16CharArray_t& text);

    static KaPaxArray::UTF16CharArray_t ToText(const XSDDate_64& value) { return DateToUnicode(value); }
    static XSDDate_64 FromText(const KaPaxArray::UTF16CharArray_t& text) { return UnicodeToDate(text); }
};

}  // namespace KaNuvSoap
