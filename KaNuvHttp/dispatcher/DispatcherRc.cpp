// The dispatcher's part in reverse channels: the life of its reverse-channel handler, and the
// connections that reverse channels hand to its socket sets or take out of them.
#include <utility>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// Reverse administration channels enabled, on a server not bound to the loopback address by name or
// number (exactly as written: another spelling is another address text). A server that asks for them
// on such an address is told of once in the log, since it otherwise stays silent about its proxies.
bool HostsReverseChannels(const HttpServer& server) {
    const ServerConfig* config = server->GetConfigObject();
    if (config->IsOutboundEnabled()) return true;
    if (config->IsOutboundRequested())
        ServerLog::Write(KaPaxMsg::MessageList_t(KaNuvCore::Messages::Warn(KaNuvCore::Messages::RcServerOnLoopback)
                                                 << server->GetPort() << config->GetBindAddress().ToStdString()));
    return false;
}

}  // namespace

std::shared_ptr<NUVReverseChannelHandler> DispatcherImpl::GetReverseChannelHandler() {
    KaPaxThread::MutexLock_t lock(rcMutex_);
    return rcHandler_;
}

void DispatcherImpl::CreateRcHandlerLocked() {
    NUV_TRACE(GetHttpDispTracer, 9, "Creating a NUVReverseChannelHandler");
    auto handler = std::make_shared<NUVReverseChannelHandler>(Dispatcher(this));
    // Its path is the reverse-channel server path: it becomes that path's handler.
    Register(handler.get(), false);
    KaPaxThread::MutexLock_t lock(rcMutex_);
    rcHandler_ = std::move(handler);
    rcProxyCreated_.store(true);
}

void DispatcherImpl::ReleaseRcHandlerLocked() {
    std::shared_ptr<NUVReverseChannelHandler> old;
    {
        KaPaxThread::MutexLock_t lock(rcMutex_);
        old = std::move(rcHandler_);
        rcHandler_.reset();
        rcProxyCreated_.store(false);
    }
    if (!old) return;
    NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl: releasing the NUVReverseChannelHandler");
    // Returns once no request runs in it any more.
    Deregister(old.get());
    // A holder of GetReverseChannelHandler's handle may keep it a little longer.
    try {
        old.reset();
    } catch (...) {
    }
}

void DispatcherImpl::CheckRcProxy(const HttpServer& server) {
    NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::DispatcherImpl() CheckRcProxy");
    if (!HostsReverseChannels(server)) return;
    KaPaxThread::MutexLock_t life(rcLifeMutex_);
    if (!rcHandler_) {
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::DispatcherImpl() RC_PROXY set.");
        CreateRcHandlerLocked();
    }
    rcHandler_->AddServer(server);
}

bool DispatcherImpl::RcConfigUpdated(const KaPaxConfig::Configuration_t& config, const HttpServer& server) {
    NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher: RevUpdate. ");
    KaPaxThread::MutexLock_t life(rcLifeMutex_);
    if (!rcHandler_) {
        // The settings the configuration would give the server, for the test alone.
        if (!ServerConfig(config).IsOutboundEnabled()) return true;
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::RcConfigUpdated() RC_PROXY set.");
        CreateRcHandlerLocked();
    }
    rcHandler_->ConfigUpdated(config, server);
    if (rcHandler_->GetServerCount() == 0) ReleaseRcHandlerLocked();
    return true;
}

void DispatcherImpl::RemoveRcServer(const HttpServer& server) {
    KaPaxThread::MutexLock_t life(rcLifeMutex_);
    if (!rcHandler_) return;
    rcHandler_->RemoveServer(server);
    if (rcHandler_->GetServerCount() == 0) ReleaseRcHandlerLocked();
}

void DispatcherImpl::ReleaseRcHandler() {
    KaPaxThread::MutexLock_t life(rcLifeMutex_);
    ReleaseRcHandlerLocked();
}

KaNuvCb::CBProcessStatus DispatcherImpl::RetryFailedRCPConnections(const KaPaxArray::CharArray_t& key, bool flag) {
    (void)flag;
    const std::shared_ptr<NUVReverseChannelHandler> handler = GetReverseChannelHandler();
    if (!handler) return KaNuvCb::CBProcessNoHandler;
    return handler->RetryFailedRCPConnections(key);
}

bool DispatcherImpl::AddConnection(HttpServerConnection* connection, const HttpServer& server,
                                   DisSocketHandler::Options options) {
    NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::AddConnection");
    if (!serverPool_ || !connection) return false;
    bool taken = false;
    serverPool_->WithSocketSetPool(server, [&](DisSocketSetPool& pool) {
        const KaPaxNet::Socket_t socket = (*connection)->GetSocket();
        pool.AddSocket(socket, std::move(options), connection);
        taken = true;
    });
    return taken;
}

void DispatcherImpl::RemoveConnection(const HttpServer& server, const HttpServerConnection& connection) {
    NUV_TRACE(GetHttpDispTracer, 9, " DispatcherImpl::RemoveConnection()");
    if (!serverPool_) return;
    try {
        serverPool_->WithSocketSetPool(server, [&](DisSocketSetPool& pool) {
            pool.RemoveSocketFromSets(connection->GetSocket());
            connection->SetInSocketSet(false);
        });
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpDispTracer, 1, " DispatcherImpl::RemoveConnection()" << e);
    }
}

bool DispatcherImpl::RemoveRAConnection(const HttpServer& server, const KaPaxStr::String_t& name) {
    NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::RemoveRAConnection()");
    if (!serverPool_) return false;
    bool removed = false;
    try {
        serverPool_->WithSocketSetPool(server, [&](DisSocketSetPool& pool) {
            NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl::RemoveRAConnection() " << name.c_str());
            removed = pool.RemoveHandler(name);
        });
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpDispTracer, 1, " DispatcherImpl::RemoveRAConnection()" << e);
        return false;
    }
    return removed;
}

bool DispatcherImpl::AddPair(const HttpServer& server, HttpServerConnection* serverConnection,
                             HttpClientConnection* clientConnection, const KaPaxArray::CharArray_t& connectUri) {
    NUV_TRACE(GetHttpDispTracer, 9, " DispatcherImpl::AddPair()");
    if (!serverPool_) return false;
    return serverPool_->WithSocketSetPool(
        server, [&](DisSocketSetPool& pool) { pool.AddPair(serverConnection, clientConnection, connectUri); });
}

int Dispatcher::RetryFailedRCPConnections(const KaPaxArray::CharArray_t& key, bool flag) {
    return NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::RetryFailedRCPConnections()")
        ->RetryFailedRCPConnections(key, flag);
}

}  // namespace KaNuvHttp
