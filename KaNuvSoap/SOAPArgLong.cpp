/*
 * Binds an XML Schema long argument to a 64-bit integer and converts it both ways. Writing puts
 * the bound value's decimal digits in the element's text, and the end of a read parses the text
 * back. Both go through bound_, which points at the caller's variable or at the argument's own
 * value_.
 */
#include "KaNuvSoap/SOAPArgLong.h"
#include <cinttypes>
#include <cstdio>
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgLong::SOAPArgLong(const unsigned short* name, std::int64_t value)
    : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgLong::SOAPArgLong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         std::int64_t value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable falls back to value_, so a read never stores through a null pointer.
SOAPArgLong::SOAPArgLong(const unsigned short* name, std::int64_t* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgLong::SOAPArgLong(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                         std::int64_t* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgLong::~SOAPArgLong() = default;

void SOAPArgLong::SetTypeAttribute() { SetXSITypeAttribute("long"); }

void SOAPArgLong::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(LongToUnicode(*bound_)));
}

void SOAPArgLong::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToLong(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgLong::LongToUnicode(std::int64_t value) {
    // The longest value, "-9223372036854775808", takes 20 characters plus the terminator, so 32
    // bytes always hold it.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return SOAPArgNumberText::Wide(text);
}

// Out-of-range texts saturate rather than wrap: "9223372036854775808" gives 9223372036854775807.
std::int64_t SOAPArgLong::UnicodeToLong(const KaPaxArray::UTF16CharArray_t& text) {
    return SOAPArgNumberText::ReadSigned(SOAPArgNumberText::Narrow(text));
}

}  // namespace KaNuvSoap
