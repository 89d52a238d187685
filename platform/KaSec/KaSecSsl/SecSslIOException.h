// Failures of the SSL layer on an established connection (a corrupt or forged
// record, a protocol violation): an I/O failure that only the SSL layer can see.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaSecSsl {

KAPAX_DECLARE_EXCEPTION(SecSslIOException, KaPaxIo::IOException_t);

}  // namespace KaSecSsl
