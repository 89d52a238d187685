// Thrown when the remote host or its network cannot be reached at all.
#pragma once
#include "KaPaxNet/ConnectException_t.h"

namespace KaPaxNet {

KAPAX_DECLARE_EXCEPTION(NoRouteToHostException_t, ConnectException_t);

}  // namespace KaPaxNet
