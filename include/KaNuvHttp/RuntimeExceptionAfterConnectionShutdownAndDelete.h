// RuntimeException_t, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(RuntimeExceptionAfterConnectionShutdownAndDelete, KaPaxMsg::RuntimeException_t);
}  // namespace KaNuvHttp
