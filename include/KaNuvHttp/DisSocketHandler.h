// Serves one connection of a server in socket-set mode: on each activity of its socket it reads one
// request on the waiting thread, routes it through the dispatcher, runs it, and keeps, requeues or
// removes the connection. Only the server's socket-set pool creates it.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include "KaNuvHttp/DisGeneralSocketHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Watchdog_t.h"

namespace KaNuvHttp {

class DisSetThreads;
class DisSocketSetPool;

class DisSocketHandler : public DisGeneralSocketHandler {
public:
    // Type 2: an ordinary connection. Type 3: a reverse administration connection this node opened,
    // named by its reverse-channel target.
    class Options {
    public:
        static constexpr int Ordinary = 2;
        static constexpr int ReverseAdmin = 3;
        Options() = default;
        Options(int type, KaPaxStr::String_t name) : type_(type), name_(std::move(name)) {}
        int GetType() const noexcept { return type_; }
        const KaPaxStr::String_t& GetName() const noexcept { return name_; }

    private:
        int type_ = Ordinary;
        KaPaxStr::String_t name_;
    };

    // The read time-out of a default handler's request when "nuv.http" sets none.
    static constexpr int DefaultServerReadTimeoutMs = 300000;
    // How often a head's or a wait's deadline may start anew because, when it passed, the client's
    // bytes were waiting unread for a thread of the busy set (the time was the server's); between
    // two complete heads. Past it the deadline ends the connection whatever waits.
    static constexpr int MaxDeadlineDeferrals = 4;

    DisSocketHandler(const HttpServer& server, const Dispatcher& dispatcher, DisSocketSetPool* pool, bool cbMode,
                     Options options);
    ~DisSocketHandler() override;

    // `threads`: the set's threads, which a handler call that holds one for long has replaced.
    void SetSocketSet(const KaPaxNet::SocketSet_t& set, const KaPaxIo::Connection_t& socket,
                      std::shared_ptr<DisSetThreads> threads = nullptr);
    // Takes ownership of a connection handed over with its socket. The handler then serves the
    // requests through that connection, whose set-up (a TLS session among it) goes on.
    void SetParentConnection(HttpServerConnection* connection);
    // Gives the parent connection back (a handler that never reached a set).
    HttpServerConnection* ReleaseParentConnection();

    void Process(KaPaxIo::Connection_t& connection) override;
    bool Close() override;
    bool CloseOrEndAfterProcess() override;
    bool IsActive() override;
    bool AwaitsALaterClose() override;
    void StopWaiting() override;
    KaPaxArray::CharArray_t GetClientAppName() override;
    KaPaxArray::CharArray_t GetPeerName() override;
    KaPaxArray::CharArray_t GetPeerPort() override;
    KaPaxArray::CharArray_t GetLocalAddress() override;
    KaPaxArray::CharArray_t GetLocalPort() override;
    void WriteTo(ConnectionTypeStreams& streams) override;

    // Answers 404 (Content-Type "text/html", no body) and closes the request; false when that fails.
    // Both dispatching modes answer a request without a handler so.
    static bool NotFoundReply(HttpInputRequest& request);

private:
    // Idle: no Process runs. Active: a Process runs. ClosedWhileActive: a Close took the socket out
    // of its set while a Process ran; that Process removes the handler, or, when it had already gone
    // idle, a later Close does once the set has let go of the socket. A handler removing itself never
    // returns to Idle, so that a concurrent Close never destroys it a second time.
    enum class State { Active, Idle, ClosedWhileActive };
    // What the connection's deadline bounds. Head: a request head (or, before the first one, the
    // set-up), from the accept or the head's first bytes (HEAD_TIMEOUT; past it a 408 where it can
    // go). Wait: a kept-alive connection between requests, or a half-read body, waiting for the
    // client (REQUEST_TIMEOUT; past it the connection just ends).
    // HeadPending: a new head began in the running Process, which reads without waiting; its
    // deadline is set only should the Process end before the head does.
    enum class Watch { None, Head, HeadPending, Wait };

    // Close under the held mutex_.
    bool CloseLocked();
    bool InitConnection(KaPaxIo::Connection_t& connection);
    // Whether the routed handler runs one call at a time (`lock` from the routing, or the
    // application's thread): its streamed body is then gathered before its turn.
    bool TakesTurns(const KaPaxThread::Mutex_t* lock) const;
    bool Cleanup(HttpInputRequest& request);
    // Answers 404 and keeps the connection (restoring the socket time-out `oldTimeout` unless it is
    // negative), or gives the connection up when the answer cannot be written.
    void NotFound(HttpInputRequest& request, int oldTimeout);
    // Tells the request whether it came over one of the node's own reverse administration
    // channels (this handler's type); any other connection's "RCPServerKey" is dropped.
    void MarkAdminChannel(HttpInputRequest& request);
    void CheckReverseAdminConnection();
    // Gives up the connection: out of its set, closed, out of its bucket; may destroy this handler.
    void CleanupAndRemove();
    // Removes the socket's set through the pool once no socket is left in it.
    void LeaveSetIfLast();
    // The connection keeps the request so that the next activity resumes it; the handler goes idle.
    // `oldTimeout`, when given, is the socket time-out to restore.
    void Requeue(HttpInputRequest& request, const int* oldTimeout);
    // A request whose handling failed: closed, and the connection given up.
    void RemoveAfterFailure(HttpInputRequest& request);
    void Reactivate();
    // The handler goes idle, or is removed when a Close marked it meanwhile (may destroy it).
    // `inputUsable`: see PublishInput.
    void SetIdle(bool inputUsable);
    // Tells the connection's top input layer, which the socket set asks after each Process, what a
    // new Process could read without new network bytes: the exact count left in its buffer when
    // `usable`, nothing after a read that ran out of time. The connection's empty buffers give their
    // storage back until its next activity.
    void PublishInput(bool usable);
    void RegisterInputLayer();
    bool PeerMayNameAddress() const;
    // Sets the connection's deadline `ms` from now, replacing any: at it the watchdog shuts the
    // socket's input down, so that the set brings the connection to a thread that ends it.
    void StartWatch(Watch kind, int ms);
    // Between requests: REQUEST_TIMEOUT for the next one to begin; none on an administration channel.
    void WatchForNextRequest();
    void StartWatchUntil(Watch kind, KaPaxThread::Watchdog_t::Clock::time_point deadline);
    // A head left unfinished by this Process: its deadline counts from its first bytes.
    void ArmPendingHead();
    // Once the first bytes have told TLS from plain, the deadline from the accept becomes the
    // head's (HEAD_TIMEOUT) again.
    void EndDetectionWatch();
    // Whether bytes of the client wait in the socket that no read has taken yet. Quick and
    // without waiting: the watch's action asks it.
    bool InputWaitsUnread() const noexcept;
    // At the start of an activity: a deadline that passed while the client's bytes waited for a
    // thread starts anew, now that one has taken them up.
    void ResumeDeferredWatch();
    // Lifts the deadline; false when it had passed already.
    bool StopWatch();
    bool WatchFired() const noexcept { return watchFired_.load(); }
    // The watch's action, on the watchdog's thread.
    void WatchExpired();
    // At the start of an activity: a new head is timed from its first bytes, a resumed one goes on.
    void WatchActivity();
    // The deadline passed: a 408 for a head where the connection can carry one, then the end.
    void EndOverdue();
    // A trusted front end's request: its "PeerIPAddress" names the client, or, absent, the
    // client is the front end itself. False when the field is no numeric address.
    bool TakePeerAddress(HttpInputRequest& request);
    HttpServerConnectionImpl* Connection() const;

    int readTimeout_;
    int headTimeout_;
    int requestTimeout_;
    // The socket time-out while a default or messenger handler runs (SERVER_READ_TIMEOUT), read
    // from the configuration at the first such request of this connection and kept for its
    // later ones: a changed setting holds for the connections that begin after it. 0: not read yet.
    int serverReadTimeout_ = 0;
    HttpServer server_;
    Dispatcher dispatcher_;
    DisSocketSetPool* pool_;
    std::unique_ptr<HttpServerConnection> serverConnection_;
    std::unique_ptr<HttpServerConnection> parentConnection_;
    bool cbMode_;
    State state_ = State::Idle;
    // Under mutex_: the mark ClosedWhileActive came while the state was Idle, and no Process has
    // begun since to see it.
    bool closedWhileIdle_ = false;
    int requestCount_ = 0;
    KaPaxThread::Mutex_t mutex_;
    // Empty until the pool adds the socket (a default SocketSet_t would be a new set).
    std::optional<KaPaxNet::SocketSet_t> socketSet_;
    KaPaxNet::Socket_t socket_;
    Options options_;
    bool ownsConnection_ = true;
    bool inputLayerSet_ = false;
    Watch watching_ = Watch::None;
    KaPaxThread::Watchdog_t::Clock::time_point headFrom_{};
    // Set while the first bytes of a TLS port's connection are awaited, bounded by
    // SSL_HANDSHAKE_TIMEOUT from the accept.
    bool detecting_ = false;
    int detectionTimeout_ = 0;
    KaPaxThread::Watchdog_t::Clock::time_point acceptedAt_{};
    // Set by the watch's action; a new watch starts it anew once the old one can no longer run.
    std::atomic<bool> watchFired_{false};
    // Set by the watch's action instead of watchFired_ when the client's bytes waited unread (see
    // MaxDeadlineDeferrals); counted by the action, reset by a complete head.
    std::atomic<bool> watchDeferred_{false};
    std::atomic<int> deadlineDeferrals_{0};
    // The socket time-out outside the set thread's own reads: the request time-out, never none.
    int readWaitBound_;
    std::shared_ptr<DisSetThreads> setThreads_;
    // The URI a request's handler is called with: the request's, with the handler's path taken off.
    KaPaxNet::URI_t routedUri_;
    // Last: it goes first, before the socket and the flag its action uses. Registered once with
    // the watchdog: each watch of a request is then two stores, no lock and no allocation.
    KaPaxThread::Watchdog_t::Timer watch_{[this] { WatchExpired(); }};
};

}  // namespace KaNuvHttp
