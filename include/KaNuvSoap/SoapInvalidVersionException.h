// An envelope in a namespace other than SOAP 1.1's.
#pragma once
#include "KaNuvSoap/SoapParseException.h"

namespace KaNuvSoap {
KAPAX_DECLARE_EXCEPTION(SoapInvalidVersionException, SoapParseException);
}  // namespace KaNuvSoap
