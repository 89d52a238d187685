// The server refused the request for want of authorization (401, 403).
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(AuthorizationException, RequestDeniedByServerException);
}  // namespace KaNuvHttp
