// Pipelining mode: the body of one server's accept thread, which admits connections through the
// server and starts one connection thread for each.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Runnable_i.h"

namespace KaNuvHttp {

class DisConnectionHandler;
class DisConnectionSet;
class DisThreadBound;

// Counts accept failures: more than MaxErrors of them within one whole second (the clock's seconds)
// of the window's start give up; a later one starts the window again.
class DisAcceptErrorWindow {
public:
    static constexpr int MaxErrors = 8;

    explicit DisAcceptErrorWindow(std::int64_t nowSeconds) : start_(nowSeconds) {}
    // One more failure at `nowSeconds`: true when the server must give up.
    bool Failed(std::int64_t nowSeconds);

private:
    std::int64_t start_;
    int count_ = 0;
};

class DisServerHandler : public KaPaxThread::Runnable_i {
public:
    // The pause after a failed accept before the listening socket is opened anew.
    static constexpr int AcceptErrorPauseMs = 100;
    // At the process's bound on connection threads (MAX_CONNECTION_THREADS), or without a thread
    // from the system, a new connection has the one that waited longest stopped and waits this long
    // at most, looking this often, for its thread to end; then it is refused (closed).
    static constexpr int MakeRoomWaitMs = 1000;
    static constexpr int MakeRoomPollMs = 2;
    // Stack of each connection thread: what the deepest request the library serves needs (a TLS
    // handshake, then a request with long header fields and a chunked, encoded body), several times
    // over, so that handlers have room of their own; the system's default reserves far more per
    // connection. The sanitizers widen every frame (red zones, bookkeeping), so their builds get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr int ConnectionStackBytes = 4 * 1024 * 1024;
#else
    static constexpr int ConnectionStackBytes = 512 * 1024;
#endif

    DisServerHandler(const HttpServer& server, const Dispatcher& dispatcher, bool cbMode);
    ~DisServerHandler() override;
    DisServerHandler(const DisServerHandler&) = delete;
    DisServerHandler& operator=(const DisServerHandler&) = delete;

    void Run(const KaPaxThread::Thread_t& thread) override;
    // Leaves the dispatcher's server map and deletes the handler.
    void Done(bool normalEnd) override;

    void Stop() noexcept { stop_ = true; }
    // Stops accepting, wakes the accept, closes the listening socket (the port is free again) and
    // stops the connections. Close and Shutdown do the same here.
    void Close();
    void Shutdown();
    void StopConnections();
    // The handler leaves this server's connections (one that is not among them changes nothing): the
    // server no longer counts it, stops it or makes room with it. A connection thread's own end
    // leaves through the shared set instead, which outlives this handler.
    void RemoveConnectionHandler(DisConnectionHandler* handler);
    // The server's connection handlers; shared, so that it outlives this handler while they end.
    const std::shared_ptr<DisConnectionSet>& GetConnections() const noexcept { return connections_; }

private:
    // Starts a connection thread, making room at the process's bound (see MakeRoomWaitMs), or drops
    // the connection when none can be started.
    void StartConnection(const HttpServerConnection& connection);
    // Waits until fewer than `count` connection threads run, at most MakeRoomWaitMs.
    bool AwaitFewerThan(const DisThreadBound& threads, int count);
    // Opens the listening socket anew; false (and nothing opened) once the handler is stopped.
    bool ReInitUnlessStopped();

    std::shared_ptr<DisConnectionSet> connections_;
    HttpServer server_;
    Dispatcher dispatcher_;
    std::atomic<bool> stop_{false};
    const bool cbMode_;
    KaPaxThread::Mutex_t mutex_;
};

}  // namespace KaNuvHttp
