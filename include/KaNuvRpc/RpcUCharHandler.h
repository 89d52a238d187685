// A method handler that sees a call as a list of UTF-16 texts and returns an integer, as
// RpcCharHandler does; every KaPaxMsg::Exception_t of the typed Process (or of the answer)
// is rethrown as a plain Exception_t.
#pragma once
#include "KaNuvRpc/RpcServerHandler.h"

namespace KaNuvRpc {

class RpcUCharHandler : public RpcServerHandler {
public:
    RpcUCharHandler();
    ~RpcUCharHandler() override;

    void Process(RpcServerCall& call) override;
    // `argv` holds `argc` zero-terminated UTF-16 texts, valid until the return.
    virtual int Process(const char* originatorID, bool authenticated, int argc, const unsigned short** argv) = 0;
};

}  // namespace KaNuvRpc
