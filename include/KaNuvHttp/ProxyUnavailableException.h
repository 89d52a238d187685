// The proxy chosen for a request could not be reached.
#pragma once
#include "KaPaxNet/ConnectException_t.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(ProxyUnavailableException, KaPaxNet::ConnectException_t);
}  // namespace KaNuvHttp
