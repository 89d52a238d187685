// Receiver of DTD notations and unparsed entities. The parser refuses every document
// type declaration, so it never calls one.
#pragma once

namespace KaPaxXml::SAX {

class DTDHandler_i {
public:
    virtual ~DTDHandler_i() = default;
};

}  // namespace KaPaxXml::SAX
