// One node of a SOAP document: names, namespace declarations, attributes, character
// content and children, written through the platform's XML writer and filled by the
// parse events StartElement, Characters and EndElement. Not a shared handle: each
// element owns one implementation, and a copy is made by writing the source as text and
// parsing it back. All texts are zero-terminated UTF-16.
#pragma once
#include <cstddef>
#include <string_view>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxIo/Reader_t.h"
#include "KaPaxIo/Writer_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxXml/XmlWriter_t.h"

namespace KaNuvSoap {

class SOAPElementImpl;

class SOAPElement {
public:
    // Columns a nesting level when a write asks for indentation.
    static constexpr int IndentColumns = 2;

    // A null text counts as the empty text.
    SOAPElement();
    explicit SOAPElement(const unsigned short* name);
    SOAPElement(const unsigned short* prefix, const unsigned short* name);
    SOAPElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri);
    explicit SOAPElement(const char* name);
    SOAPElement(const char* prefix, const char* name);
    SOAPElement(const char* prefix, const char* name, const char* namespaceUri);
    // Writes `other` as text and reads it back: same names, declarations and attributes,
    // a new subtree of created children; typed children become plain elements holding the
    // text they wrote, and characters of elements with children are lost. The parent link
    // of this element is kept.
    SOAPElement(const SOAPElement& other);
    SOAPElement& operator=(const SOAPElement& other);
    // Deletes the children this element created; attached children are the caller's.
    virtual ~SOAPElement();

    // Declares `prefix` (empty for the default namespace) for `uri`; again replaces the URI.
    virtual void AddNamespace(const unsigned short* prefix, const unsigned short* uri);
    // Keyed by the qualified name (prefix ":" name, or the name alone); again replaces
    // value and type. Types are kept for readers of the tree and never written.
    virtual void AddAttribute(const unsigned short* prefix, const unsigned short* name, const unsigned short* value,
                              const unsigned short* type);
    virtual KaPaxArray::UTF16CharArray_t GetCharacters() const;

    // The element, its declarations and attributes in key order, its content and its end.
    virtual void WriteTo(const KaPaxXml::XmlWriter_t& writer) const;
    // Encodes with the named character set; every byte has reached `out` on return.
    virtual void WriteTo(const KaPaxIo::OutputStream_t& out, const char* encoding, bool indent) const;
    // No XML declaration; two columns a level when `indent`.
    virtual void WriteTo(const KaPaxIo::Writer_t& out, bool indent) const;
    virtual void WriteOpenTagTo(const KaPaxXml::XmlWriter_t& writer) const;
    // The characters when there are no children, else the children (the characters are
    // then dropped, with a trace line).
    virtual void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const;
    virtual void WriteCloseTagTo(const KaPaxXml::XmlWriter_t& writer) const;

    // Parse events. StartElement on an element that is not started restarts it: its
    // declarations, attributes, characters and children go (created children are deleted,
    // attached ones only detached), the names become the given ones, and it returns
    // itself. On a started element it starts the child at the cursor (the one there,
    // whatever its names, else a new created child) and returns what that child's
    // StartElement returns. A subclass may return null to refuse an element.
    virtual SOAPElement* StartElement(const unsigned short* prefix, const unsigned short* name,
                                      const unsigned short* uri);
    // Appends `length` units from ch + start while started; otherwise ignored.
    virtual void Characters(const unsigned short* ch, int start, int length);
    // The parser offers text as UTF-8 (well-formed) first: true when the element took it,
    // false to have it through Characters. An element that converts its text from bytes (a
    // Base64 argument) takes it and so never has it widened; so does a plain element, which
    // keeps it as UTF-8 and widens it only for the caller that asks for UTF-16. A subclass
    // that does not take it itself is given it through Characters.
    virtual bool CharactersUtf8(const char* text, size_t bytes);
    virtual void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri);

    // Texts in the element's storage, never null, valid until the names change.
    const unsigned short* GetPrefix() const;
    const unsigned short* GetName() const;
    const unsigned short* GetNamespaceUri() const;
    const unsigned short* GetQualifiedName() const;
    // The element this one was last attached to; null for a root. Not kept consistent
    // when either side goes away.
    const SOAPElement* GetParent() const;

    // Declarations in key order. An index outside 0..count-1 gives null.
    int GetNamespaceCount() const;
    const unsigned short* GetNamespacePrefix(int index) const;
    const unsigned short* GetNamespaceUri(int index) const;
    // Looked up here, then up the parents; null when no element up to the root declares it.
    const unsigned short* GetNamespaceUri(const unsigned short* prefix) const;
    const unsigned short* GetNamespacePrefix(const unsigned short* uri) const;

    // Attributes in key order. An index outside 0..count-1 gives null.
    int GetAttributeCount() const;
    const unsigned short* GetAttributeName(int index) const;
    const unsigned short* GetAttributeValue(int index) const;
    const unsigned short* GetAttributeType(int index) const;
    // Null when there is no attribute of that qualified name.
    const unsigned short* GetAttributeValue(const unsigned short* qualifiedName) const;

    // Links `child` (which stays the caller's) at the end and makes this its parent. A
    // null child is ignored.
    void AddChildElement(const SOAPElement* child);
    // Unlinks the first occurrence; the child is not deleted and keeps its parent link.
    bool RemoveChildElement(const SOAPElement* child);
    int GetChildElementCount() const;
    // Null for an index outside 0..count-1.
    SOAPElement* GetChildElement(int index) const;
    // The first child with that local name and namespace URI; null when none.
    SOAPElement* GetChildElement(const unsigned short* name, const unsigned short* namespaceUri) const;

    KaPaxStr::String_t ToString(bool indent) const;
    // UTF-8 bytes without an XML declaration.
    KaPaxArray::CharArray_t ToCharArray(bool indent) const;

    // Reads a document into this element: its root restarts this element, the rest becomes
    // created children, except where one of the `argc` bound arguments takes the place of
    // a child of the SOAP method element. The arguments must outlive the parse.
    void ReadFrom(const KaPaxIo::Reader_t& reader, int argc = 0, const SOAPElement** args = nullptr);
    void ReadFrom(const KaPaxIo::InputStream_t& in, const char* encoding, int argc = 0,
                  const SOAPElement** args = nullptr);

protected:
    // The characters in place, zero-terminated, valid until they change: typed arguments
    // convert large texts (a Base64 argument of megabytes) without copying them first.
    const unsigned short* CharactersInPlace() const;
    int GetCharactersLength() const;
    // Appends UTF-8 text while started (otherwise ignored); it is kept as it came until the
    // characters are asked for as UTF-16.
    void AppendCharactersUtf8(const char* text, size_t bytes);
    // The whole text in place when it is held as UTF-8 only (null data otherwise), valid
    // until the characters change or are asked for as UTF-16.
    std::string_view CharactersUtf8InPlace() const;

private:
    friend class SOAPElementImpl;
    SOAPElementImpl& Impl(const char* member) const;

    SOAPElementImpl* impl_;  // owned; never null after construction
};

}  // namespace KaNuvSoap
