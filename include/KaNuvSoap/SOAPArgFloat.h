// An argument bound to a float ("xs:float"): written as the widened double with 16
// significant digits and a '.', "INF", "-INF" or "NaN"; read with the double grammar,
// rounded once to single precision.
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgFloat : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgFloat(const unsigned short* name, float value);
    SOAPArgFloat(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                 float value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgFloat(const unsigned short* name, float* variable);
    SOAPArgFloat(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                 float* variable);
    ~SOAPArgFloat() override;

    // "xsi:type" "xs:float".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    // Significant digits written: more than a float needs to come back unchanged.
    static constexpr int WrittenDigits = 16;
    static KaPaxArray::UTF16CharArray_t FloatToUnicode(float value);
    static float UnicodeToFloat(const KaPaxArray::UTF16CharArray_t& text);

private:
    float value_;
    float* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
