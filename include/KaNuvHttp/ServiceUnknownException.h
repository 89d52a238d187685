// The requested service is not known where the request was sent.
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(ServiceUnknownException, RequestDeniedByServerException);
}  // namespace KaNuvHttp
