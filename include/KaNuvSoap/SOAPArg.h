// A SOAP element bound to one variable of the caller: written, its text is the variable's
// current value; read, the text the parser delivers to it is converted into the variable.
// The base of the typed arguments, which adds the XML Schema type attribute ("xsi:type").
// The caller keeps the argument and its variable alive while a document that links the
// argument is written or read; the tree never owns an argument.
#pragma once
#include "KaNuvSoap/SOAPElement.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvSoap {

class SOAPArg : public SOAPElement {
public:
    enum E : int { Untyped = 0 };

    // Empty prefix and namespace URI.
    explicit SOAPArg(const unsigned short* name);
    SOAPArg(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri);
    ~SOAPArg() override;
    // A typed argument points at its own value or at the caller's variable: a copy would
    // share the one or point into the source, so arguments are not copied.
    SOAPArg(const SOAPArg&) = delete;
    SOAPArg& operator=(const SOAPArg&) = delete;

    // Sets "xsi:type" to "xs:" + typeName; again replaces it.
    void SetXSITypeAttribute(const char* typeName);
    // Sets the type attribute of the argument's own type; nothing in the base.
    virtual void SetTypeAttribute();
    // The type named by "xsi:type" without its prefix ("int" for "xs:int"), the whole value
    // when it has no ':', empty when the attribute is missing.
    virtual KaPaxArray::CharArray_t GetTypeAttribute() const;
    E GetType() const { return type_; }

private:
    E type_ = Untyped;
};

}  // namespace KaNuvSoap
