/*
 * Binds an XML Schema anyURI argument to a URI_t and converts it both ways. Writing puts the bound
 * URI's text in the element, and the end of a read builds a new URI_t from the element's text and
 * assigns it through bound_. The constructor points bound_ at the caller's variable or at value_.
 */
#include "KaNuvSoap/SOAPArgURI.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgURI::SOAPArgURI(const unsigned short* name, const KaPaxNet::URI_t& value)
    : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgURI::SOAPArgURI(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                       const KaPaxNet::URI_t& value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable falls back to value_, so a read still has somewhere to store.
SOAPArgURI::SOAPArgURI(const unsigned short* name, KaPaxNet::URI_t* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgURI::SOAPArgURI(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                       KaPaxNet::URI_t* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgURI::~SOAPArgURI() = default;

void SOAPArgURI::SetTypeAttribute() { SetXSITypeAttribute("anyURI"); }

void SOAPArgURI::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(URIToUnicode(*bound_)));
}

void SOAPArgURI::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToURI(GetCharacters());
}

// The URI goes to UTF-16 by way of its narrow text form.
KaPaxArray::UTF16CharArray_t SOAPArgURI::URIToUnicode(const KaPaxNet::URI_t& uri) {
    return KaPaxArray::UTF16CharArray_t(uri.ToString().c_str());
}

// The element's text is narrowed to a char array before the URI is parsed from it.
KaPaxNet::URI_t SOAPArgURI::UnicodeToURI(const KaPaxArray::UTF16CharArray_t& text) {
    return KaPaxNet::URI_t(KaPaxArray::CharArray_t(text).c_str());
}

}  // namespace KaNuvSoap
