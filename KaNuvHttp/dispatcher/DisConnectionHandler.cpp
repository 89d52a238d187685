#include "KaNuvHttp/dispatcher/DisConnectionHandler.h"
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/DisConnectionSet.h"
#include "KaNuvHttp/dispatcher/DisThreadBound.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/message/BufferedConnectionImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

using KaNuvCore::Quietly;

DisConnectionHandler::DisConnectionHandler(const HttpServerConnection& connection, const Dispatcher& dispatcher,
                                           std::shared_ptr<DisConnectionSet> owner, bool cbMode)
    : connection_(connection),
      socket_(connection->GetSocket()),
      dispatcher_(dispatcher),
      owner_(std::move(owner)),
      cbMode_(cbMode) {}

DisConnectionHandler::~DisConnectionHandler() {
    // The last handle on the dispatcher may be this one: its end must not escape a thread's end.
    Quietly([&] { dispatcher_ = Dispatcher(); });
    Quietly([&] { connection_ = HttpServerConnection(); });
}

void DisConnectionHandler::InterruptRead() noexcept {
    Quietly([&] { socket_.Interrupt(); });
}

void DisConnectionHandler::StopWaiting() noexcept {
    Quietly([&] {
        if (HttpServerConnectionImpl* conn = connection_.operator->()) conn->StopWaiting();
    });
}

void DisConnectionHandler::Run(const KaPaxThread::Thread_t&) {
    while (!stop_) {
        NUV_TRACE(GetHttpDispTracer, 9, "DisConnectionHandler: Waiting for next request");
        if (!AwaitRequest()) break;
        HttpInputRequest request;
        try {
            request = connection_->ReceiveRequest(false, cbMode_);
        } catch (const KaPaxMsg::RuntimeException_t&) {
            break;
        } catch (...) {
            stop_ = true;
            break;
        }
        // A request read after the server was removed is not served: no handler runs once the removal
        // has returned. The client sees the connection close unanswered.
        DisConnectionSet::Call call(*owner_, this);
        if (!call.Entered()) {
            NUV_TRACE(GetHttpDispTracer, 9, "DisConnectionHandler: server removed, request not served");
            break;
        }
        try {
            if (!Dispatch(request)) stop_ = true;
        } catch (...) {
            stop_ = true;
        }
        currentHandler_ = nullptr;
    }
    Quietly([&] { connection_.Close(); });
}

bool DisConnectionHandler::AwaitRequest() {
    // A request handed to another thread (queued, or in CB mode to a handler that may keep it) may
    // still read through the connection's buffers: those stay as they are.
    if (cbMode_ || handedOff_) return true;
    HttpServerConnectionImpl* conn = connection_.operator->();
    const KaPaxIo::Connection_t top = conn ? conn->GetConnection() : KaPaxIo::Connection_t();
    // Not set up yet: the first read does that under the handshake time-out. Set up, the top layer
    // is the connection's input buffer.
    auto* layer = static_cast<BufferedConnectionImpl*>(top.GetImpl());
    if (!layer || layer->HoldsInput()) return true;
    try {
        const int timeout = socket_.GetSoTimeout();
        const int first = timeout > 0 ? std::min(timeout, IdleReleaseMs) : IdleReleaseMs;
        if (socket_.WaitForInput(first)) return true;
        if (timeout > 0 && timeout <= first) return false;
        // Idle: as a socket set's handler does when it hands its socket back, the empty buffers go
        // (PauseReading), and so do the request objects kept for the next request and the stack the
        // last request used below this wait; the thread waits for the client's next bytes holding
        // none of them.
        conn->PauseReading(true);
        conn->DropSpareRequest();
        KaPaxThread::Thread_t::ReleaseUnusedStack();
        return socket_.WaitForInput(timeout > 0 ? timeout - first : 0);
    } catch (...) {
        return false;
    }
}

void DisConnectionHandler::Done(bool) {
    owner_->Remove(this);
    // Every connection thread took its place among the process's before it started.
    DisThreadBound::ConnectionThreads().Give();
    delete this;
}

bool DisConnectionHandler::Dispatch(HttpInputRequest& request) {
    // A connection of its own is never one of the node's reverse administration channels: no peer
    // names the proxy a data channel goes to.
    request->DropRCPServerKey();
    KaPaxNet::URI_t uri = request.GetURI();
    KaPaxThread::Mutex_t* lock = nullptr;
    bool isDefault = false;
    std::shared_ptr<DisHandlerUse> use;
    currentHandler_ =
        dispatcher_->GetURIHandler(KaPaxStr::String_t(request->GetNormalizedPath()), lock, uri, isDefault, &use);
    if (currentHandler_ && cbMode_) {
        // CB mode: no lock, Attach or Detach; a failure ends the connection (through the caller).
        std::optional<DisHandlerUse::Call> call;
        if (use && !call.emplace(use.get(), &request->GetConnection()).Entered()) return NotFound(request);
        currentHandler_->Process(request, uri);
        return true;
    }
    // Until its call is entered the handler is only named through its record: it may be removed and
    // deleted meanwhile. The information pages' handler belongs to the library and has no record.
    if (currentHandler_ && (use ? use->IsMemoryBased() : currentHandler_->GetMemoryBasedFlag()))
        request->ReceiveMemoryBody(connection_->GetConfigObject()->GetMaxMemoryBodySize());
    else if (currentHandler_ && (lock || dispatcher_->GetAppThreadFlag()) && request->HasBodyToRead())
        // The handler runs one call at a time (its lock, or the application's thread): the body comes
        // in before its turn, so that a client that stops sending holds no turn of the others.
        request->GatherBody();
    if (dispatcher_->GetAppThreadFlag()) {
        // The application's thread answers it (ProcessQueued), also when no handler was found; the
        // connection's next request is read meanwhile, and its answer follows this one.
        NUV_TRACE(GetHttpDispTracer, 9, "DisConnectionHandler: Queuing request");
        handedOff_ = true;
        dispatcher_->Queue(request);
        return true;
    }
    if (!currentHandler_) return NotFound(request);
    return Serve(request, uri, lock, use);
}

bool DisConnectionHandler::Serve(HttpInputRequest& request, KaPaxNet::URI_t& uri, KaPaxThread::Mutex_t* lock,
                                 const std::shared_ptr<DisHandlerUse>& use) {
    URIHandler* handler = currentHandler_;
    bool keep = true;
    bool removed = false;
    {
        // The answer of a handler that runs one call at a time goes out after its turn, so that a
        // client that does not read it holds no turn of the others.
        std::optional<HeldResponse> answer;
        if (lock) answer.emplace(request);
        std::optional<KaPaxThread::MutexLock_t> held;
        if (lock) held.emplace(*lock);
        // Entered under the handler's lock, so that a Deregister waiting for the handler's calls never
        // waits for one that waits for a lock the deregistering thread holds.
        std::optional<DisHandlerUse::Call> call;
        if (use && !call.emplace(use.get(), &request->GetConnection()).Entered()) {
            removed = true;
        } else {
            try {
                handler->Attach();
                handler->Process(request, uri);
                if (answer) answer->Completed();
            } catch (...) {
                NUV_TRACE(GetHttpDispTracer, 1, "DisConnectionHandler: URIHandler::Process() failed");
                keep = false;
                // The connection ends: what the request still does as it goes (reading away its
                // body, a 500 for a handler that answered nothing) waits for the client no more,
                // whose stalled body may be why the handler failed.
                StopWaiting();
            }
            Quietly([&] { handler->Detach(); });
        }
        // The turn ends before the answer goes.
        call.reset();
        held.reset();
    }
    if (removed) return NotFound(request);
    if (keep) Quietly([&] { request.Close(); });
    return keep;
}

bool DisConnectionHandler::NotFound(HttpInputRequest& request) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisConnectionHandler: Sending not found reply");
    if (!DisSocketHandler::NotFoundReply(request)) return false;
    NUV_TRACE(GetHttpDispTracer, 9, "DisConnectionHandler: Not found reply sent");
    return true;
}

}  // namespace KaNuvHttp
