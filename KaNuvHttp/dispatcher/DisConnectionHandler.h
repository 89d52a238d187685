// Pipelining mode: the body of one connection's thread, which reads the connection's requests one
// after the other and hands each to its handler, queues it, or answers 404.
#pragma once
#include <atomic>
#include <memory>
#include "KaNuvHttp/DisHandlerUse.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxThread/Runnable_i.h"

namespace KaNuvHttp {

class DisConnectionSet;

class DisConnectionHandler : public KaPaxThread::Runnable_i {
public:
    // A connection that has waited this long for its next request gives back its empty buffers and
    // the stack its thread used below the wait (a busy one keeps them from request to request).
    static constexpr int IdleReleaseMs = 100;

    // `owner`: the connections of the accepting server, which this handler leaves at its end.
    DisConnectionHandler(const HttpServerConnection& connection, const Dispatcher& dispatcher,
                         std::shared_ptr<DisConnectionSet> owner, bool cbMode);
    ~DisConnectionHandler() override;
    DisConnectionHandler(const DisConnectionHandler&) = delete;
    DisConnectionHandler& operator=(const DisConnectionHandler&) = delete;

    void Run(const KaPaxThread::Thread_t& thread) override;
    // Leaves the owner's set and deletes the handler.
    void Done(bool normalEnd) override;

    // Ends the request loop once the request being read or handled is finished.
    void Stop() noexcept { stop_ = true; }
    // Makes a read waiting for the next request fail at once (and every later read).
    void InterruptRead() noexcept;
    // The connection's server is going: nothing of the connection waits for the client any more, so
    // that a handler call waiting for a client that stopped sending or reading ends now.
    void StopWaiting() noexcept;

private:
    // Between two requests: waits for the client's next bytes (at once when some are buffered),
    // without the connection's buffers once it has waited IdleReleaseMs. False when the wait ends
    // the connection as the read would have: its time-out passed, or the socket was interrupted.
    bool AwaitRequest();
    // Routes and serves one request; false ends the connection.
    bool Dispatch(HttpInputRequest& request);
    bool Serve(HttpInputRequest& request, KaPaxNet::URI_t& uri, KaPaxThread::Mutex_t* lock,
               const std::shared_ptr<DisHandlerUse>& use);
    bool NotFound(HttpInputRequest& request);

    HttpServerConnection connection_;
    // Copied before the thread starts: Stop reaches the socket from other threads.
    KaPaxNet::Socket_t socket_;
    Dispatcher dispatcher_;
    std::shared_ptr<DisConnectionSet> owner_;
    std::atomic<bool> stop_{false};
    const bool cbMode_;
    URIHandler* currentHandler_ = nullptr;
    // A request went to the application's thread: its reads may still use the connection's buffers.
    bool handedOff_ = false;
};

}  // namespace KaNuvHttp
