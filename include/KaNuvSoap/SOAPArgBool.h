// An argument bound to a bool: written "true" or "false"; read as true for "true" (any
// letter case) and "1", XML white space around them dropped (" true\n"), as false for
// every other text ("xs:boolean").
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgBool : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgBool(const unsigned short* name, bool value);
    SOAPArgBool(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                bool value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgBool(const unsigned short* name, bool* variable);
    SOAPArgBool(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                bool* variable);
    ~SOAPArgBool() override;

    // "xsi:type" "xs:boolean".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t BoolToUnicode(bool value);
    static bool UnicodeToBool(const KaPaxArray::UTF16CharArray_t& text);

private:
    bool value_;
    bool* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
