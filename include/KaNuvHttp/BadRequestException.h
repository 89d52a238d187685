// A request the server refuses as ambiguous or unsafe (framing that readers could
// take two ways, a path above the root); it is answered 400 and the connection closed.
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(BadRequestException, HttpException);
}  // namespace KaNuvHttp
