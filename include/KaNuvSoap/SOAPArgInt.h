// An argument bound to a 32-bit int ("xs:int"), written in decimal and read as atoi reads:
// leading white space, a sign, digits up to the first other character; no digits give 0,
// and a number beyond the int range gives INT_MIN or INT_MAX.
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgInt : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgInt(const unsigned short* name, int value);
    SOAPArgInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri, int value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgInt(const unsigned short* name, int* variable);
    SOAPArgInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
               int* variable);
    ~SOAPArgInt() override;

    // "xsi:type" "xs:int".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t IntToUnicode(int value);
    static int UnicodeToInt(const KaPaxArray::UTF16CharArray_t& text);

private:
    int value_;
    int* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
