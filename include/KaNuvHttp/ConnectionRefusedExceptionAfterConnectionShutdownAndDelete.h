// ConnectionRefusedException_t, thrown after the connection concerned was shut down and
// deleted, so that the catcher leaves that connection alone.
#pragma once
#include "KaPaxNet/ConnectionRefusedException_t.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(ConnectionRefusedExceptionAfterConnectionShutdownAndDelete,
                        KaPaxNet::ConnectionRefusedException_t);
}  // namespace KaNuvHttp
