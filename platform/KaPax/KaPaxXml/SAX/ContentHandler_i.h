// Receives the events of one parse, in document order. All texts are zero-terminated
// UTF-16 (characters beyond the BMP as surrogate pairs), valid only during the call.
// An exception thrown here ends the parse and leaves Parse unchanged.
#pragma once
#include <cstddef>
#include "KaPaxXml/SAX/Attributes_i.h"
#include "KaPaxXml/SAX/Locator_i.h"

namespace KaPaxXml::SAX {

class ContentHandler_i {
public:
    virtual ~ContentHandler_i() = default;
    // Before StartDocument; the locator is valid until EndDocument or the failure.
    virtual void SetDocumentLocator(const Locator_i* locator) = 0;
    virtual void StartDocument() = 0;
    // Only after a document was read completely.
    virtual void EndDocument() = 0;
    // Before the StartElement of the element that declares it, in declaration order;
    // the default namespace has the empty prefix, "xmlns=''" an empty URI.
    virtual void StartPrefixMapping(const unsigned short* prefix, const unsigned short* uri) = 0;
    // After the EndElement of the declaring element.
    virtual void EndPrefixMapping(const unsigned short* prefix) = 0;
    // uri is empty for an element in no namespace; qName is prefix ":" localName, or
    // localName alone when the element has no prefix.
    virtual void StartElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName,
                              const Attributes_i& attributes) = 0;
    virtual void EndElement(const unsigned short* uri, const unsigned short* localName,
                            const unsigned short* qName) = 0;
    // `length` units from ch + start; ch[start + length] is 0. One text may come in
    // several calls.
    virtual void Characters(const unsigned short* ch, int start, int length) = 0;
    // The same characters as the document's UTF-8 (well-formed, not terminated), offered
    // before Characters to a handler that keeps text as bytes and so need not have it
    // widened: true when it took them, false to have them through Characters.
    virtual bool CharactersUtf8(const char* /*text*/, size_t /*bytes*/) { return false; }
    // The reader is about to hold `bytes` in all for the document at hand (its parser's buffer
    // and tables, the token it waits to see end, the texts it widens for the events). A handler
    // that counts memory returns the bytes it has made room for, at least `bytes`: it is asked
    // again only past them; it refuses the document by throwing. Called between events too.
    virtual size_t ReaderHolds(size_t /*bytes*/) { return static_cast<size_t>(-1); }
    // Never called: without a DTD no whitespace is known to be ignorable.
    virtual void IgnorableWhitespace(const unsigned short* ch, int start, int length) = 0;
    // data is empty when the instruction has none.
    virtual void ProcessingInstruction(const unsigned short* target, const unsigned short* data) = 0;
    // Never called in practice: without a DTD an undeclared entity is an error.
    virtual void SkippedEntity(const unsigned short* name) = 0;
};

}  // namespace KaPaxXml::SAX
