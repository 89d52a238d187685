// IOException_t, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(IOExceptionAfterConnectionShutdownAndDelete, KaPaxIo::IOException_t);
}  // namespace KaNuvHttp
