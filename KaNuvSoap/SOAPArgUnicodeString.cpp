#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

// The bound text is only read, never written through: the cast lets one field hold both
// the caller's constant text and the read buffer.
SOAPArgUnicodeString::SOAPArgUnicodeString(const unsigned short* name, const unsigned short* value)
    : SOAPArg(name), value_(const_cast<unsigned short*>(value)), bound_(&value_) {}

SOAPArgUnicodeString::SOAPArgUnicodeString(const unsigned short* prefix, const unsigned short* name,
                                           const unsigned short* namespaceUri, const unsigned short* value)
    : SOAPArg(prefix, name, namespaceUri), value_(const_cast<unsigned short*>(value)), bound_(&value_) {}

SOAPArgUnicodeString::SOAPArgUnicodeString(const unsigned short* name, unsigned short** variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgUnicodeString::SOAPArgUnicodeString(const unsigned short* prefix, const unsigned short* name,
                                           const unsigned short* namespaceUri, unsigned short** variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgUnicodeString::~SOAPArgUnicodeString() = default;

void SOAPArgUnicodeString::SetTypeAttribute() { SetXSITypeAttribute("string"); }

void SOAPArgUnicodeString::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    if (*bound_ != nullptr) writer.Data(KaPaxStr::String_t(*bound_));
}

void SOAPArgUnicodeString::EndElement(const unsigned short* prefix, const unsigned short* name,
                                      const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    readBuffer_ = GetCharacters();
    *bound_ = readBuffer_.GetData();
}

}  // namespace KaNuvSoap
