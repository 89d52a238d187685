// An argument bound to a URI ("xs:anyURI"): written as its text, read by parsing the text;
// a text that is no URI fails the read with the URI's MalformedURIException_t.
#pragma once
#include "KaPaxNet/URI_t.h"
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgURI : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgURI(const unsigned short* name, const KaPaxNet::URI_t& value);
    SOAPArgURI(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
               const KaPaxNet::URI_t& value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgURI(const unsigned short* name, KaPaxNet::URI_t* variable);
    SOAPArgURI(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
               KaPaxNet::URI_t* variable);
    ~SOAPArgURI() override;

    // "xsi:type" "xs:anyURI".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Ends the element, then stores the converted characters into the bound variable.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t URIToUnicode(const KaPaxNet::URI_t& uri);
    static KaPaxNet::URI_t UnicodeToURI(const KaPaxArray::UTF16CharArray_t& text);

private:
    KaPaxNet::URI_t value_;
    KaPaxNet::URI_t* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
