/*
 * Binds an XML Schema unsignedInt argument to an unsigned int and converts it both ways. Writing
 * puts the bound value's decimal digits in the element's text, and the end of a read parses the
 * text back into the bound variable. Both go through bound_, set once in the constructor.
 */
#include "KaNuvSoap/SOAPArgUInt.h"
#include <algorithm>
#include <climits>
#include <string>
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgUInt::SOAPArgUInt(const unsigned short* name, unsigned int value)
    : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgUInt::SOAPArgUInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         unsigned int value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable falls back to value_, so a read still has a target.
SOAPArgUInt::SOAPArgUInt(const unsigned short* name, unsigned int* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgUInt::SOAPArgUInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         unsigned int* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgUInt::~SOAPArgUInt() = default;

void SOAPArgUInt::SetTypeAttribute() { SetXSITypeAttribute("unsignedInt"); }

void SOAPArgUInt::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(UIntToUnicode(*bound_)));
}

void SOAPArgUInt::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToUInt(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgUInt::UIntToUnicode(unsigned int value) {
    return SOAPArgNumberText::Wide(std::to_string(value));
}

// The lower bound is INT_MIN, so a negative text down to it is kept and converted modulo 2^32. For
// example, "-1" gives 4294967295 and "-3000000000" clamps to -2147483648, then gives 2147483648.
// "5000000000" stops at the upper bound, 4294967295.
unsigned int SOAPArgUInt::UnicodeToUInt(const KaPaxArray::UTF16CharArray_t& text) {
    const std::int64_t value = SOAPArgNumberText::ReadSigned(SOAPArgNumberText::Narrow(text));
    return static_cast<unsigned int>(std::clamp<std::int64_t>(value, INT_MIN, UINT_MAX));
}

}  // namespace KaNuvSoap
