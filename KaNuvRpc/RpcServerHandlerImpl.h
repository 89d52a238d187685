// What the RPC server needs of its method handlers: the record behind their options, and
// the one way a request runs through a handler.
#pragma once
#include "KaNuvRpc/RpcServerCall.h"
#include "KaNuvRpc/RpcServerHandler.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvRpc {

class RpcServerHandler::OptionsImpl {
public:
    static OptionsImpl* GetImpl(const Options& options) { return options.impl_; }
    void SetThreadSafe(bool threadSafe) { threadSafe_ = threadSafe; }
    bool IsThreadSafe() const { return threadSafe_; }

private:
    bool threadSafe_ = true;
};

// Runs one request through `handler`: Attach and Process under `mutex` when one is given
// (a handler that is not thread safe), then Detach once the mutex is released. Detach
// follows every Attach that returned, also when Process throws, so that a handler counting
// its uses with the pair gets back to zero. Exceptions of Process pass on after the Detach.
void RunHandler(RpcServerHandler& handler, const KaPaxThread::Mutex_t* mutex, RpcServerCall& call);

}  // namespace KaNuvRpc
