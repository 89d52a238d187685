#include "KaNuvHttp/DisSocketHandler.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <memory>
#include <optional>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisHandlerUse.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/dispatcher/DisSetThreads.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

using KaNuvCore::Quietly;

namespace {

// No thread could take the place of the set's last free one if a stalled body held it: the request
// is refused before any byte of its body is read (503, "Retry-After", the connection ends), as a
// body past the memory budget is, and the thread goes on serving the set's other connections.
void RefuseAtThreadBound(HttpInputRequest& request) {
    NUV_TRACE(GetHttpDispTracer, 2, "DisSocketHandler: no thread to spare for a request body; answering 503");
    KaNuvCore::Quietly([&] { request->RefuseBody(HttpStatusTable::ServiceUnavailable); });
}

// A numeric IPv4 or IPv6 address (brackets allowed around the latter), never a name to resolve.
bool ParseNumericAddress(const char* text, KaPaxNet::InetAddress_t& address) {
    std::string literal(text);
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    unsigned char bytes[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, literal.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, literal.c_str(), bytes) != 1)
        return false;
    try {
        address = KaPaxNet::InetAddress_t(KaPaxStr::String_t(literal.c_str()));
        return true;
    } catch (...) {
        return false;
    }
}

int ServerReadTimeoutMs() {
    const KaPaxConfig::Configuration_t config =
        KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), KaPaxRuntime::App_t::GetKAResourceGroup())
            .Open();
    const int timeout = config.GetInt("SERVER_READ_TIMEOUT");
    return timeout > 0 ? timeout : DisSocketHandler::DefaultServerReadTimeoutMs;
}

}  // namespace

DisSocketHandler::DisSocketHandler(const HttpServer& server, const Dispatcher& dispatcher, DisSocketSetPool* pool,
                                   bool cbMode, Options options)
    : readTimeout_(server->GetConfigObject()->GetDispReadTimeout()),
      headTimeout_(server->GetConfigObject()->GetHeadTimeout()),
      requestTimeout_(server->GetConfigObject()->GetRequestTimeout()),
      server_(server),
      dispatcher_(dispatcher),
      pool_(pool),
      cbMode_(cbMode),
      options_(std::move(options)),
      readWaitBound_(server->GetConfigObject()->GetReadWaitBound()) {}

DisSocketHandler::~DisSocketHandler() {
    if (serverConnection_) {
        NUV_TRACE(GetHttpDispTracer, 9, "Deleting server connection");
        // A connection taken over by another owner stays with it.
        if (!ownsConnection_) (void)serverConnection_.release();
    }
    if (parentConnection_) {
        NUV_TRACE(GetHttpDispTracer, 9, "Deleting parent server connection");
        Quietly([&] { (*parentConnection_)->Cleanup(); });
    }
}

void DisSocketHandler::SetSocketSet(const KaPaxNet::SocketSet_t& set, const KaPaxIo::Connection_t& socket,
                                    std::shared_ptr<DisSetThreads> threads) {
    socketSet_ = set;
    setThreads_ = std::move(threads);
    socket_ = KaPaxNet::Socket_t(socket);
    if (options_.GetType() == Options::ReverseAdmin) socket_.SetKeepAlive(true);
    // From the accept: telling TLS from plain, the handshake and the first head all count. On a
    // port that serves TLS, the first bytes that tell which must come within the handshake's own
    // bound, as a handshake's must; a connection handed over has told already. An administration
    // channel comes set up and waits for its proxy's first request (WatchForNextRequest).
    acceptedAt_ = KaPaxThread::Watchdog_t::Clock::now();
    const ServerConfig* config = server_->GetConfigObject();
    detectionTimeout_ = config->GetSslHandshakeTimeout();
    detecting_ = !parentConnection_ && detectionTimeout_ > 0 && detectionTimeout_ < headTimeout_ && config->OffersTls();
    if (options_.GetType() != Options::ReverseAdmin)
        StartWatch(Watch::Head, detecting_ ? detectionTimeout_ : headTimeout_);
}

void DisSocketHandler::EndDetectionWatch() {
    if (!detecting_ || !serverConnection_ || !Connection()->IsProtocolKnown()) return;
    detecting_ = false;
    // The set-up and the first head go on under their own bound, still from the accept.
    if (watching_ == Watch::Head) StartWatchUntil(Watch::Head, acceptedAt_ + std::chrono::milliseconds(headTimeout_));
}

void DisSocketHandler::WatchForNextRequest() {
    // An administration channel is idle by design: it waits for its proxy's next request as long as
    // the keep-alive probes find the proxy there, and a deadline would only have the node drop a
    // working channel and open another. A head that has begun is bounded all the same.
    if (options_.GetType() == Options::ReverseAdmin) return;
    StartWatch(Watch::Wait, requestTimeout_);
}

void DisSocketHandler::StartWatch(Watch kind, int ms) {
    StartWatchUntil(kind, KaPaxThread::Watchdog_t::Clock::now() + std::chrono::milliseconds(ms));
}

void DisSocketHandler::StartWatchUntil(Watch kind, KaPaxThread::Watchdog_t::Clock::time_point deadline) {
    // Waits for an action running now: the old watch never fires after this.
    (void)watch_.Stop();
    watching_ = kind;
    watchFired_.store(false);
    watchDeferred_.store(false);
    watch_.Start(deadline);
}

void DisSocketHandler::WatchExpired() {
    // The deadline bounds the client's silence. Bytes of the client that no thread has read
    // yet mean that the set's threads were all busy (long requests of other connections):
    // the time was the server's. The deadline starts anew when a thread takes the bytes up,
    // a bounded number of times per head or wait.
    if (deadlineDeferrals_.load() < MaxDeadlineDeferrals && InputWaitsUnread()) {
        deadlineDeferrals_.fetch_add(1);
        watchDeferred_.store(true);
        return;
    }
    watchFired_.store(true);
    // The socket reads as ended and the set reports it ready; what the handler writes still goes out.
    socket_.ShutdownInput();
}

bool DisSocketHandler::InputWaitsUnread() const noexcept {
    try {
        return socket_.GetSocketImpl()->Available() > 0;
    } catch (...) {
        return false;
    }
}

void DisSocketHandler::ResumeDeferredWatch() {
    if (!watchDeferred_.load()) return;
    if (watching_ == Watch::Head)
        StartWatch(Watch::Head, headTimeout_);
    else if (watching_ == Watch::Wait)
        StartWatch(Watch::Wait, requestTimeout_);
}

void DisSocketHandler::ArmPendingHead() {
    if (watching_ == Watch::HeadPending)
        StartWatchUntil(Watch::Head, headFrom_ + std::chrono::milliseconds(headTimeout_));
}

bool DisSocketHandler::StopWatch() {
    // Waits for an action running now: afterwards the flag says all.
    (void)watch_.Stop();
    if (WatchFired()) return false;
    watching_ = Watch::None;
    return true;
}

void DisSocketHandler::WatchActivity() {
    const bool midRequest = serverConnection_ && Connection()->HasCurrentRequest();
    if (watching_ == Watch::Head) return;
    if (midRequest) {
        // A body resumed: a thread is at work on it, reading only what has arrived.
        if (watching_ == Watch::Wait) (void)StopWatch();
        return;
    }
    // A new head, timed from now. This Process reads it without waiting, so it needs a watch
    // only when it leaves the head unfinished (ArmPendingHead); most heads are whole by then.
    (void)watch_.Stop();
    watchFired_.store(false);
    watching_ = Watch::HeadPending;
    headFrom_ = KaPaxThread::Watchdog_t::Clock::now();
}

void DisSocketHandler::EndOverdue() {
    const bool head = watching_ == Watch::Head;
    const KaPaxMsg::Message_t m = KaNuvCore::Messages::Error(KaNuvCore::Messages::ConnectionDeadlinePassed)
                                  << GetPeerName().c_str()
                                  << (head ? (detecting_ ? detectionTimeout_ : headTimeout_) : requestTimeout_);
    NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: " << m);
    if (head && serverConnection_) Quietly([&] { Connection()->SendRequestTimeout(); });
    CleanupAndRemove();
}

void DisSocketHandler::SetParentConnection(HttpServerConnection* connection) {
    KaPaxThread::MutexLock_t lock(mutex_);
    parentConnection_.reset(connection);
}

HttpServerConnection* DisSocketHandler::ReleaseParentConnection() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return parentConnection_.release();
}

HttpServerConnectionImpl* DisSocketHandler::Connection() const { return serverConnection_->operator->(); }

void DisSocketHandler::PublishInput(bool usable) { Connection()->PauseReading(usable); }

void DisSocketHandler::RegisterInputLayer() {
    if (inputLayerSet_ || !socketSet_) return;
    Quietly([&] {
        // Set up by the first read: the buffer above the socket, or above the TLS layer.
        const KaPaxIo::Connection_t top = Connection()->GetConnection();
        if (!top.IsNull()) inputLayerSet_ = socketSet_->SetInputLayer(socket_, top);
    });
}

void DisSocketHandler::SetIdle(bool inputUsable) {
    PublishInput(inputUsable);
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (state_ != State::ClosedWhileActive && !pool_->IsToBeDeleted()) {
            state_ = State::Idle;
            return;
        }
    }
    // A Close took the socket out of its set while this Process ran, or the pool is going and its
    // last pass of closes found this handler active: nobody else removes the handler.
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: socket got removed from the socket set.");
    CleanupAndRemove();
}

void DisSocketHandler::Reactivate() {
    if (pool_->IsInCurrentBucket(this)) pool_->ActivateHandler(this);
}

bool DisSocketHandler::PeerMayNameAddress() const {
    // An ordinary client must never pose as another address: the field feeds the local and remote checks.
    return server_->GetConfigObject()->IsTrustedFrontEnd(socket_.GetInetAddress().GetHostAddress());
}

bool DisSocketHandler::TakePeerAddress(HttpInputRequest& request) {
    // Per request: a front end relays the requests of many clients on one connection, and one
    // without the field comes from the front end itself.
    KaPaxNet::InetAddress_t named;
    const char* peer = request.GetHeader(HttpHeaderKey("PeerIPAddress"));
    const bool wellFormed = !peer || !*peer || ParseNumericAddress(peer, named);
    Connection()->SetPeerAddress(named);
    return wellFormed;
}

void DisSocketHandler::Requeue(HttpInputRequest& request, const int* oldTimeout) {
    --requestCount_;
    StartWatch(Watch::Wait, requestTimeout_);
    Connection()->SetReadWithoutWaiting(false);
    if (oldTimeout) Quietly([&] { Connection()->SetSoTimeout(*oldTimeout); });
    Quietly([&] {
        request->RemoveConnectionRef();
        Connection()->SetCurrentRequest(request);
    });
    Reactivate();
    SetIdle(false);
}

void DisSocketHandler::RemoveAfterFailure(HttpInputRequest& request) {
    // The connection ends: closing the request (reading away its body, a 500 for a handler that
    // answered nothing) waits for the client no more, whose stalled body may be why it failed.
    if (serverConnection_) Connection()->StopWaiting();
    Quietly([&] { request.Close(); });
    CleanupAndRemove();
}

void DisSocketHandler::Process(KaPaxIo::Connection_t& connection) {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        // A Close that found this Process already dispatched has marked the handler; the mark stays,
        // and this Process sees it when it ends.
        if (state_ == State::Idle) state_ = State::Active;
        closedWhileIdle_ = false;
    }
    if (WatchFired()) {
        EndOverdue();
        return;
    }
    ResumeDeferredWatch();
    WatchActivity();
    if (!serverConnection_ && !InitConnection(connection)) return;
    HttpServerConnectionImpl* conn = Connection();
    int old = 0;
    HttpInputRequest request;
    bool badPeerAddress = false;
    try {
        old = conn->SetSoTimeout(readTimeout_);
        // Before the connection's set-up the socket has no time-out: what the set thread leaves
        // for later reads (a default handler's, the application thread's) is bounded all the same.
        if (old <= 0) old = readWaitBound_;
        // A set thread never waits for a client's missing bytes: the request head (and a
        // memory-based body) is read from what has arrived, and a read that runs short ends as a
        // time-out would and resumes at the next activity. The read time-out stays the bound of
        // any wait that remains below (none on this path).
        conn->SetReadWithoutWaiting(true);
        NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: activity on port " << server_.GetPort());
        request = conn->ReceiveRequest(false, cbMode_);
        MarkAdminChannel(request);
        if (!cbMode_ && PeerMayNameAddress()) badPeerAddress = !TakePeerAddress(request);
        NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: new request received");
        RegisterInputLayer();
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: ReceiveRequest interrupted. Requeuing request.");
        EndDetectionWatch();
        ArmPendingHead();
        conn->SetReadWithoutWaiting(false);
        Quietly([&] { conn->SetSoTimeout(old); });
        RegisterInputLayer();
        Reactivate();
        SetIdle(false);
        return;
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: ReceiveRequest failed.");
        CleanupAndRemove();
        return;
    }

    if (!StopWatch()) {
        EndOverdue();
        return;
    }
    // A whole head came: the next one may be deferred as often again.
    deadlineDeferrals_.store(0);
    // Removing the server stops the waits of the connections at work (SetToDelete); a Process that
    // went active after that pass finds the mark here and stops its own, before any handler runs.
    if (pool_->IsToBeDeleted()) conn->StopWaiting();
    if (badPeerAddress) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: malformed PeerIPAddress from a trusted front end");
        conn->SetReadWithoutWaiting(false);
        Quietly(
            [&] { conn->SendResponse(HttpStatus(HttpStatusTable::BadRequest), KaPaxArray::CharArray_t(), request); });
        RemoveAfterFailure(request);
        return;
    }

    // The handler's own, refilled per request in the storage it holds already.
    routedUri_ = request.GetURI();
    KaPaxNet::URI_t& uri = routedUri_;
    KaPaxThread::Mutex_t* lock = nullptr;
    bool isDefault = false;
    std::shared_ptr<DisHandlerUse> use;
    URIHandler* handler =
        dispatcher_->GetURIHandler(std::string_view(request->GetNormalizedPath()), lock, uri, isDefault, &use);
    if (!handler) {
        conn->SetReadWithoutWaiting(false);
        NotFound(request, old);
        return;
    }
    ++requestCount_;
    request->SetCounter(requestCount_);

    if (cbMode_ || isDefault) {
        // These handlers read the body themselves, under their own time-out.
        conn->SetReadWithoutWaiting(false);
        // A handler removed since the look-up is not called: it may be gone already.
        std::optional<DisHandlerUse::Call> call;
        if (use && !call.emplace(use.get(), &request->GetConnection()).Entered()) {
            NotFound(request, old);
            return;
        }
        // A call that holds the thread for long has another thread take its place in the set.
        std::optional<DisSetThreads::Call> held;
        held.emplace(setThreads_, request->HasBodyToRead(), [conn] { conn->StopWaiting(); });
        if (!held->Admitted()) {
            held.reset();
            call.reset();
            RefuseAtThreadBound(request);
            RemoveAfterFailure(request);
            return;
        }
        try {
            // Opening the configuration takes file-system look-ups: once per connection, not per request.
            if (serverReadTimeout_ == 0) serverReadTimeout_ = ServerReadTimeoutMs();
            conn->SetSoTimeout(serverReadTimeout_);
            if (parentConnection_) {
                NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: Calling request object SetRCPServerKey ");
                request->SetRCPServerKey(KaPaxNet::URI_t(KaPaxStr::String_t((*parentConnection_)->GetServerKey())));
            }
            handler->Process(request, uri);
            call.reset();
            held.reset();
            conn->SetSoTimeout(old);
            SetIdle(true);
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            call.reset();
            held.reset();
            // A body the client kept back for the whole request time-out has ended its connection:
            // nothing is left to resume.
            if (!conn->IsOpen()) {
                NUV_TRACE(GetHttpDispTracer, 1,
                          "DisSocketHandler: handler->Process() interrupted. Closing the connection.");
                RemoveAfterFailure(request);
                return;
            }
            NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: handler->Process() interrupted. Requeuing request.");
            Requeue(request, &old);
        } catch (const KaPaxMsg::Exception_t& e) {
            call.reset();
            held.reset();
            NUV_TRACE(GetHttpDispTracer, 1,
                      "DisSocketHandler: The following exception was thrown by handler->Process(): " << e.what());
            RemoveAfterFailure(request);
        } catch (...) {
            call.reset();
            held.reset();
            NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: an unknown exception was thrown by handler->Process().");
            RemoveAfterFailure(request);
        }
        return;
    }

    // Until its call is entered the handler is only named through its record: it may be removed and
    // deleted meanwhile. The information pages' handler belongs to the library and has no record.
    const std::string path = use ? use->GetPath() : std::string(handler->GetURI());
    const bool memoryBased = use ? use->IsMemoryBased() : handler->GetMemoryBasedFlag();
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: Handler memory based=" << (memoryBased ? "true" : "false"));
    try {
        if (memoryBased)
            request->ReceiveMemoryBody(server_->GetConfigObject()->GetMaxMemoryBodySize());
        else if (TakesTurns(lock) && request->HasBodyToRead())
            request->GatherBody();
        // A streamed body is the handler's to read: each of its reads waits at most the request
        // time-out, never without a bound (the socket had none before the connection's set-up).
        // The same holds for a request the application's thread answers.
        conn->SetReadWithoutWaiting(false);
        conn->SetSoTimeout(readWaitBound_);
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: ReceiveBody interrupted. Requeuing request.");
        Requeue(request, &old);
        return;
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "DisSocketHandler: The following exception was thrown by ReceiveBody(): " << e.what());
        RemoveAfterFailure(request);
        return;
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: an unknown exception was thrown by ReceiveBody().");
        RemoveAfterFailure(request);
        return;
    }

    if (dispatcher_->GetAppThreadFlag()) {
        // The application's thread runs the handler (ProcessQueued); the connection waits idle.
        NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: Queuing request for path: " << path.c_str());
        try {
            dispatcher_->Queue(request);
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetHttpDispTracer, 1,
                      "DisSocketHandler: The following exception was thrown by Dispatcher::Queue(): " << e.what());
            RemoveAfterFailure(request);
            return;
        } catch (...) {
            NUV_TRACE(GetHttpDispTracer, 1,
                      "DisSocketHandler: an unknown exception was thrown by Dispatcher::Queue().");
            RemoveAfterFailure(request);
            return;
        }
        SetIdle(true);
        return;
    }

    // The call is entered under the handler's lock, so that a Deregister waiting for the handler's
    // calls never waits for one that waits for a lock the deregistering thread holds.
    std::optional<DisHandlerUse::Call> call;
    bool removed = false;
    // The handler's call and the end of its request (which reads what the handler left of the
    // body): a client that stops sending or reading holds the thread for long, and another one
    // takes its place in the set meanwhile.
    DisSetThreads::Call setCall(setThreads_, request->HasBodyToRead(), [conn] { conn->StopWaiting(); });
    if (!setCall.Admitted()) {
        RefuseAtThreadBound(request);
        RemoveAfterFailure(request);
        return;
    }
    try {
        // The answer of a handler that runs one call at a time goes out after its turn, so that a
        // client that does not read it holds no turn of the others.
        std::optional<HeldResponse> answer;
        if (lock) answer.emplace(request);
        std::optional<KaPaxThread::MutexLock_t> held;
        if (lock) {
            NUV_TRACE(GetHttpDispTracer, 9,
                      "DisSocketHandler: Locking mutex for Process Handler for path: " << path.c_str());
            held.emplace(*lock);
        }
        if (use && !call.emplace(use.get(), &request->GetConnection()).Entered()) {
            removed = true;
        } else {
            handler->Attach();
            NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: Calling Process Handler for path: " << path.c_str());
            handler->Process(request, uri);
            handler->Detach();
            if (answer) answer->Completed();
        }
        // The turn ends before the answer goes.
        held.reset();
        call.reset();
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        // A read of the body ran out of the request time-out. The handler has taken part of the
        // body and cannot be called again on the rest: the connection ends and the thread is free.
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: handler->Process() interrupted. Closing the connection.");
        Quietly([&] { handler->Detach(); });
        call.reset();
        RemoveAfterFailure(request);
        return;
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "DisSocketHandler: The following exception was thrown URIHandler::Process(): " << e.what());
        Quietly([&] { handler->Detach(); });
        call.reset();
        RemoveAfterFailure(request);
        return;
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: an unknown exception was thrown URIHandler::Process().");
        Quietly([&] { handler->Detach(); });
        call.reset();
        RemoveAfterFailure(request);
        return;
    }
    call.reset();
    if (removed) {
        NotFound(request, -1);
        return;
    }

    if (!Cleanup(request)) return;
    // Let go before the connection pauses: the request then waits in it for the next one and
    // gives back its output buffer with the other idle buffers.
    request = HttpInputRequest();
    Reactivate();
    // Kept alive: the next request may take REQUEST_TIMEOUT to begin.
    WatchForNextRequest();
    PublishInput(true);
    bool remove = false;
    {
        // The pool's mark is read under this lock: the pool's last pass of closes comes after the
        // mark and takes this lock, so this handler is either removed here or closed by that pass.
        KaPaxThread::MutexLock_t held(mutex_);
        if (state_ == State::ClosedWhileActive || pool_->IsToBeDeleted())
            remove = true;
        else
            state_ = State::Idle;
    }
    if (remove) {
        NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: socket got removed from the socket set.");
        CleanupAndRemove();
    }
}

bool DisSocketHandler::TakesTurns(const KaPaxThread::Mutex_t* lock) const {
    // A handler serialised by a lock, or run on the application's thread, runs one call at a time:
    // a body that has not come must not hold that turn. It is read here, from what has arrived, as
    // a memory-based one is, and the turn is taken once it is whole; stalled bodies so end each at
    // its own request time-out while the other calls are served.
    return lock != nullptr || dispatcher_->GetAppThreadFlag();
}

bool DisSocketHandler::InitConnection(KaPaxIo::Connection_t& connection) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: initializing the connection");
    try {
        // A handed-over connection goes on as it was set up: a TLS session continues, where a
        // connection object of our own on the socket would take its records for a new handshake.
        auto made = parentConnection_ ? std::make_unique<HttpServerConnection>(*parentConnection_)
                                      : std::make_unique<HttpServerConnection>(HttpServerConnectionImpl::New(
                                            server_, connection, server_->GetCredentials()));
        (*made)->SetInSocketSet(true);
        (*made)->SetServerConnection(made.get());
        // The status report reads the pointer from another thread.
        KaPaxThread::MutexLock_t lock(mutex_);
        serverConnection_ = std::move(made);
        return true;
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisSocketHandler: Error creating the connection object.");
        CleanupAndRemove();
        return false;
    }
}

bool DisSocketHandler::Cleanup(HttpInputRequest& request) {
    HttpServerConnectionImpl* conn = Connection();
    if (!conn->IsOpen()) {
        RemoveAfterFailure(request);
        return false;
    }
    try {
        request.Close();
        if (!conn->IsInSocketSet()) {
            NUV_TRACE(GetHttpDispTracer, 9,
                      "DisSocketHandler::Cleanup() Connection is not in SocketSet,removing the handler from the pool "
                      "and delete it");
            pool_->RemoveHandlerFromBucket(this);
            // Its new owner took the socket out of the set, maybe the set's last one.
            Quietly([&] { LeaveSetIfLast(); });
            conn->Cleanup();
            // The new owner keeps our connection object, unless it gave the connection an owning
            // handle of its own: ours then goes with us.
            ownsConnection_ = conn->GetServerConnection() != serverConnection_.get();
            delete this;
            return false;
        }
    } catch (...) {
        CleanupAndRemove();
        return false;
    }
    return true;
}

void DisSocketHandler::NotFound(HttpInputRequest& request, int oldTimeout) {
    if (!NotFoundReply(request)) {
        CleanupAndRemove();
        return;
    }
    if (oldTimeout >= 0) Quietly([&] { Connection()->SetSoTimeout(oldTimeout); });
    WatchForNextRequest();
    SetIdle(true);
}

bool DisSocketHandler::NotFoundReply(HttpInputRequest& request) {
    try {
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatus::NotFound));
        response.SetHeader(HttpHeaderKey(HttpHeaderKey::ContentType), "text/html");
        response.SetBodyLength(0);
        response.Close();
        request.Close();
        NUV_TRACE(GetHttpDispTracer, 9,
                  "DisSocketHandler: Not found reply sent for uri: " << request.GetURI().ToString().c_str());
        return true;
    } catch (...) {
        return false;
    }
}

void DisSocketHandler::MarkAdminChannel(HttpInputRequest& request) {
    if (options_.GetType() == Options::ReverseAdmin) {
        request->SetAdminChannel(options_.GetName().Std());
        return;
    }
    // Only the node's own administration channels may name the proxy a data channel goes to; a
    // peer of any other connection could otherwise make the node dial where it says.
    request->SetAdminChannel(std::string());
    request->DropRCPServerKey();
}

void DisSocketHandler::CheckReverseAdminConnection() {
    if (options_.GetType() != Options::ReverseAdmin || options_.GetName().IsEmpty()) return;
    const std::shared_ptr<NUVReverseChannelHandler> rc = dispatcher_->GetReverseChannelHandler();
    if (!rc) return;
    NUV_TRACE(GetHttpDispTracer, 9,
              "DisSocketHandler::CheckReverseAdminConnection(): setting CONNECTION BROKEN for "
                  << options_.GetName().c_str());
    Quietly([&] {
        (void)rc->UpdateRCStatus(server_, options_.GetName(),
                                 RcStatusEntry{RcStatusEntry::Pending, KaPaxArray::CharArray_t("CONNECTION BROKEN")});
    });
}

void DisSocketHandler::LeaveSetIfLast() {
    // Handlers leaving together each see the others' sockets as long as they are still in the
    // set, and none once taken out: whichever takes out the last one sees 0, whatever order the
    // threads run in. The set's own count would still hold every socket whose Process runs.
    if (socketSet_ && socketSet_->GetLiveSocketCount() == 0) pool_->RemoveSocketSet(*socketSet_, 1);
}

void DisSocketHandler::CleanupAndRemove() {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: Cleaning up and removing the socket.");
    if (socketSet_) {
        Quietly([&] { socketSet_->Remove(socket_); });
        Quietly([&] { socket_.Close(); });
        Quietly([&] { LeaveSetIfLast(); });
    }
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: Cleaning up and removing the socket.");
    CheckReverseAdminConnection();
    bool destroy = true;
    try {
        destroy = pool_->RemoveHandlerFromBucket(this);
    } catch (...) {
    }
    if (destroy) delete this;
}

void DisSocketHandler::StopWaiting() {
    HttpServerConnectionImpl* conn = nullptr;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (serverConnection_) conn = Connection();
    }
    // The connection object lives while the handler does, and the pool's lock keeps the handler.
    if (conn) conn->StopWaiting();
}

bool DisSocketHandler::AwaitsALaterClose() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return state_ == State::ClosedWhileActive && closedWhileIdle_;
}

bool DisSocketHandler::CloseOrEndAfterProcess() {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (state_ != State::Active) return CloseLocked();
    // No Process begins after the running one, which sees the mark as it ends and removes the
    // handler.
    if (socketSet_) Quietly([&] { (void)socketSet_->Remove(socket_); });
    state_ = State::ClosedWhileActive;
    closedWhileIdle_ = false;
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: connection ends after its current request.");
    return false;
}

bool DisSocketHandler::Close() {
    // Held across the removal (Remove never waits), so that a Process cannot go active in between.
    KaPaxThread::MutexLock_t lock(mutex_);
    return CloseLocked();
}

bool DisSocketHandler::CloseLocked() {
    if (state_ == State::Active) {
        NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: connection is currently active");
        return false;
    }
    if (state_ == State::ClosedWhileActive) {
        // Marked by an earlier Close while a Process ran. A Process that saw the mark has removed the
        // handler; one that had already gone idle returned without seeing it, and once the set has
        // let go of the socket nothing else ever will.
        bool running = true;
        Quietly([&] { running = socketSet_ && socketSet_->IsMarkedForRemoval(socket_); });
        if (running) return false;
    } else {
        KaPaxNet::SocketSet_t::Removal_t removal = KaPaxNet::SocketSet_t::Removal_t::NotInSet;
        if (socketSet_) Quietly([&] { removal = socketSet_->Remove(socket_); });
        // A Process that began meanwhile owns the handler now (the set says so even before it
        // marked itself active); it removes the handler when it ends.
        if (removal == KaPaxNet::SocketSet_t::Removal_t::InProcess) {
            state_ = State::ClosedWhileActive;
            // Or the Process that ran has gone idle already and is only returning: then nobody sees
            // the mark, and a later Close must end the connection.
            closedWhileIdle_ = true;
            NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: connection is currently active.");
            return false;
        }
    }
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: closing socket.");
    Quietly([&] { socket_.Close(); });
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketHandler: connection can be deleted.");
    return true;
}

bool DisSocketHandler::IsActive() {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (state_ != State::ClosedWhileActive) return state_ == State::Active;
    bool running = false;
    Quietly([&] { running = socketSet_ && socketSet_->IsMarkedForRemoval(socket_); });
    return running;
}

KaPaxArray::CharArray_t DisSocketHandler::GetClientAppName() {
    HttpServerConnectionImpl* conn = nullptr;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (serverConnection_) conn = Connection();
    }
    return conn ? conn->GetClientAppName() : KaPaxArray::CharArray_t("???");
}

KaPaxArray::CharArray_t DisSocketHandler::GetPeerName() {
    HttpServerConnectionImpl* parent = nullptr;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (parentConnection_) parent = parentConnection_->operator->();
    }
    if (parent) return parent->GetServerKey();
    return KaPaxArray::CharArray_t(socket_.GetInetAddress().GetHostAddress().c_str());
}

KaPaxArray::CharArray_t DisSocketHandler::GetPeerPort() {
    return KaPaxArray::CharArray_t(std::to_string(socket_.GetPort()).c_str());
}

KaPaxArray::CharArray_t DisSocketHandler::GetLocalAddress() {
    return KaPaxArray::CharArray_t(socket_.GetLocalAddress().GetHostAddress().c_str());
}

KaPaxArray::CharArray_t DisSocketHandler::GetLocalPort() {
    return KaPaxArray::CharArray_t(std::to_string(socket_.GetLocalPort()).c_str());
}

}  // namespace KaNuvHttp
