// The RPC server's own handlers: the default handler, which answers a request for a method
// nobody registered with HTTP 404, and the wrappers of functions registered by name.
#pragma once
#include "KaNuvRpc/RpcCharHandler.h"
#include "KaNuvRpc/RpcHttpServerHandler.h"
#include "KaNuvRpc/RpcUCharHandler.h"

namespace KaNuvRpc {
namespace RpcServerImpl_LNS {

class RpcDefaultHandler : public RpcHttpServerHandler {
public:
    using RpcHttpServerHandler::Process;
    // 404 with an empty body, after the request body was read.
    void Process(RpcHttpServerCall& call) override;
    void Attach() override {}
    void Detach() override {}
};

class RpcDefaultCharHandler : public RpcCharHandler {
public:
    using Function = int (*)(const char* originatorID, bool authenticated, int argc, const char** argv);
    // A null function is refused (message 141).
    explicit RpcDefaultCharHandler(Function function);
    using RpcCharHandler::Process;
    int Process(const char* originatorID, bool authenticated, int argc, const char** argv) override;
    void Attach() override {}
    void Detach() override {}

private:
    Function function_;
};

class RpcDefaultUCharHandler : public RpcUCharHandler {
public:
    using Function = int (*)(const char* originatorID, bool authenticated, int argc, const unsigned short** argv);
    // A null function is refused (message 142).
    explicit RpcDefaultUCharHandler(Function function);
    using RpcUCharHandler::Process;
    int Process(const char* originatorID, bool authenticated, int argc, const unsigned short** argv) override;
    void Attach() override {}
    void Detach() override {}

private:
    Function function_;
};

}  // namespace RpcServerImpl_LNS
}  // namespace KaNuvRpc
