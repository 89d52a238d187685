#include "KaNuvHttp/dispatcher/DisClientRequestHandler.h"
#include <optional>
#include <utility>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

using KaNuvCore::Quietly;

DisClientRequestHandler::DisClientRequestHandler(const HttpOutputRequest& request, KaPaxThread::Mutex_t* lock,
                                                 std::shared_ptr<KaPaxThread::Mutex_t> lockOwner,
                                                 const Dispatcher& dispatcher, ClientHandler* handler,
                                                 bool multiThreadAware)
    : request_(request),
      lock_(lock),
      lockOwner_(std::move(lockOwner)),
      dispatcher_(dispatcher),
      handler_(handler),
      multiThreadAware_(multiThreadAware) {
    if (handler_) {
        handler_->Attach();
        handler_->Attach();
    }
}

DisClientRequestHandler::~DisClientRequestHandler() {
    if (handler_) Quietly([&] { handler_->Detach(); });
}

void DisClientRequestHandler::Run(const KaPaxThread::Thread_t&) {
    if (!handler_) return;
    // Failures of the exchange reach nobody: the handler learns of the end by its Detach calls.
    try {
        request_.Close();
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisClientRequestHandler: sending the request failed.");
    }
    HttpInputResponse response;
    try {
        // The wait for the server is no handler's turn: a slow server holds this thread alone, never
        // the other handlers that share the lock.
        response = request_.ReceiveResponse();
        std::optional<KaPaxThread::MutexLock_t> held;
        // A thread-aware handler of a multi-thread-aware dispatcher runs unlocked; every other one is
        // serialised, with its own calls or with all handlers of the dispatcher.
        if (!(multiThreadAware_ && handler_->GetThreadAwareFlag())) held.emplace(*lock_);
        handler_->Process(response);
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisClientRequestHandler: receiving or processing the response failed.");
    }
    if (!response.IsNull()) Quietly([&] { response.Close(); });
    Quietly([&] { handler_->Detach(); });
    response = HttpInputResponse();
    request_ = HttpOutputRequest();
}

void DisClientRequestHandler::Done(bool) { delete this; }

}  // namespace KaNuvHttp
