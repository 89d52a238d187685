// The abstract base of every RPC method handler: Process answers one request through its
// call; Attach and Detach frame each request (and the registration) and may serve as a use
// count. Options say how the handler is registered.
#pragma once

namespace KaNuvRpc {

class RpcServerCall;

class RpcServerHandler {
public:
    class OptionsImpl;

    // Whether the handler may run on several threads at once (true by default). Copies
    // copy the value.
    class Options {
    public:
        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();
        Options& SetThreadSafe(bool threadSafe);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    RpcServerHandler() = default;
    virtual ~RpcServerHandler() = default;

    // Answers the request: CreateResponse and SendResponse, a fault, or a plain HTTP answer.
    // A request left without answer gets the internal-error fault when the call goes.
    virtual void Process(RpcServerCall& call) = 0;
    // At registration and before each Process.
    virtual void Attach() = 0;
    // After each Process, also one that threw, and at deregistration.
    virtual void Detach() = 0;
};

}  // namespace KaNuvRpc
