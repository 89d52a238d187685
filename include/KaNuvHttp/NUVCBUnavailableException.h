// The communication broker could not be reached or gave no answer.
#pragma once
#include "KaPaxNet/ConnectException_t.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(NUVCBUnavailableException, KaPaxNet::ConnectException_t);
}  // namespace KaNuvHttp
