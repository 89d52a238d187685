// An argument bound to a duration held in an XSDDuration ("xs:duration"): written
// "[-]PnYnMnDTnHnMnS" with the fields that are not 0 (all zero: "PT0S"), the seconds in
// fixed notation with a '.'; read by a lenient reader that takes ',' or '.' in the seconds.
#pragma once
#include "KaNuvSoap/SOAPArgRecord.h"
#include "KaNuvSoap/XSDRecords.h"

namespace KaNuvSoap {

class SOAPArgDuration : public SOAPArgRecord<XSDDuration, SOAPArgDuration> {
public:
    using SOAPArgRecord::SOAPArgRecord;
    ~SOAPArgDuration() override;

    static constexpr const char* TypeName = "duration";
    // Negative when `positive` is false or any field is below 0; seconds that are not a
    // finite number are left out; with no field left, "PT0S" ("-PT0S" when negative).
    static KaPaxArray::UTF16CharArray_t DurationToUnicode(const XSDDuration& value);
    // Each number goes to the field its designator names ('M' is minutes after 'T',
    // months before); unknown designators ("P1W") are ignored; a leading '-' clears
    // `positive`. XML white space around the text is dropped. A bare "P" or "-P", as
    // older peers write a zero duration, reads as zero.
    static XSDDuration UnicodeToDuration(const KaPaxArray::UTF16CharArray_t& text);

    static KaPaxArray::UTF16CharArray_t ToText(const XSDDuration& value) { return DurationToUnicode(value); }
    static XSDDuration FromText(const KaPaxArray::UTF16CharArray_t& text) { return UnicodeToDuration(text); }
};

}  // namespace KaNuvSoap
