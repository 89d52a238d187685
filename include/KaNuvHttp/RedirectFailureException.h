// A redirect answer could not be followed.
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(RedirectFailureException, RequestDeniedByServerException);
}  // namespace KaNuvHttp
