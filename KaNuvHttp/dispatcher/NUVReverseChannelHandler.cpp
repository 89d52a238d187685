#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include <strings.h>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/RACEstablisher.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/TargetIDFailureException.h"
#include "KaNuvHttp/dispatcher/ReverseChannelDriver.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// A data channel the dispatcher did not take.
void CloseChannel(HttpServerConnection* channel) noexcept {
    if (!channel) return;
    KaNuvCore::Quietly([&] { channel->Close(); });
    delete channel;
}

// The establisher the reverse channels make for the server; none when they registered no driver.
KaNuvRc::RACEstablisher* NewEstablisher(const Dispatcher& dispatcher, const HttpServer& server) {
    const ReverseChannelDriver* driver = ReverseChannelDriver::Get();
    return driver ? driver->NewEstablisher(dispatcher, server) : nullptr;
}

}  // namespace

KaPaxStr::String_t NUVReverseChannelHandler::ProxyCoreId(const HttpServer& server,
                                                         const KaPaxArray::CharArray_t& proxyKey) {
    const KaNuvRc::RCProxyConfiguration* settings = server->GetRCConfigObject();
    const ReverseChannelDriver* driver = ReverseChannelDriver::Get();
    if (!settings || !driver) return KaPaxStr::String_t();
    return driver->ProxyCoreId(*settings, KaPaxStr::String_t(proxyKey.c_str()));
}

bool NUVReverseChannelHandler::ServerOrder::operator()(const HttpServer& a, const HttpServer& b) const {
    const int portA = a->GetPort();
    const int portB = b->GetPort();
    if (portA != portB) return portA < portB;
    return ::strcasecmp(a->GetBindAddress().c_str(), b->GetBindAddress().c_str()) < 0;
}

NUVReverseChannelHandler::NUVReverseChannelHandler(const Dispatcher& dispatcher)
    : dispatcher_(dispatcher), path_(Path), maker_(&NewEstablisher) {}

NUVReverseChannelHandler::NUVReverseChannelHandler(const NUVReverseChannelHandler& other)
    : URIHandler(other), dispatcher_(other.dispatcher_), path_(other.path_), maker_(other.maker_) {}

NUVReverseChannelHandler::~NUVReverseChannelHandler() {
    // Establishers still here (the dispatcher's own end) are stopped and deleted: their workers
    // would otherwise go on opening channels for servers that are gone.
    std::map<HttpServer, Establisher, ServerOrder> left;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        left.swap(servers_);
    }
    for (auto& entry : left) StopEstablisher(std::move(entry.second));
}

void NUVReverseChannelHandler::SendEmptyReply(HttpInputRequest& request, const HttpStatus& status) {
    HttpOutputResponse response = request.CreateResponse(status);
    response.SetBodyLength(0);
    response.SetConnectionClose();
    response.Close();
}

void NUVReverseChannelHandler::Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    (void)uri;
    const std::string adminChannel = request->GetAdminChannel();
    if (adminChannel.empty()) {
        // Only a proxy that holds one of the node's own administration channels may ask for a
        // data channel: anyone else reaching the node's port could make it dial anywhere and then
        // serve that connection past the checks of an accepted one.
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: data-channel request not over an administration channel");
        SendEmptyReply(request, HttpStatus(HttpStatusTable::Forbidden));
        return;
    }
    const char* key = request.GetHeader(HttpHeaderKey("NUVRcConnKey"));
    if (!key || !*key) {
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: data-channel request without NUVRcConnKey");
        SendEmptyReply(request, HttpStatus(HttpStatusTable::BadRequest));
        return;
    }
    const KaPaxArray::CharArray_t connKey(key);
    const char* named = request.GetHeader(HttpHeaderKey("RCPServerKey"));
    // The proxy the channel came from, unless the request names another.
    const KaPaxArray::CharArray_t proxyKey(named && *named ? named : adminChannel.c_str());
    if (!HttpClientImpl::IsRcKeyText(connKey) || !HttpClientImpl::IsRcServerKey(proxyKey)) {
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: data-channel request with an unusable key");
        SendEmptyReply(request, HttpStatus(HttpStatusTable::BadRequest));
        return;
    }
    const char* targetText = request.GetHeader(HttpHeaderKey("TargetUri"));
    const KaPaxArray::CharArray_t target(targetText ? targetText : "");
    // A channel back to the proxy the request came over is checked against that proxy's configured
    // core ID, as its administration channel was; one to another address is not.
    HttpServer server = request.GetConnection()->GetServer();
    const KaPaxStr::String_t coreId = ::strcasecmp(proxyKey.c_str(), adminChannel.c_str()) == 0
                                          ? ProxyCoreId(server, proxyKey)
                                          : KaPaxStr::String_t();
    const KaPaxNet::URI_t proxyUri(KaPaxStr::String_t(("https://" + proxyKey.ToStdString() + "/").c_str()));
    NUV_TRACE(GetRcTracer, 9,
              "NUVReverseChannelHandler: opening the data channel " << key << " to " << proxyKey.c_str());
    HttpServerConnection* channel = nullptr;
    try {
        HttpClient client = ChannelClient(server);
        channel =
            client->CreateReverseChannel(&proxyUri, 1, server, RcOptions(connKey, KaPaxArray::CharArray_t(), coreId));
        if (!dispatcher_->AddConnection(channel, server,
                                        DisSocketHandler::Options(DisSocketHandler::Options::Ordinary, {}))) {
            // No socket set to serve it (pipelining mode): the channel would only wait unserved.
            NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: the dispatcher cannot serve the data channel " << key);
            CloseChannel(channel);
            SendEmptyReply(request, HttpStatus(HttpStatusTable::ServiceUnavailable));
            return;
        }
        channel = nullptr;
    } catch (const TargetIDFailureException&) {
        // The proxy's certificate is not the one its configured core ID asks for: the
        // administration channel to it ends too.
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: data channel " << key << " to a proxy of another core ID");
        CloseChannel(channel);
        throw;
    } catch (const KaPaxMsg::Exception_t& e) {
        // The proxy cannot be reached for this channel (refused, no TLS there, a failed handshake):
        // it is told so once, over the administration channel, which stays. Ending that channel
        // instead would have the proxy deliver the request again over the next one, and the node
        // reopen it for every try until the proxy gives up.
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: data channel " << key << " failed: " << e.what());
        CloseChannel(channel);
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::BadGateway));
        response.SetBodyLength(0);
        response.Close();
        return;
    } catch (...) {
        CloseChannel(channel);
        throw;
    }
    HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
    // No body, said in the head: the reply leaves in one write, with no empty chunk after it.
    response.SetBodyLength(0);
    response.SetHeader(HttpHeaderKey("NUVRcConnKey"), key);
    if (!target.IsEmpty()) response.SetHeader(HttpHeaderKey("TargetUri"), target.c_str());
    response.Close();
}

int NUVReverseChannelHandler::CreateTargetUri(const char* list, KaPaxNet::URI_t* uris, int capacity) {
    if (!list || !uris) return 0;
    int next = 0;
    std::string piece;
    const auto store = [&] {
        const size_t first = piece.find_first_not_of(" \t");
        const size_t last = piece.find_last_not_of(" \t");
        const std::string trimmed = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
        if (next < capacity) uris[next] = KaPaxNet::URI_t(KaPaxStr::String_t(trimmed.c_str()));
        ++next;
        piece.clear();
    };
    for (const char* c = list; *c; ++c) {
        if (*c == ';')
            store();
        else
            piece += *c;
    }
    if (!piece.empty()) store();
    return next;
}

void NUVReverseChannelHandler::SetEstablisherMaker(EstablisherMaker maker) {
    KaPaxThread::MutexLock_t lock(mutex_);
    maker_ = std::move(maker);
}

NUVReverseChannelHandler::Establisher NUVReverseChannelHandler::Find(const HttpServer& server) {
    KaPaxThread::MutexLock_t lock(mutex_);
    const auto found = servers_.find(server);
    return found == servers_.end() ? Establisher() : found->second;
}

HttpClient NUVReverseChannelHandler::ChannelClient(const HttpServer& server) {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        const auto found = clients_.find(server);
        if (found != clients_.end()) return found->second;
    }
    // Made outside the lock: an engine reads its configuration namespaces and the local domain.
    // The engine takes no lock of its own while it opens channels, so one serves every thread.
    HttpClient made(server->GetConfigObject()->GetConfiguration());
    KaPaxThread::MutexLock_t lock(mutex_);
    const auto managed = servers_.find(server);
    if (managed == servers_.end() || managed->first != server) return made;
    return clients_.emplace(server, made).first->second;
}

void NUVReverseChannelHandler::StopEstablisher(Establisher establisher) noexcept {
    if (!establisher) return;
    // Returns once its workers have left; the last holder (this one, or a call that still runs in
    // it) deletes it.
    KaNuvCore::Quietly([&] { establisher->Stop(); });
    KaNuvCore::Quietly([&] { establisher.reset(); });
}

void NUVReverseChannelHandler::EstablisherEnd::operator()(KaNuvRc::RACEstablisher* establisher) noexcept {
    KaNuvCore::Quietly([&] { delete establisher; });
    KaNuvCore::Quietly([&] {
        KaPaxThread::MutexLock_t lock(handler->mutex_);
        if (!removed) return;
        const auto found = handler->removed_.find(server);
        if (found != handler->removed_.end() && --found->second <= 0) handler->removed_.erase(found);
        handler->ended_.Broadcast();
    });
}

void NUVReverseChannelHandler::AddServer(const HttpServer& server) {
    EstablisherMaker maker;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (servers_.count(server) != 0) {
            NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: Server is already added. ");
            return;
        }
        maker = maker_;
    }
    // Made outside the lock: the establisher reads the server's reverse-channel configuration.
    KaNuvRc::RACEstablisher* const establisher = maker(dispatcher_, server);
    if (!establisher) return;
    Establisher made(establisher, EstablisherEnd{this, server});
    bool added = false;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        // Ends within its Stop, or with the call that still holds it; neither waits for this one.
        while (servers_.count(server) == 0 && removed_.count(server) != 0) ended_.Wait(mutex_);
        added = servers_.emplace(server, made).second;
    }
    if (!added) {
        // Another call added the server meanwhile: this one was never started.
        NUV_TRACE(GetRcTracer, 1, "NUVReverseChannelHandler: Server is already added. ");
        StopEstablisher(std::move(made));
        return;
    }
    NUV_TRACE(GetRcTracer, 9, "NUVReverseChannelHandler: managing the server on port " << server->GetPort());
    // A RemoveServer that took it out meanwhile has stopped it: then this starts nothing.
    made->Establish();
}

void NUVReverseChannelHandler::RemoveServer(const HttpServer& server) {
    Establisher removed;
    HttpClient engine;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        const auto found = servers_.find(server);
        if (found == servers_.end()) return;
        // A request that still opens a channel holds its own handle on the engine; the last
        // handle ends it outside the lock.
        if (const auto client = clients_.find(found->first); client != clients_.end()) {
            engine = client->second;
            clients_.erase(client);
        }
        removed = std::move(found->second);
        servers_.erase(found);
        if (auto* end = std::get_deleter<EstablisherEnd>(removed)) {
            end->removed = true;
            ++removed_[server];
        }
    }
    NUV_TRACE(GetRcTracer, 9, "NUVReverseChannelHandler: server on port " << server->GetPort() << " removed");
    StopEstablisher(std::move(removed));
}

void NUVReverseChannelHandler::CreateAdminConnections(const HttpServer& server) {
    if (const Establisher establisher = Find(server)) establisher->Establish();
}

bool NUVReverseChannelHandler::ConfigUpdated(const KaPaxConfig::Configuration_t& configuration,
                                             const HttpServer& server) {
    // Outside the lock: the server reloads its reverse-channel settings, reading files.
    HttpServer target = server;
    (void)target->RcProxyConfigUpdated(configuration);
    const KaNuvRc::RCProxyConfiguration* settings = target->GetRCConfigObject();
    const ReverseChannelDriver* driver = ReverseChannelDriver::Get();
    const bool changed = settings && driver && driver->IsChanged(*settings);
    const bool enabled = settings && driver && driver->IsEnabled(*settings);
    if (const Establisher establisher = Find(server)) {
        if (!changed) return true;
        if (enabled)
            establisher->ReloadConfig();
        else
            RemoveServer(server);
        return true;
    }
    if (enabled) AddServer(server);
    return true;
}

int NUVReverseChannelHandler::GetServerCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return static_cast<int>(servers_.size());
}

KaNuvCb::CBProcessStatus NUVReverseChannelHandler::RetryFailedRCPConnections(
    const KaPaxArray::CharArray_t& resourceGroup) {
    std::vector<std::pair<HttpServer, Establisher>> managed;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        managed.assign(servers_.begin(), servers_.end());
    }
    for (const auto& [server, establisher] : managed) {
        if (server->GetConfigObject()->GetResourceGroup() == resourceGroup)
            return establisher->RetryFailedRAChannels() == KaNuvRc::RACEstablisher::RetryNothingFailed
                       ? KaNuvCb::CBProcessNothingChanged
                       : KaNuvCb::CBProcessOk;
    }
    return KaNuvCb::CBProcessNoServer;
}

bool NUVReverseChannelHandler::UpdateRCStatus(const HttpServer& server, const KaPaxStr::String_t& proxyKey,
                                              RcStatusEntry status) {
    NUV_TRACE(GetRcTracer, 9,
              "NUVReverseChannelHandler: status " << status.state << " '" << status.text.c_str() << "' for "
                                                  << proxyKey.c_str() << " on port " << server->GetPort());
    const Establisher establisher = Find(server);
    if (!establisher) return false;
    const bool known = establisher->SetRCChannelStatus(proxyKey, std::move(status));
    if (known) establisher->Establish();
    return known;
}

void NUVReverseChannelHandler::WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) {
    std::vector<Establisher> establishers;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        for (const auto& entry : servers_) establishers.push_back(entry.second);
    }
    for (const Establisher& establisher : establishers) establisher->GetRCProxyListInfo(out, html, verbose);
}

}  // namespace KaNuvHttp
