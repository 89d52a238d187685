// An argument bound to a double ("xs:double"). Written with 17 significant digits and a
// '.' (enough to bring every double back), "INF", "-INF" or "NaN"; read by a lenient reader
// that takes ',' or '.' as separator and never fails.
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgDouble : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgDouble(const unsigned short* name, double value);
    SOAPArgDouble(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                  double value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgDouble(const unsigned short* name, double* variable);
    SOAPArgDouble(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                  double* variable);
    ~SOAPArgDouble() override;

    // "xsi:type" "xs:double".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    // Significant digits written: every double reads back as itself.
    static constexpr int WrittenDigits = 17;
    static KaPaxArray::UTF16CharArray_t DoubleToUnicode(double value);
    // XML white space around the number is dropped (" 1\n" is 1); what follows the number
    // is ignored ("7kg" is 7); an empty fraction after digits is allowed ("1.e5" is
    // 100000); no digits give 0.
    static double UnicodeToDouble(const KaPaxArray::UTF16CharArray_t& text);

private:
    double value_;
    double* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
