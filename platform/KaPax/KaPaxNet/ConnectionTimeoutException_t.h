// Thrown when a connection attempt gets no answer within its connect time-out.
#pragma once
#include "KaPaxNet/ConnectException_t.h"

namespace KaPaxNet {

KAPAX_DECLARE_EXCEPTION(ConnectionTimeoutException_t, ConnectException_t);

}  // namespace KaPaxNet
