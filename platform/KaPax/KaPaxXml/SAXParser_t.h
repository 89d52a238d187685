// The SAX parser the SOAP layer creates: the namespace-aware XMLReader_t under the name
// its callers use.
#pragma once
#include "KaPaxXml/XMLReader_t.h"

namespace KaPaxXml {

class SAXParser_t : public XMLReader_t {
public:
    using XMLReader_t::XMLReader_t;
};

}  // namespace KaPaxXml
