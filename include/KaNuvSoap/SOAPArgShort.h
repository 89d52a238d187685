// An argument bound to a 16-bit short ("xs:short"), written in decimal and read as
// "%hd" reads: leading white space, a sign, digits; no digits give 0, and a number beyond
// the short range gives SHRT_MIN or SHRT_MAX.
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgShort : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgShort(const unsigned short* name, short value);
    SOAPArgShort(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                 short value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgShort(const unsigned short* name, short* variable);
    SOAPArgShort(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                 short* variable);
    ~SOAPArgShort() override;

    // "xsi:type" "xs:short".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t ShortToUnicode(short value);
    static short UnicodeToShort(const KaPaxArray::UTF16CharArray_t& text);

private:
    short value_;
    short* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
