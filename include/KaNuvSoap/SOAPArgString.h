// An argument bound to a narrow (UTF-8) text ("xs:string"). The value constructors keep
// only the pointer: the caller's text must outlive every write. A read points the bound
// variable into the argument's read buffer, valid until the next read or the argument's
// end. A null text writes an empty element.
#pragma once
#include <string>
#include "KaNuvSoap/SOAPArg.h"

namespace KaNuvSoap {

class SOAPArgString : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgString(const unsigned short* name, const char* value);
    SOAPArgString(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                  const char* value);
    // Bound to the caller's variable; a null pointer binds the argument's own value.
    SOAPArgString(const unsigned short* name, char** variable);
    SOAPArgString(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                  char** variable);
    ~SOAPArgString() override;

    // "xsi:type" "xs:string".
    void SetTypeAttribute() override;
    // The bound value's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override;
    // Takes the text as the document's UTF-8, which is already the form it is stored in. A
    // subclass is handed its text through Characters instead, where an override of its own sees it.
    bool CharactersUtf8(const char* text, size_t bytes) override;
    // Ends the element, then stores the converted characters into the bound variable: those
    // GetCharacters gives, a subclass's own when it overrides it.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override;

    // A null text gives the empty text.
    static KaPaxArray::UTF16CharArray_t StringToUnicode(const char* text);
    static KaPaxArray::CharArray_t UnicodeToString(const KaPaxArray::UTF16CharArray_t& text);

private:
    char* value_;
    char** bound_;  // &value_ or the caller's variable, never null
    // The text last read, which *bound_ then points into; a std::string, so that a read of a
    // text no longer than the last one is one copy into the room it had.
    std::string readBuffer_;
};

}  // namespace KaNuvSoap
