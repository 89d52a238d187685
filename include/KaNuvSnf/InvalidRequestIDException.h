// A delivery order names a request ID the store does not hold; the queue worker drops it.
#pragma once
#include "KaNuvSnf/SnfException.h"

namespace KaNuvSnf {
KAPAX_DECLARE_EXCEPTION(InvalidRequestIDException, SnfException);
}  // namespace KaNuvSnf
