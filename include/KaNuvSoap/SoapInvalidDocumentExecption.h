// A well-formed document that is no SOAP envelope (wrong root, no body). The class name
// is spelled with "Execption": peers and callers know it under that name.
#pragma once
#include "KaNuvSoap/SoapParseException.h"

namespace KaNuvSoap {
KAPAX_DECLARE_EXCEPTION(SoapInvalidDocumentExecption, SoapParseException);
}  // namespace KaNuvSoap
