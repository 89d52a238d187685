// An RPC method handler that receives the server call through its HTTP view, with the
// request's SOAPAction and header fields.
#pragma once
#include "KaNuvRpc/RpcHttpServerCall.h"
#include "KaNuvRpc/RpcServerHandler.h"

namespace KaNuvRpc {

class RpcHttpServerHandler : public RpcServerHandler {
public:
    RpcHttpServerHandler();
    ~RpcHttpServerHandler() override;

    // Hands `call` on as its HTTP view; a call that is no RpcHttpServerCall object fails with
    // std::bad_cast before any handler code runs.
    void Process(RpcServerCall& call) override;
    void Attach() override = 0;
    void Detach() override = 0;
    // What a subclass implements.
    virtual void Process(RpcHttpServerCall& call) = 0;
};

}  // namespace KaNuvRpc
