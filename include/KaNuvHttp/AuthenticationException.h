// The peer could not be authenticated.
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(AuthenticationException, HttpException);
}  // namespace KaNuvHttp
