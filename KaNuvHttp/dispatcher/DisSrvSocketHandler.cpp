#include "KaNuvHttp/dispatcher/DisSrvSocketHandler.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvHttp/common/TcpNoDelay.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace {

// The raw refusal of a host the server does not accept; the socket closes after it.
void Refuse(KaPaxNet::Socket_t& socket) {
    static constexpr char Reply[] = "HTTP/1.1 403 Forbidden\r\n\r\n";
    try {
        KaPaxIo::OutputStream_t out = socket.GetOutputStream();
        out.Write(Reply, static_cast<int>(sizeof Reply - 1));
        out.Close();
    } catch (...) {
    }
    try {
        socket.Close();
    } catch (...) {
    }
}

bool IsClosedQuietly(const KaPaxNet::ServerSocket_t& socket) noexcept {
    try {
        return socket.IsClosed();
    } catch (...) {
        return true;
    }
}

}  // namespace

DisSrvSocketHandler::~DisSrvSocketHandler() {
    try {
        // Marking the pool closes its idle connections; it goes now or with its last connection.
        if (pool_->GetCounter() > 0)
            pool_->SetToDelete(true);
        else
            delete pool_;
    } catch (...) {
    }
}

void DisSrvSocketHandler::Process(KaPaxNet::ServerSocket_t& serverSocket) {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        working_ = true;
    }
    Accept(serverSocket);
    bool deleteThis = false;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        working_ = false;
        deleteThis = handedOver_;
    }
    // The socket has left its set, which never comes back to this handler after this Process.
    if (deleteThis) delete this;
}

bool DisSrvSocketHandler::HandOverToRunningProcess() {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (!working_) return false;
    handedOver_ = true;
    return true;
}

void DisSrvSocketHandler::Accept(KaPaxNet::ServerSocket_t& serverSocket) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSrvSocketHandler: new incoming connection");
    try {
        KaPaxNet::Socket_t socket = serverSocket.Accept();
        SendSmallWritesAtOnce(socket);
        ServerConfig* config = server_->GetConfigObject();
        // The allow-list holds in socket-set mode too: an ignored allow-list would be unsafe.
        if (config->IsAcceptHostsActive()) {
            const KaPaxStr::String_t address = socket.GetInetAddress().GetHostAddress();
            if (!config->IsHostAccepted(address)) {
                KaPaxMsg::Message_t m = Messages::Warn(Messages::HostNotAccepted) << address;
                NUV_TRACE(GetHttpDispTracer, 9, m);
                // Logged before the peer learns of the refusal, so the log never lags behind the peer.
                ServerLog::Log(m);
                Refuse(socket);
                return;
            }
        }
        pool_->AddSocket(socket, DisSocketHandler::Options());
        acceptFailing_.store(false);
    } catch (const KaPaxMsg::Exception_t& e) {
        // A listening socket closed by its removal is no failure to report or to back off from.
        if (IsClosedQuietly(serverSocket)) return;
        KaPaxMsg::Message_t m = Messages::Error(Messages::AcceptFailed) << e.what();
        NUV_TRACE(GetHttpDispTracer, 4, "DisSrvSocketHandler: " << m);
        if (!acceptFailing_.exchange(true)) ServerLog::Write(m);
        CloseUnusedConnections();
        // Give descriptors time to come back instead of spinning on a socket that stays ready.
        KaPaxThread::Thread_t::Sleep(DisServerPool::AcceptBackOffMs);
    } catch (...) {
        if (IsClosedQuietly(serverSocket)) return;
        NUV_TRACE(GetHttpDispTracer, 4,
                  "DisSrvSocketHandler: Caught exception while doing an Accept()"
                  " call on the ServerSocket");
        CloseUnusedConnections();
        KaPaxThread::Thread_t::Sleep(DisServerPool::AcceptBackOffMs);
    }
}

void DisSrvSocketHandler::CloseUnusedConnections() {
    NUV_TRACE(GetHttpDispTracer, 9,
              "DisSrvSocketHandler: propably run out of file descriptors. Cleaning up resources.");
    CloseGlobalClientUnusedConnections();
    try {
        pool_->FreeResources();
    } catch (...) {
    }
}

}  // namespace KaNuvHttp
