// Thrown when a host name cannot be resolved to an address.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaPaxNet {

KAPAX_DECLARE_EXCEPTION(UnknownHostException_t, KaPaxIo::IOException_t);

}  // namespace KaPaxNet
