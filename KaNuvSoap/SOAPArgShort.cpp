/*
 * Binds an XML Schema short argument to a short and converts it both ways. Writing puts the bound
 * value's decimal digits in the element's text, and the end of a read parses the text back into
 * the bound variable. Both go through bound_, which the constructor points at the caller's
 * variable or at the argument's own value_.
 */
#include "KaNuvSoap/SOAPArgShort.h"
#include <algorithm>
#include <climits>
#include <string>
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgShort::SOAPArgShort(const unsigned short* name, short value) : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgShort::SOAPArgShort(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                           short value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable falls back to value_, so a read still has a target.
SOAPArgShort::SOAPArgShort(const unsigned short* name, short* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgShort::SOAPArgShort(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                           short* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgShort::~SOAPArgShort() = default;

void SOAPArgShort::SetTypeAttribute() { SetXSITypeAttribute("short"); }

void SOAPArgShort::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(ShortToUnicode(*bound_)));
}

void SOAPArgShort::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToShort(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgShort::ShortToUnicode(short value) {
    return SOAPArgNumberText::Wide(std::to_string(value));
}

// The text is read as a 64-bit integer first and then clamped, so large values saturate instead of
// wrapping: "70000" gives 32767 and "-40000" gives -32768.
short SOAPArgShort::UnicodeToShort(const KaPaxArray::UTF16CharArray_t& text) {
    const std::int64_t value = SOAPArgNumberText::ReadSigned(SOAPArgNumberText::Narrow(text));
    return static_cast<short>(std::clamp<std::int64_t>(value, SHRT_MIN, SHRT_MAX));
}

}  // namespace KaNuvSoap
