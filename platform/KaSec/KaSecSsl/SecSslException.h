// Failures of the SSL layer outside the data stream: certificate, key and trust
// set-up and the handshake. Callers sort failures by this class.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaSecSsl {

KAPAX_DECLARE_EXCEPTION(SecSslException, KaPaxMsg::RuntimeException_t);

}  // namespace KaSecSsl
