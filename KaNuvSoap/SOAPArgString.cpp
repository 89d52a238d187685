#include "KaNuvSoap/SOAPArgString.h"
#include <string_view>
#include <typeinfo>
#include "KaPaxStr/String_t.h"
#include "KaPaxStr/Utf.h"

namespace KaNuvSoap {

// The bound text is only read, never written through: the cast lets one field hold both
// the caller's constant text and the read buffer.
SOAPArgString::SOAPArgString(const unsigned short* name, const char* value)
    : SOAPArg(name), value_(const_cast<char*>(value)), bound_(&value_) {}

SOAPArgString::SOAPArgString(const unsigned short* prefix, const unsigned short* name,
                             const unsigned short* namespaceUri, const char* value)
    : SOAPArg(prefix, name, namespaceUri), value_(const_cast<char*>(value)), bound_(&value_) {}

SOAPArgString::SOAPArgString(const unsigned short* name, char** variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgString::SOAPArgString(const unsigned short* prefix, const unsigned short* name,
                             const unsigned short* namespaceUri, char** variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgString::~SOAPArgString() = default;

void SOAPArgString::SetTypeAttribute() { SetXSITypeAttribute("string"); }

void SOAPArgString::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    if (*bound_ != nullptr) writer.Data(KaPaxStr::String_t(StringToUnicode(*bound_)));
}

bool SOAPArgString::CharactersUtf8(const char* text, size_t bytes) {
    // A subclass may take the text its own way through Characters: it is given the text there.
    if (typeid(*this) != typeid(SOAPArgString)) return false;
    AppendCharactersUtf8(text, bytes);
    return true;
}

void SOAPArgString::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    // A subclass may change the text GetCharacters gives: its text is the one stored.
    if (typeid(*this) != typeid(SOAPArgString)) {
        const KaPaxArray::CharArray_t text = UnicodeToString(GetCharacters());
        readBuffer_.assign(text.GetData(), static_cast<size_t>(text.GetLength()));
        *bound_ = readBuffer_.data();
        return;
    }
    // The text UnicodeToString makes: well-formed UTF-8 is its own narrow form, and text that
    // came as UTF-16 is converted in place. The buffer keeps its room, so that an argument
    // read again costs no allocation.
    const std::string_view bytes = CharactersUtf8InPlace();
    if (bytes.data() != nullptr)
        readBuffer_.assign(bytes);
    else
        readBuffer_ = KaPaxStr::Utf16ToUtf8(CharactersInPlace(), GetCharactersLength());
    *bound_ = readBuffer_.data();
}

KaPaxArray::UTF16CharArray_t SOAPArgString::StringToUnicode(const char* text) {
    return KaPaxArray::UTF16CharArray_t(text);
}

KaPaxArray::CharArray_t SOAPArgString::UnicodeToString(const KaPaxArray::UTF16CharArray_t& text) {
    return KaPaxArray::CharArray_t(text);
}

}  // namespace KaNuvSoap
