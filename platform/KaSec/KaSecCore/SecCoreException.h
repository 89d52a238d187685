// Failures of the security core (key store, trial encryption, UUIDs).
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaSecCore {

KAPAX_DECLARE_EXCEPTION(SecCoreException, KaPaxMsg::RuntimeException_t);

// Raises a SecCoreException with the given text; kept out of line so the library has a home.
[[noreturn]] void ThrowSecCoreException(const char* text);

}  // namespace KaSecCore
