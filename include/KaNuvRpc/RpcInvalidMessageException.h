// A request that is no RPC message: its Content-Type is missing, empty, not "text/xml",
// or names a charset nobody can read. The request has been answered with a fault already.
#pragma once
#include "KaNuvRpc/RpcException.h"

namespace KaNuvRpc {
KAPAX_DECLARE_EXCEPTION(RpcInvalidMessageException, RpcException);
}  // namespace KaNuvRpc
