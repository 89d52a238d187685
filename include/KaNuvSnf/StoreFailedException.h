// The buffer on disk cannot be used: a directory cannot be created or the buffer is held elsewhere.
#pragma once
#include "KaNuvSnf/SnfException.h"

namespace KaNuvSnf {
KAPAX_DECLARE_EXCEPTION(StoreFailedException, SnfException);
}  // namespace KaNuvSnf
