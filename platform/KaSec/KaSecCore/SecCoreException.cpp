/*
 * Gives ThrowSecCoreException its out-of-line definition, which throws SecCoreException with the
 * given text.
 */
#include "KaSecCore/SecCoreException.h"

namespace KaSecCore {

void ThrowSecCoreException(const char* text) { throw SecCoreException(text); }

}  // namespace KaSecCore
