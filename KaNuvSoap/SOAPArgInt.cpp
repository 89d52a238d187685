/*
 * Binds an XML Schema int argument to an int and converts it both ways. Writing puts the bound
 * value's decimal digits in the element's text, and the end of a read parses the text back into
 * the bound variable. Every read and write goes through bound_, which the constructor sets once.
 */
#include "KaNuvSoap/SOAPArgInt.h"
#include <algorithm>
#include <climits>
#include <string>
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgInt::SOAPArgInt(const unsigned short* name, int value) : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgInt::SOAPArgInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                       int value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable binds the argument to its own value_, so a read still has somewhere to store.
SOAPArgInt::SOAPArgInt(const unsigned short* name, int* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgInt::SOAPArgInt(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                       int* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgInt::~SOAPArgInt() = default;

void SOAPArgInt::SetTypeAttribute() { SetXSITypeAttribute("int"); }

void SOAPArgInt::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(IntToUnicode(*bound_)));
}

void SOAPArgInt::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToInt(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgInt::IntToUnicode(int value) {
    return SOAPArgNumberText::Wide(std::to_string(value));
}

// ReadSigned already saturates at the 64-bit limits, and the clamp narrows that to int.
// "3000000000" gives 2147483647, "-3000000000" gives -2147483648, and a text without digits gives
// 0.
int SOAPArgInt::UnicodeToInt(const KaPaxArray::UTF16CharArray_t& text) {
    const std::int64_t value = SOAPArgNumberText::ReadSigned(SOAPArgNumberText::Narrow(text));
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace KaNuvSoap
