// A new body would pass the buffer size limit and no request of lower priority could make room.
#pragma once
#include "KaNuvSnf/SnfException.h"

namespace KaNuvSnf {
KAPAX_DECLARE_EXCEPTION(BufferLimitReachedException, SnfException);
}  // namespace KaNuvSnf
