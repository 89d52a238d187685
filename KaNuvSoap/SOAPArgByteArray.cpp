#include "KaNuvSoap/SOAPArgByteArray.h"
#include <typeinfo>
#include "KaNuvHttp/Encode.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxStr/Utf.h"

namespace KaNuvSoap {

SOAPArgByteArray::SOAPArgByteArray(const unsigned short* name, const KaPaxArray::CharArray_t& value)
    : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgByteArray::SOAPArgByteArray(const unsigned short* prefix, const unsigned short* name,
                                   const unsigned short* namespaceUri, const KaPaxArray::CharArray_t& value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

SOAPArgByteArray::SOAPArgByteArray(const unsigned short* name, KaPaxArray::CharArray_t* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgByteArray::SOAPArgByteArray(const unsigned short* prefix, const unsigned short* name,
                                   const unsigned short* namespaceUri, KaPaxArray::CharArray_t* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgByteArray::~SOAPArgByteArray() = default;

void SOAPArgByteArray::SetTypeAttribute() { SetXSITypeAttribute("base64Binary"); }

void SOAPArgByteArray::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    // Base64 is ASCII: encoded as bytes for the writer, which takes UTF-8, not through UTF-16.
    KaPaxArray::CharArray_t text;
    KaNuvHttp::Encode::Base64Encode(reinterpret_cast<const unsigned char*>(bound_->GetData()), bound_->GetLength(),
                                    text);
    writer.Data(KaPaxStr::String_t(text));
}

bool SOAPArgByteArray::CharactersUtf8(const char* text, size_t bytes) {
    // A subclass may take the text its own way through Characters: it is given the text there.
    if (typeid(*this) != typeid(SOAPArgByteArray)) return false;
    AppendCharactersUtf8(text, bytes);
    return true;
}

void SOAPArgByteArray::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    // A subclass may change the text GetCharacters gives: its text is the one decoded.
    if (typeid(*this) != typeid(SOAPArgByteArray)) {
        UnicodeToByteArray(GetCharacters(), *bound_);
        return;
    }
    // ASCII decodes the same from bytes as from UTF-16; a text with any other character is
    // refused, and refused from UTF-16, whose message names the character whole.
    const std::string_view bytes = CharactersUtf8InPlace();
    if (bytes.data() != nullptr &&
        KaPaxStr::AsciiRunLength(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == bytes.size())
        KaNuvHttp::Encode::Base64Decode(bytes.data(), bytes.size(), *bound_);
    else
        KaNuvHttp::Encode::Base64Decode(CharactersInPlace(), static_cast<size_t>(GetCharactersLength()), *bound_);
}

KaPaxArray::UTF16CharArray_t SOAPArgByteArray::ByteArrayToUnicode(const KaPaxArray::CharArray_t& bytes) {
    KaPaxArray::UTF16CharArray_t text;
    ByteArrayToUnicode(bytes, text);
    return text;
}

void SOAPArgByteArray::ByteArrayToUnicode(const KaPaxArray::CharArray_t& bytes, KaPaxArray::UTF16CharArray_t& out) {
    KaNuvHttp::Encode::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.GetData()), bytes.GetLength(), out);
}

KaPaxArray::CharArray_t SOAPArgByteArray::UnicodeToByteArray(const KaPaxArray::UTF16CharArray_t& text) {
    KaPaxArray::CharArray_t bytes;
    UnicodeToByteArray(text, bytes);
    return bytes;
}

void SOAPArgByteArray::UnicodeToByteArray(const KaPaxArray::UTF16CharArray_t& text, KaPaxArray::CharArray_t& out) {
    KaNuvHttp::Encode::Base64Decode(text.GetData(), out);
}

}  // namespace KaNuvSoap
