#include "KaNuvHttp/dispatcher/DisServerHandler.h"
#include <chrono>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/DisConnectionHandler.h"
#include "KaNuvHttp/dispatcher/DisConnectionSet.h"
#include "KaNuvHttp/dispatcher/DisThreadBound.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

using KaNuvCore::Quietly;

namespace {

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool DisAcceptErrorWindow::Failed(std::int64_t nowSeconds) {
    if (++count_ <= MaxErrors) return false;
    if (nowSeconds - start_ < 1) return true;
    start_ = nowSeconds;
    count_ = 0;
    return false;
}

DisServerHandler::DisServerHandler(const HttpServer& server, const Dispatcher& dispatcher, bool cbMode)
    : connections_(std::make_shared<DisConnectionSet>()), server_(server), dispatcher_(dispatcher), cbMode_(cbMode) {}

DisServerHandler::~DisServerHandler() {
    // The last handles on the dispatcher or the server may be these: their end stays here.
    Quietly([&] { dispatcher_ = Dispatcher(); });
    Quietly([&] { server_ = HttpServer(); });
}

void DisServerHandler::Run(const KaPaxThread::Thread_t&) {
    DisAcceptErrorWindow errors(NowSeconds());
    try {
        while (!stop_) {
            HttpServerConnection connection;
            try {
                connection = server_.AcceptConnection();
            } catch (const KaPaxMsg::Exception_t& e) {
                if (!stop_) {
                    NUV_TRACE(GetHttpServerTracer, 2, "Error in the ServerSocket. Trying to recover...: " << e);
                    KaPaxThread::Thread_t::Sleep(AcceptErrorPauseMs);
                    if (!ReInitUnlessStopped()) break;
                    if (errors.Failed(NowSeconds())) {
                        NUV_TRACE(GetHttpServerTracer, 4, "Too many socket errors. Cannot recover, giving up!");
                        throw;
                    }
                    continue;
                }
            }
            if (stop_) {
                NUV_TRACE(GetHttpServerTracer, 9, "DisServerHandler: Closing connection!");
                if (!connection.IsNull()) Quietly([&] { connection.Close(); });
                break;
            }
            if (connection.IsNull()) {
                NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                          KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                              << "DisServerHandler::Run(): HttpServerConnection.IsNull()");
            }
            NUV_TRACE(GetHttpServerTracer, 9, "DisServerHandler: Accepted new connection");
            StartConnection(connection);
        }
    } catch (...) {
        NUV_TRACE(GetHttpServerTracer, 17, "DisServerHandler: caught fatal exception: stopping server!");
        // A server the dispatcher is removing has its connections stopped by the removal.
        if (!stop_) StopConnections();
        // Nobody accepts here any more: clients are refused at once instead of waiting in the backlog.
        Quietly([&] { server_->Close(); });
    }
}

bool DisServerHandler::ReInitUnlessStopped() {
    // Under the lock Close takes: a removal never finds its closed port opened again behind it.
    KaPaxThread::MutexLock_t lock(mutex_);
    if (stop_) return false;
    server_->ReInit();
    return true;
}

void DisServerHandler::StartConnection(const HttpServerConnection& connection) {
    auto* handler = new DisConnectionHandler(connection, dispatcher_, connections_, cbMode_);
    // In the set from before its thread runs until its Done; a stopped server takes no connection.
    if (!connections_->Add(handler)) {
        delete handler;
        Quietly([&] { HttpServerConnection(connection).Close(); });
        return;
    }
    DisThreadBound& threads = DisThreadBound::ConnectionThreads();
    int maximum = ServerConfig::DefaultMaxConnectionThreads;
    Quietly([&] { maximum = server_->GetConfigObject()->GetMaxConnectionThreads(); });
    for (int attempt = 0;; ++attempt) {
        if (threads.TryTake(maximum)) {
            try {
                KaPaxThread::Thread_t thread("Dispatcher Connection Thread",
                                             KaPaxThread::Thread_t::Options_t().SetStackSize(ConnectionStackBytes));
                thread.Start(handler);
                // The handler's Done gives the place back.
                threads.Started();
                return;
            } catch (const KaPaxMsg::Exception_t& e) {
                threads.Give();
                threads.StartFailed(e.what());
            }
        }
        // At the bound, or the system has no thread to give: the connection that has waited longest
        // makes room, once, so that a fresh client is served while stalled ones hold every thread.
        const int before = threads.GetCount();
        if (attempt > 0 || !connections_->StopLongestWaiting(handler) || !AwaitFewerThan(threads, before)) break;
    }
    // Nothing of this server to make room with (another server holds the threads), or no room came:
    // this connection is refused, serving goes on.
    NUV_TRACE(GetHttpServerTracer, 2, "DisServerHandler: no thread for a new connection; closing it");
    RemoveConnectionHandler(handler);
    delete handler;
    Quietly([&] { HttpServerConnection(connection).Close(); });
}

bool DisServerHandler::AwaitFewerThan(const DisThreadBound& threads, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MakeRoomWaitMs);
    while (threads.GetCount() >= count) {
        if (stop_ || std::chrono::steady_clock::now() > deadline) return false;
        KaPaxThread::Thread_t::Sleep(MakeRoomPollMs);
    }
    return true;
}

void DisServerHandler::Done(bool) {
    // Always through the dispatcher's lock: a removal running now still uses this handler.
    Quietly([&] { dispatcher_->Done(this); });
    delete this;
}

void DisServerHandler::Close() {
    KaPaxThread::MutexLock_t lock(mutex_);
    Stop();
    Quietly([&] { server_->Interrupt(); });
    // The port is given back now, not when the server object goes.
    Quietly([&] { server_->Close(); });
    StopConnections();
}

void DisServerHandler::Shutdown() { Close(); }

void DisServerHandler::StopConnections() {
    NUV_TRACE(GetHttpServerTracer, 9, "DisServerHandler: clearing connection map");
    connections_->StopAll();
}

void DisServerHandler::RemoveConnectionHandler(DisConnectionHandler* handler) { connections_->Remove(handler); }

}  // namespace KaNuvHttp
