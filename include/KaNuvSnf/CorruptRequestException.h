// A stored request cannot be read back whole; the queue worker drops its order.
#pragma once
#include "KaNuvSnf/SnfException.h"

namespace KaNuvSnf {
KAPAX_DECLARE_EXCEPTION(CorruptRequestException, SnfException);
}  // namespace KaNuvSnf
