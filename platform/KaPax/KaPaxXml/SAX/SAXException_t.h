// A document the SAX parser could not read: not well-formed, refused (a document type
// declaration, a lone surrogate) or past one of the parser's caps. The text names the
// cause and the line and column where parsing stopped.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxXml::SAX {
KAPAX_DECLARE_EXCEPTION(SAXException_t, KaPaxMsg::RuntimeException_t);
}  // namespace KaPaxXml::SAX
