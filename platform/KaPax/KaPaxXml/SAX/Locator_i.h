// Where the parser stands in the document, for a content handler that wants to say so
// in its own errors. Valid only during the parse that handed it over.
#pragma once

namespace KaPaxXml::SAX {

class Locator_i {
public:
    virtual ~Locator_i() = default;
    // 1-based line and column of the event being delivered.
    virtual int GetLineNumber() const = 0;
    virtual int GetColumnNumber() const = 0;
};

}  // namespace KaPaxXml::SAX
