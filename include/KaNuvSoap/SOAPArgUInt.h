// An argument bound to a 32-bit unsigned int ("xs:unsignedInt"), written in decimal and read
// as a signed decimal taken modulo 2^32 ("-1" is 4294967295), so every text written reads
// back. Beyond 32 bits it saturates: above 4294967295 at 4294967295, below -2147483648 at
// -2147483648 (2147483648). No digits give 0.
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgUInt : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgUInt(const unsigned short* name, unsigned int value);
    SOAPArgUInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                unsigned int value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgUInt(const unsigned short* name, unsigned int* variable);
    SOAPArgUInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                unsigned int* variable);
    ~SOAPArgUInt() override;

    // "xsi:type" "xs:unsignedInt".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t UIntToUnicode(unsigned int value);
    static unsigned int UnicodeToUInt(const KaPaxArray::UTF16CharArray_t& text);

private:
    unsigned int value_;
    unsigned int* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
