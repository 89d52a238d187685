// An argument bound to a 64-bit signed integer ("xs:long"), written in decimal and read as
// strtoll reads: leading white space, a sign, digits; no digits give 0, and a number
// beyond 64 bits gives INT64_MIN or INT64_MAX.
#pragma once
#include <cstdint>
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgLong : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgLong(const unsigned short* name, std::int64_t value);
    SOAPArgLong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                std::int64_t value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgLong(const unsigned short* name, std::int64_t* variable);
    SOAPArgLong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                std::int64_t* variable);
    ~SOAPArgLong() override;

    // "xsi:type" "xs:long".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t LongToUnicode(std::int64_t value);
    static std::int64_t UnicodeToLong(const KaPaxArray::UTF16CharArray_t& text);

private:
    std::int64_t value_;
    std::int64_t* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
