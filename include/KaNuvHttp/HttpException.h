// Base of the failures that the HTTP layer reports itself.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(HttpException, KaPaxIo::IOException_t);
}  // namespace KaNuvHttp
