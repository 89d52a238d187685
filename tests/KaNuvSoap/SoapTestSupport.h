// Helpers of the SOAP suites: UTF-16 literals, reading a document whole or a byte at a
// time, and a dump of a tree that two trees are compared by.
#pragma once
#include <string>
#include "KaNuvSoap/SOAPElement.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxStr/String_t.h"
#include "support/MessageNumber.h"
#include "support/StreamFakes.h"

namespace KaNuvSoapTest {

using KaNuvSoap::SOAPElement;

inline KaPaxArray::UTF16CharArray_t U(const char* text) { return KaPaxArray::UTF16CharArray_t(text); }

// The catalog number of the KaPaxIo::IOException_t that `convert` throws; 0 when it throws none.
template <class Convert>
int IOFailureNumber(Convert convert) {
    try {
        convert();
    } catch (const KaPaxIo::IOException_t& e) {
        return KaNuvTest::MessageNumber(e);
    }
    return 0;
}

// The UTF-8 form of a UTF-16 text; "<null>" for a null pointer.
inline std::string N(const unsigned short* text) { return text ? KaPaxStr::String_t(text).Std() : "<null>"; }
inline std::string N(const KaPaxArray::UTF16CharArray_t& text) { return KaPaxStr::String_t(text).Std(); }

inline void Read(SOAPElement& e, const std::string& doc, int argc = 0, const SOAPElement** args = nullptr) {
    e.ReadFrom(KaPaxIo::CharArrayInputStream_t(doc.data(), static_cast<int>(doc.size())), "UTF-8", argc, args);
}

// The document arrives one byte a read, so every event is split wherever it can be.
inline void ReadBytewise(SOAPElement& e, const std::string& doc, int argc = 0, const SOAPElement** args = nullptr) {
    KaNuvTest::ScriptedInputStream in(KaNuvTest::CutAt(doc, KaNuvTest::EveryByte(doc.size())));
    e.ReadFrom(in, "UTF-8", argc, args);
}

// Names, declarations, attributes with types, characters and children, recursively.
inline std::string Dump(const SOAPElement& e) {
    std::string s = "{" + N(e.GetQualifiedName()) + "|" + N(e.GetNamespaceUri()) + "|ns:";
    for (int i = 0; i < e.GetNamespaceCount(); ++i)
        s += N(e.GetNamespacePrefix(i)) + "=" + N(e.GetNamespaceUri(i)) + ",";
    s += "|at:";
    for (int i = 0; i < e.GetAttributeCount(); ++i)
        s += N(e.GetAttributeName(i)) + "=" + N(e.GetAttributeValue(i)) + "(" + N(e.GetAttributeType(i)) + "),";
    s += "|ch:'" + N(e.GetCharacters()) + "'|";
    for (int i = 0; i < e.GetChildElementCount(); ++i) s += Dump(*e.GetChildElement(i));
    return s + "}";
}

}  // namespace KaNuvSoapTest
