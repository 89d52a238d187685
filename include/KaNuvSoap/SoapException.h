// Base of the SOAP layer's failures: a document that cannot be read, an element that
// does not fit, a received fault.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvSoap {
KAPAX_DECLARE_EXCEPTION(SoapException, KaPaxMsg::RuntimeException_t);
}  // namespace KaNuvSoap
