// Client requests sent through the dispatcher: each runs on a "Dispatcher Client Thread" of its own,
// which hands the response to the caller's ClientHandler.
#include <memory>
#include <new>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/DisClientRequestHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

void DispatcherImpl::SendClientRequest(const HttpOutputRequest& request, ClientHandler* handler) {
    if (!handler)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpDisp,
                  Messages::Error(Messages::NullPointer) << "Dispatcher::SendClientRequest(request, handler=NULL)");
    KaPaxThread::Mutex_t* lock = &globalHandlerMutex_;
    std::shared_ptr<KaPaxThread::Mutex_t> lockOwner;
    KaPaxThread::Thread_t thread("Dispatcher Client Thread");
    if (multiThreadAware_ && !handler->GetThreadAwareFlag()) {
        KaPaxThread::MutexLock_t held(serverMutex_);
        auto& entry = clientHandlerLocks_[handler];
        if (!entry) entry = std::make_shared<KaPaxThread::Mutex_t>();
        lockOwner = entry;
        lock = entry.get();
    }
    // The common lock lives in this dispatcher: the thread keeps the dispatcher while it runs.
    std::unique_ptr<DisClientRequestHandler> body(new (std::nothrow) DisClientRequestHandler(
        request, lock, lockOwner, lockOwner ? Dispatcher() : Dispatcher(this), handler, multiThreadAware_));
    if (!body)
        NUV_THROW(KaPaxMsg::RuntimeException_t, HttpDisp,
                  Messages::Error(Messages::MemoryAllocation) << "DispatcherImpl::SendClientRequest");
    try {
        thread.Start(body.get());
    } catch (...) {
        // No thread ran: the run's Detach here, the body's own with the body.
        handler->Detach();
        throw;
    }
    // The thread owns the body now and deletes it when it ends.
    (void)body.release();
}

void Dispatcher::SendClientRequest(const HttpOutputRequest& request, ClientHandler* handler) const {
    NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::SendClientRequest()")->SendClientRequest(request, handler);
}

}  // namespace KaNuvHttp
