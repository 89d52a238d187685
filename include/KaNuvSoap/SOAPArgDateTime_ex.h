// An argument bound to a date-time held in an XSDDateTime_ex ("xs:dateTime"), a 64-bit instant with
// its zone offset. Written in the XML Schema form; read leniently (see SOAPArgCalendarText.h).
#pragma once
#include "KaNuvSoap/SOAPArgRecord.h"
#include "KaNuvSoap/XSDRecords.h"

namespace KaNuvSoap {

class SOAPArgDateTime_ex : public SOAPArgRecord<XSDDateTime_ex, SOAPArgDateTime_ex> {
public:
    using SOAPArgRecord::SOAPArgRecord;
    ~SOAPArgDateTime_ex() override;

    static constexpr const char* TypeName = "dateTime";
    // "2009-06-09T00:00:00+02:00" for {1244498400, 120}; no zone for an offset of 0.
    static KaPaxArray::UTF16CharArray_t DateTimeToUnicode(const XSDDateTime_ex& value);
    // Refused with KaPaxIo::IOException_t (message 28) when no date-time can be read.
    static XSDDateTime_ex UnicodeToDateTime(const KaPaxArray::UTF16CharArray_t& text);

    static KaPaxArray::UTF16CharArray_t ToText(const XSDDateTime_ex& value) { return DateTimeToUnicode(value); }
    static XSDDateTime_ex FromText(const KaPaxArray::UTF16CharArray_t& text) { return UnicodeToDateTime(text); }
};

}  // namespace KaNuvSoap
