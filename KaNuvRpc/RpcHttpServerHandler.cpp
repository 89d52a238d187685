#include "KaNuvRpc/RpcHttpServerHandler.h"

namespace KaNuvRpc {

RpcHttpServerHandler::RpcHttpServerHandler() = default;

RpcHttpServerHandler::~RpcHttpServerHandler() = default;

void RpcHttpServerHandler::Process(RpcServerCall& call) {
    // The server always passes the view; any other object is refused before handler code runs.
    RpcHttpServerCall view(dynamic_cast<RpcHttpServerCall&>(call));
    Process(view);
}

}  // namespace KaNuvRpc
