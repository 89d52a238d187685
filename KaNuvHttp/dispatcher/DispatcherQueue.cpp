// The application-thread option: the dispatching threads queue each routed request, and the
// application runs the queue on a thread of its own through ProcessQueued.
#include <chrono>
#include <optional>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

void DispatcherImpl::Queue(HttpInputRequest& request) {
    KaPaxThread::MutexLock_t lock(queueMutex_);
    NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl: number of requests in queue (a): " << queue_.size());
    queue_.push_back(request);
    NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl: number of requests in queue (b): " << queue_.size());
    queueCondition_.Signal();
}

int DispatcherImpl::GetQueuedCount() {
    KaPaxThread::MutexLock_t lock(queueMutex_);
    return static_cast<int>(queue_.size());
}

bool DispatcherImpl::ServesAnyServer() { return (serverPool_ ? serverPool_->GetServerCount() : GetServerCount()) > 0; }

bool DispatcherImpl::ProcessQueued(int timeoutMs) {
    // Requests queued before the last server went still run: their clients wait for the answers.
    if (!ServesAnyServer() && GetQueuedCount() == 0) {
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::ProcessQueued(): No server registered");
        return false;
    }
    KaPaxThread::MutexLock_t lock(queueMutex_);
    if (queue_.empty()) {
        // Wakeups may be spurious: the wait is bounded by a deadline, not by one call. Below zero
        // it has no bound, as the platform's wait has none.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (queue_.empty() && timeoutMs < 0) queueCondition_.Wait(queueMutex_);
        while (queue_.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !queueCondition_.Wait(queueMutex_, static_cast<int>(left.count()))) break;
        }
        if (queue_.empty()) {
            NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::ProcessQueued(): No request available for processing!");
            return false;
        }
    }
    while (!queue_.empty()) {
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl: number of requests in queue (Process): " << queue_.size());
        // Taken off the queue before it runs: application threads running the queue side by side
        // each take a request of their own, none runs twice and none is dropped unrun.
        HttpInputRequest request = queue_.front();
        queue_.pop_front();
        lock.Unlock();
        RunQueued(request);
        // Its last handle may answer it (500): let go of it outside the queue's lock.
        request = HttpInputRequest();
        lock.Lock();
    }
    NUV_TRACE(GetHttpDispTracer, 9,
              "DispatcherImpl::ProcessQueued(): number of requests in queue: (after process)" << queue_.size());
    return true;
}

void DispatcherImpl::RunQueued(HttpInputRequest& request) {
    // Whatever a handler throws, its request leaves the queue: one left first would be run again and
    // again, and every request behind it would wait for ever.
    try {
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::ProcessQueued(): processing queued request");
        KaPaxNet::URI_t uri = request.GetURI();
        KaPaxThread::Mutex_t* lock = nullptr;
        bool isDefault = false;
        std::shared_ptr<DisHandlerUse> use;
        URIHandler* handler =
            GetURIHandler(KaPaxStr::String_t(request->GetNormalizedPath()), lock, uri, isDefault, &use);
        if (handler) {
            // The application's thread answers one request at a time: the answer goes out after the
            // handler's turn, so that a client that does not read it holds no turn of the others.
            HeldResponse answer(request);
            std::optional<KaPaxThread::MutexLock_t> held;
            if (lock) {
                NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::ProcessQueued(): Calling URIHandler::Process (Mutex)");
                held.emplace(*lock);
            }
            // Entered under the lock, as the dispatching threads do; a handler removed since it was
            // routed is not called (it may be deleted), and its request gets the 404.
            std::optional<DisHandlerUse::Call> call;
            if (use && !call.emplace(use.get(), &request->GetConnection()).Entered())
                handler = nullptr;
            else
                handler->Process(request, uri);
            answer.Completed();
            call.reset();
            held.reset();
        }
        if (!handler) {
            NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::ProcessQueued(): responding with 404 Not Found");
            HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatus::NotFound));
            response.SetHeader(HttpHeaderKey(HttpHeaderKey::ContentType), "text/html");
            response.SetBodyLength(0);
            response.Close();
        }
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "DispatcherImpl::ProcessQueued(): exception while processing a queued request: " << e.what());
    } catch (const std::exception& e) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "DispatcherImpl::ProcessQueued(): exception while processing a queued request: " << e.what());
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "DispatcherImpl::ProcessQueued(): unknown exception while processing a queued request");
    }
    // Ends the request's turn on its connection even when the handler left its body unread.
    KaNuvCore::Quietly([&] { request.Close(); });
}

bool Dispatcher::ProcessQueued(int timeoutMs) {
    return NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::ProcessQueued()")->ProcessQueued(timeoutMs);
}

}  // namespace KaNuvHttp
