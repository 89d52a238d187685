// The server's certificate identity is not one of the request's target IDs.
#pragma once
#include "KaNuvHttp/AuthenticationException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(TargetIDFailureException, AuthenticationException);
}  // namespace KaNuvHttp
