// The server answered with a final status that refuses the request.
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(RequestDeniedByServerException, HttpException);
}  // namespace KaNuvHttp
