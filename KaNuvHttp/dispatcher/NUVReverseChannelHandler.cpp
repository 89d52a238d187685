#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include <strings.h>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// A bodiless answer that ends the connection.
void SendEmptyReply(HttpInputRequest& request, const HttpStatus& status) {
    HttpOutputResponse response = request.CreateResponse(status);
    response.SetBodyLength(0);
    response.SetConnectionClose();
    response.Close();
}

}  // namespace

bool NUVReverseChannelHandler::ServerOrder::operator()(const HttpServer& a, const HttpServer& b) const {
    const int portA = a->GetPort();
    const int portB = b->GetPort();
    if (portA != portB) return portA < portB;
    return ::strcasecmp(a->GetBindAddress().c_str(), b->GetBindAddress().c_str()) < 0;
}

NUVReverseChannelHandler::NUVReverseChannelHandler(const Dispatcher& dispatcher)
    : dispatcher_(dispatcher), path_(Path) {}

NUVReverseChannelHandler::NUVReverseChannelHandler(const NUVReverseChannelHandler& other)
    : URIHandler(other), dispatcher_(other.dispatcher_), path_(other.path_) {}

NUVReverseChannelHandler::~NUVReverseChannelHandler() = default;

void NUVReverseChannelHandler::Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    (void)uri;
    const char* key = request.GetHeader(HttpHeaderKey("NUVRcConnKey"));
    if (!key || !*key) {
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: data-channel request without NUVRcConnKey");
        SendEmptyReply(request, HttpStatus(HttpStatus::BadRequest));
        return;
    }
    // Data channels are opened by the servers' channel establishers; a node without them has none
    // to offer.
    NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: no data channel can be opened for " << key);
    SendEmptyReply(request, HttpStatus(HttpStatus::NotImplemented));
}

void NUVReverseChannelHandler::AddServer(const HttpServer& server) {
    KaPaxThread::MutexLock_t lock(mutex_);
    AddServerLocked(server);
}

void NUVReverseChannelHandler::AddServerLocked(const HttpServer& server) {
    if (!servers_.emplace(server, Managed{}).second) {
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: Server is already added. ");
        return;
    }
    NUV_TRACE(GetRcTracer, 9, "NUVReverseChannelHandler: managing the server on port " << server->GetPort());
}

void NUVReverseChannelHandler::RemoveServer(const HttpServer& server) {
    KaPaxThread::MutexLock_t lock(mutex_);
    RemoveServerLocked(server);
}

void NUVReverseChannelHandler::RemoveServerLocked(const HttpServer& server) {
    if (servers_.erase(server) != 0)
        NUV_TRACE(GetRcTracer, 9, "NUVReverseChannelHandler: server on port " << server->GetPort() << " removed");
}

bool NUVReverseChannelHandler::ConfigUpdated(const KaPaxConfig::Configuration_t& configuration,
                                             const HttpServer& server) {
    // Read outside the lock: the settings open configuration namespaces.
    const bool enabled = ServerConfig(configuration).IsOutboundEnabled();
    KaPaxThread::MutexLock_t lock(mutex_);
    const bool managed = servers_.count(server) != 0;
    if (managed && !enabled)
        RemoveServerLocked(server);
    else if (!managed && enabled)
        AddServerLocked(server);
    return true;
}

int NUVReverseChannelHandler::GetServerCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return static_cast<int>(servers_.size());
}

KaNuvCb::CBProcessStatus NUVReverseChannelHandler::RetryFailedRCPConnections(
    const KaPaxArray::CharArray_t& resourceGroup) {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (const auto& entry : servers_) {
        if (entry.first->GetConfigObject()->GetResourceGroup() == resourceGroup) {
            // No channel of this node has failed: its channels are not established here yet.
            return KaNuvCb::CBProcessNothingChanged;
        }
    }
    return KaNuvCb::CBProcessNoServer;
}

bool NUVReverseChannelHandler::UpdateRCStatus(const HttpServer& server, const KaPaxStr::String_t& proxyKey,
                                              RcStatusEntry status) {
    NUV_TRACE(GetRcTracer, 9,
              "NUVReverseChannelHandler: status " << status.state << " '" << status.text.c_str() << "' for "
                                                  << proxyKey.c_str() << " on port " << server->GetPort());
    return false;
}

void NUVReverseChannelHandler::WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) {
    (void)out;
    (void)html;
    (void)verbose;
}

}  // namespace KaNuvHttp
