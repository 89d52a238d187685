// Thrown when the remote host answers a connection attempt with a refusal:
// nothing listens on that port.
#pragma once
#include "KaPaxNet/ConnectException_t.h"

namespace KaPaxNet {

KAPAX_DECLARE_EXCEPTION(ConnectionRefusedException_t, ConnectException_t);

}  // namespace KaPaxNet
