// A peer broke the HTTP protocol (bad status line or request line).
#pragma once
#include "KaNuvHttp/HttpException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(ProtocolException, HttpException);
}  // namespace KaNuvHttp
