// Receiver of parse errors. The parser reports every error by throwing SAXException_t,
// so it never calls one.
#pragma once

namespace KaPaxXml::SAX {

class ErrorHandler_i {
public:
    virtual ~ErrorHandler_i() = default;
};

}  // namespace KaPaxXml::SAX
