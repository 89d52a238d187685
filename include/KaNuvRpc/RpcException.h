// A remote procedure call that failed outside SOAP: an answer with an HTTP status or a
// media type that carries no RPC result, or an answer that could not be built.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvRpc {
KAPAX_DECLARE_EXCEPTION(RpcException, KaPaxMsg::RuntimeException_t);
}  // namespace KaNuvRpc
