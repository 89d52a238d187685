// A SOAP document that the parser could not read, or an element the tree refused.
#pragma once
#include "KaNuvSoap/SoapException.h"

namespace KaNuvSoap {
KAPAX_DECLARE_EXCEPTION(SoapParseException, SoapException);
}  // namespace KaNuvSoap
