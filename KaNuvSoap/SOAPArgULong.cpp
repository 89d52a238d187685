/*
 * Binds an XML Schema unsignedLong argument to a 64-bit unsigned integer and converts it both
 * ways. Writing puts the bound value's decimal digits in the element's text, and the end of a read
 * parses the text back. Both go through bound_, which points at the caller's variable or at
 * value_.
 */
#include "KaNuvSoap/SOAPArgULong.h"
#include <cinttypes>
#include <cstdio>
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgULong::SOAPArgULong(const unsigned short* name, std::uint64_t value)
    : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgULong::SOAPArgULong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                           std::uint64_t value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable falls back to value_, so a read still has a target.
SOAPArgULong::SOAPArgULong(const unsigned short* name, std::uint64_t* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgULong::SOAPArgULong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                           std::uint64_t* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgULong::~SOAPArgULong() = default;

void SOAPArgULong::SetTypeAttribute() { SetXSITypeAttribute("unsignedLong"); }

void SOAPArgULong::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(ULongToUnicode(*bound_)));
}

void SOAPArgULong::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToULong(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgULong::ULongToUnicode(std::uint64_t value) {
    // The largest value, 18446744073709551615, takes 20 digits plus the terminator, well within 32
    // bytes.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return SOAPArgNumberText::Wide(text);
}

// Texts beyond the type saturate: "18446744073709551616" gives 18446744073709551615.
std::uint64_t SOAPArgULong::UnicodeToULong(const KaPaxArray::UTF16CharArray_t& text) {
    return SOAPArgNumberText::ReadUnsigned(SOAPArgNumberText::Narrow(text));
}

}  // namespace KaNuvSoap
