// All four handler interfaces doing nothing: the base for a handler that wants only
// some events.
#pragma once
#include "KaPaxXml/SAX/ContentHandler_i.h"
#include "KaPaxXml/SAX/DTDHandler_i.h"
#include "KaPaxXml/SAX/EntityResolver_i.h"
#include "KaPaxXml/SAX/ErrorHandler_i.h"

namespace KaPaxXml::SAX {

// EntityResolver_i, DTDHandler_i and ErrorHandler_i declare nothing but a virtual destructor, so
// the empty ContentHandler_i overrides below are all the class needs to be concrete; a subclass
// overrides only the events it uses.
class DefaultHandler_t : public EntityResolver_i, public DTDHandler_i, public ContentHandler_i, public ErrorHandler_i {
public:
    ~DefaultHandler_t() override = default;

    // The locator is dropped. A subclass that wants line and column must override this and keep
    // the pointer only until EndDocument or the failure.
    void SetDocumentLocator(const Locator_i*) override {}
    void StartDocument() override {}
    void EndDocument() override {}
    void StartPrefixMapping(const unsigned short*, const unsigned short*) override {}
    void EndPrefixMapping(const unsigned short*) override {}
    void StartElement(const unsigned short*, const unsigned short*, const unsigned short*,
                      const Attributes_i&) override {}
    void EndElement(const unsigned short*, const unsigned short*, const unsigned short*) override {}
    // CharactersUtf8 and ReaderHolds keep their ContentHandler_i defaults, so text always comes
    // widened through Characters and every memory request is granted in full.
    void Characters(const unsigned short*, int, int) override {}
    void IgnorableWhitespace(const unsigned short*, int, int) override {}
    void ProcessingInstruction(const unsigned short*, const unsigned short*) override {}
    void SkippedEntity(const unsigned short*) override {}
};

}  // namespace KaPaxXml::SAX
