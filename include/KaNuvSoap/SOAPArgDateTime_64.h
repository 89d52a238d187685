// An argument bound to a date-time held in an XSDDateTime_64 ("xs:dateTime"), a 64-bit instant with
// its zone offset. Written in the XML Schema form; read leniently (see SOAPArgCalendarText.h).
#pragma once
#include "KaNuvSoap/SOAPArgRecord.h"
#include "KaNuvSoap/XSDRecords.h"

namespace KaNuvSoap {

class SOAPArgDateTime_64 : public SOAPArgRecord<XSDDateTime_64, SOAPArgDateTime_64> {
public:
    using SOAPArgRecord::SOAPArgRecord;
    ~SOAPArgDateTime_64() override;

    static constexpr const char* TypeName = "dateTime";
    // "2009-06-09T00:00:00+02:00" for {1244498400, 120}; no zone for an offset of 0.
    static KaPaxArray::UTF16CharArray_t DateTimeToUnicode(const XSDDateTime_64& value);
    // Refused with KaPaxIo::IOException_t (message 28) when no date-time can be read.
    static XSDDateTime_64 UnicodeToDateTime(const KaPaxArray::UTF16CharArray_t& text);

    static KaPaxArray::UTF16CharArray_t ToText(const XSDDateTime_64& value) { return DateTimeToUnicode(value); }
    static XSDDateTime_64 FromText(const KaPaxArray::UTF16CharArray_t& text) { return UnicodeToDateTime(text); }
};

}  // namespace KaNuvSoap
