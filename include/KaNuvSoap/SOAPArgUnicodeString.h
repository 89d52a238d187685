// An argument bound to a UTF-16 text ("xs:string"), written and read unchanged. The value
// constructors keep only the pointer: the caller's text must outlive every write. A read
// points the bound variable into the argument's read buffer, valid until the next read or
// the argument's end. A null text writes an empty element.
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgUnicodeString : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgUnicodeString(const unsigned short* name, const unsigned short* value);
    SOAPArgUnicodeString(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         const unsigned short* value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgUnicodeString(const unsigned short* name, unsigned short** variable);
    SOAPArgUnicodeString(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         unsigned short** variable);
    ~SOAPArgUnicodeString() override;

    // "xsi:type" "xs:string".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

private:
    unsigned short* value_;
    unsigned short** bound_;                   // &value_ or the caller's variable, never null
    KaPaxArray::UTF16CharArray_t readBuffer_;  // the text last read, which *bound_ then points into
};

}  // namespace KaNuvSoap
