// A method handler that sees a call as a list of texts and returns an integer: the text of
// each child of the method element, in order and as UTF-8, goes to the typed Process, whose
// return value goes back as the argument "result". A KaPaxMsg::RuntimeException_t of the
// typed Process (or of the answer) is rethrown as a plain RuntimeException_t.
#pragma once
#include "KaNuvRpc/RpcServerHandler.h"

namespace KaNuvRpc {

class RpcCharHandler : public RpcServerHandler {
public:
    RpcCharHandler();
    ~RpcCharHandler() override;

    void Process(RpcServerCall& call) override;
    // `argv` holds `argc` zero-terminated UTF-8 texts, valid until the return.
    virtual int Process(const char* originatorID, bool authenticated, int argc, const char** argv) = 0;
};

}  // namespace KaNuvRpc
