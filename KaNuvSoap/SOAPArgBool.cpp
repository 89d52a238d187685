/*
 * Boolean argument bound through bound_ either to its own value_ or to a caller's variable.
 * WriteContentTo writes the bound value as "true" or "false", and EndElement parses the element's
 * collected characters back into the same target once the element ends.
 */
#include "KaNuvSoap/SOAPArgBool.h"
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgBool::SOAPArgBool(const unsigned short* name, bool value) : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgBool::SOAPArgBool(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         bool value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {
    // Only this constructor adds the xsi:type attribute at construction; the others leave it to
    // SetTypeAttribute.
    SetXSITypeAttribute("boolean");
}

// A null variable falls back to value_, which starts false, so bound_ is never null.
SOAPArgBool::SOAPArgBool(const unsigned short* name, bool* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgBool::SOAPArgBool(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         bool* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgBool::~SOAPArgBool() = default;

void SOAPArgBool::SetTypeAttribute() { SetXSITypeAttribute("boolean"); }

void SOAPArgBool::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(BoolToUnicode(*bound_)));
}

void SOAPArgBool::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToBool(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgBool::BoolToUnicode(bool value) {
    return KaPaxArray::UTF16CharArray_t(value ? "true" : "false");
}

bool SOAPArgBool::UnicodeToBool(const KaPaxArray::UTF16CharArray_t& text) {
    const std::string narrow = SOAPArgNumberText::Narrow(text);
    const std::string value(SOAPArgNumberText::TrimXmlSpace(narrow));
    // Only "true" under this comparison, or "1", reads as true. "0", "false", an empty text and
    // any other text all read as false, without an error.
    return KaPaxStr::Compare(value.c_str(), "true", true) == 0 || value == "1";
}

}  // namespace KaNuvSoap
