// RequestDeniedByServerException, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaNuvHttp/RequestDeniedByServerException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete, RequestDeniedByServerException);
}  // namespace KaNuvHttp
