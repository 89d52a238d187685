// The load of an RPC server as its last GetStatus saw it: requests in progress and the
// configured maximum (RPC_MAX_REQUESTS), which is reported only.
#pragma once

namespace KaNuvRpc {

class RpcStatus {
public:
    virtual int GetActiveRequests() const = 0;
    virtual int GetMaxRequests() const = 0;

protected:
    // The server owns its status record.
    virtual ~RpcStatus() = default;
};

}  // namespace KaNuvRpc
