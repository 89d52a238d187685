// An argument bound to a byte array, written in Base64 (standard alphabet, '=' padding,
// no line breaks) and read through the Base64 decoder, which skips white space
// ("xs:base64Binary"). A text that is no Base64 fails the read with RuntimeException_t
// (messages 34, 35).
#pragma once
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgByteArray : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgByteArray(const unsigned short* name, const KaPaxArray::CharArray_t& value);
    SOAPArgByteArray(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                     const KaPaxArray::CharArray_t& value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgByteArray(const unsigned short* name, KaPaxArray::CharArray_t* variable);
    SOAPArgByteArray(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                     KaPaxArray::CharArray_t* variable);
    ~SOAPArgByteArray() override;

    // "xsi:type" "xs:base64Binary".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Takes its text as the document's bytes: Base64 is ASCII, so it is decoded from them
    // without being widened to UTF-16 first. A subclass is handed its text through Characters
    // instead, where an override of its own sees it.
    bool CharactersUtf8(const char* text, size_t bytes) override;
    // Ends the element, then stores the converted characters into the bound variable: those
    // GetCharacters gives, a subclass's own when it overrides it.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    static KaPaxArray::UTF16CharArray_t ByteArrayToUnicode(const KaPaxArray::CharArray_t& bytes);
    static void ByteArrayToUnicode(const KaPaxArray::CharArray_t& bytes, KaPaxArray::UTF16CharArray_t& out);
    static KaPaxArray::CharArray_t UnicodeToByteArray(const KaPaxArray::UTF16CharArray_t& text);
    // Replaces the contents of `out`; on a bad text `out` may be partly written.
    static void UnicodeToByteArray(const KaPaxArray::UTF16CharArray_t& text, KaPaxArray::CharArray_t& out);

private:
    KaPaxArray::CharArray_t value_;
    KaPaxArray::CharArray_t* bound_;  // &value_ or the caller's variable, never null
};

}  // namespace KaNuvSoap
