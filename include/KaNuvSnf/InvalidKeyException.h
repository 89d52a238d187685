// No delivery queue exists for the given queue key.
#pragma once
#include "KaNuvSnf/SnfException.h"

namespace KaNuvSnf {
KAPAX_DECLARE_EXCEPTION(InvalidKeyException, SnfException);
}  // namespace KaNuvSnf
