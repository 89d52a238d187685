// Namespace-aware SAX parser over expat: reads the characters of an InputSource_t and
// delivers UTF-16 events to a content handler. Hardened for documents from the network:
// a document type declaration is refused, no external or parameter entity is ever read,
// and the caps of ParserOptions_t bound every parse. One parse at a time per reader.
#pragma once
#include "KaPaxXml/InputSource_t.h"
#include "KaPaxXml/ParserOptions_t.h"
#include "KaPaxXml/SAX/ContentHandler_i.h"
#include "KaPaxXml/SAX/SAXException_t.h"

namespace KaPaxXml {

class XMLReader_t {
public:
    XMLReader_t() = default;
    explicit XMLReader_t(const ParserOptions_t& options) : options_(options) {}
    virtual ~XMLReader_t() = default;

    // Not owned; null parses for well-formedness only.
    void SetContentHandler(SAX::ContentHandler_i* handler) noexcept { handler_ = handler; }
    SAX::ContentHandler_i* GetContentHandler() const noexcept { return handler_; }
    void SetOptions(const ParserOptions_t& options) noexcept { options_ = options; }
    const ParserOptions_t& GetOptions() const noexcept { return options_; }

    // Reads the whole document. Throws SAX::SAXException_t for a document that is not
    // well-formed or is refused; the reader's exceptions and the handler's own pass
    // through unchanged. Events already delivered stay delivered.
    void Parse(const InputSource_t& input) const;

private:
    SAX::ContentHandler_i* handler_ = nullptr;
    ParserOptions_t options_;
};

}  // namespace KaPaxXml
