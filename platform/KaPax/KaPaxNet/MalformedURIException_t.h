// Thrown when a text is not a well-formed URI reference (bad syntax, port out
// of range, characters that must have been percent-encoded, too long).
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaPaxNet {

KAPAX_DECLARE_EXCEPTION(MalformedURIException_t, KaPaxIo::IOException_t);

}  // namespace KaPaxNet
