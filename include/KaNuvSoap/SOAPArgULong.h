// An argument bound to a 64-bit unsigned integer ("xs:unsignedLong"), written in decimal
// and read as strtoull reads: leading white space, a sign ('-' negates modulo 2^64),
// digits; no digits give 0, and a number beyond 64 bits gives UINT64_MAX.
#pragma once
#include <cstdint>
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgULong : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgULong(const unsigned short* name, std::uint64_t value);
    SOAPArgULong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                 std::uint64_t value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgULong(const unsigned short* name, std::uint64_t* variable);
    SOAPArgULong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                 std::uint64_t* variable);
    ~SOAPArgULong() override;

    // "xsi:type" "xs:unsignedLong".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t ULongToUnicode(std::uint64_t value);
    static std::uint64_t UnicodeToULong(const KaPaxArray::UTF16CharArray_t& text);

private:
    std::uint64_t value_;
    std::uint64_t* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
