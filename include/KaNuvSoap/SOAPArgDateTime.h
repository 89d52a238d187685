// An argument bound to a date-time held in an XSDDateTime ("xs:dateTime"), a 32-bit instant with
// its zone offset. Written in the XML Schema form; read leniently (see SOAPArgCalendarText.h).
#pragma once
#include "KaNuvSoap/SOAPArgRecord.h"
#include "KaNuvSoap/XSDRecords.h"

namespace KaNuvSoap {

class SOAPArgDateTime : public SOAPArgRecord<XSDDateTime, SOAPArgDateTime> {
public:
    using SOAPArgRecord::SOAPArgRecord;
    ~SOAPArgDateTime() override;

    static constexpr const char* TypeName = "dateTime";
    // "2009-06-09T00:00:00+02:00" for {1244498400, 120}; no zone for an offset of 0.
    static KaPaxArray::UTF16CharArray_t DateTimeToUnicode(const XSDDateTime& value);
    // Refused with KaPaxIo::IOException_t (message 28) when no date-time can be read or the instant needs more than 32
    // bits.
    static XSDDateTime UnicodeToDateTime(const KaPaxArray::UTF16CharArray_t& text);

    static KaPaxArray::UTF16CharArray_t ToText(const XSDDateTime& value) { return DateTimeToUnicode(value); }
    static XSDDateTime FromText(const KaPaxArray::UTF16CharArray_t& text) { return UnicodeToDateTime(text); }
};

}  // namespace KaNuvSoap
