// An argument bound to a time of day held in an XSDTime ("xs:time"): written "hh:mm:ss"
// with "+hh:mm" or "-hh:mm" right after the seconds when the offset is not 0; read by a
// lenient reader that fails only on a value the record cannot hold.
#pragma once
#include "KaNuvSoap/SOAPArgRecord.h"
#include "KaNuvSoap/XSDRecords.h"

namespace KaNuvSoap {

class SOAPArgTime : public SOAPArgRecord<XSDTime, SOAPArgTime> {
public:
    using SOAPArgRecord::SOAPArgRecord;
    ~SOAPArgTime() override;

    static constexpr const char* TypeName = "time";
    static KaPaxArray::UTF16CharArray_t TimeToUnicode(const XSDTime& value);
    // Numbers separated by ':' fill hour, minute and second; '+' or '-' starts the zone
    // ("hh:mm"), also after a ':' ("10:20:30:+05:30"); a fraction of a second is skipped;
    // every other character (white space and line breaks, 'Z', letters) is ignored. An
    // hour, minute, second or zone offset (in minutes) past the int range is refused with
    // KaPaxIo::IOException_t, message 28.
    static XSDTime UnicodeToTime(const KaPaxArray::UTF16CharArray_t& text);

    static KaPaxArray::UTF16CharArray_t ToText(const XSDTime& value) { return TimeToUnicode(value); }
    static XSDTime FromText(const KaPaxArray::UTF16CharArray_t& text) { return UnicodeToTime(text); }
};

}  // namespace KaNuvSoap
