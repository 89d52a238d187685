#include "ProxyTunnels.h"
#include <sys/random.h>
#include <cstdio>
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/TargetStatusInfo.h"
#include "KaPaxMsg/Exception_t.h"
#include "NuvrcRoles.h"

namespace Nuvrc {

using Clock = std::chrono::steady_clock;

ProxyTunnels::ProxyTunnels(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                           const KaNuvHttp::HttpClient& client, const KaNuvSnf::SnfClient& snf, int waitSeconds)
    : dispatcher_(dispatcher), server_(server), snf_(snf), waitSeconds_(waitSeconds) {
    notifier_.Set(dispatcher, server, client);
    for (int i = 0; i < SenderThreads; ++i) senders_.emplace_back(&ProxyTunnels::Send, this);
}

ProxyTunnels::~ProxyTunnels() { Stop(); }

std::string ProxyTunnels::NewKey() {
    unsigned char bytes[16];
    for (size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::string key;
    for (const unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        key += hex;
    }
    return key;
}

std::string ProxyTunnels::KeyOf(const std::string& target) {
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

void ProxyTunnels::Refuse(KaNuvHttp::HttpServerConnection& connection) {
    connection->SetCloseAfterResponse(true);
    try {
        connection->SendProxyResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::ServiceUnavailable));
    } catch (const KaPaxMsg::Exception_t&) {
        // The client went: closing is all that is left.
    }
    // In RC mode a close would leave the socket open.
    connection->SetRcMode(false);
    connection->Cleanup();
    KaNuvHttp::HttpServerConnection* owning = connection->GetServerConnection();
    connection->SetServerConnection(nullptr);
    delete owning;
}

bool ProxyTunnels::Begin(KaNuvHttp::HttpInputRequest& request, const std::string& nodeKey) {
    const std::string key = NewKey();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        std::erase_if(tunnels_, [&](const auto& entry) { return entry.second.forgetAt <= now; });
        if (stopping_ || tunnels_.size() >= MaxWaitingTunnels) return false;
        // However the tunnel ends, its request has ended within both time-outs by then.
        tunnels_[key] = {nodeKey, now + std::chrono::seconds(2 * waitSeconds_ + 60)};
        KaNuvRc::ReverseChannelNotifier::QueueConnect(dispatcher_, server_, request, KaPaxArray::CharArray_t(key));
        toSend_.push_back(key);
    }
    wake_.notify_one();
    Say("nuvrc proxy tunnel " + key + " to " + nodeKey + ": waiting for a data channel");
    return true;
}

// Each request goes out at once when nothing waits for the node, else it is buffered for the
// node's delivery queue; the node's reply reaches the notifier either way.
void ProxyTunnels::Send() {
    for (;;) {
        std::string key, node;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !toSend_.empty(); });
            if (stopping_) return;
            key = toSend_.front();
            toSend_.pop_front();
            const auto it = tunnels_.find(key);
            if (it == tunnels_.end()) continue;
            node = it->second.node;
        }
        try {
            KaNuvSnf::SnfOutputRequest::Options options;
            options.SetHttpMethod(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethodTable::GET));
            KaNuvSnf::SnfOutputRequest request = snf_.CreateSnfOutputRequest(
                KaPaxNet::URI_t(("https://" + node + "/com.qx.ka.nuv.rcserver/" + key).c_str()), options);
            request.SetTimeout(waitSeconds_);
            request.Send();
        } catch (const KaPaxMsg::Exception_t& e) {
            RefuseWaiting(key, std::string("not buffered: ") + e.GetMessageList().Format().Std());
        }
    }
}

void ProxyTunnels::RefuseWaiting(const std::string& key, const std::string& why) {
    KaNuvHttp::HttpServerConnection waiting = server_->GetConnectionObject(KaPaxArray::CharArray_t(key));
    if (!waiting.IsNull()) Refuse(waiting);
    Ended(key, why);
}

void ProxyTunnels::Ended(const std::string& key, const std::string& how) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tunnels_.erase(key) == 0) return;
    }
    Say("nuvrc proxy tunnel " + key + ": " + how);
}

void ProxyTunnels::Stop() {
    std::vector<std::string> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (const auto& entry : tunnels_) waiting.push_back(entry.first);
    }
    wake_.notify_all();
    for (std::thread& t : senders_) t.join();
    for (const std::string& key : waiting) RefuseWaiting(key, "refused: the proxy stops");
}

void ProxyTunnels::RequestProcessingFinished(unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                                             const KaPaxNet::URI_t& target) {
    const std::string key = KeyOf(target.ToString().Std());
    const std::string status = response.IsNull() ? std::string("no reply") : response.GetStatus().GetCode();
    notifier_.RequestProcessingFinished(rid, response, target);
    Ended(key, "the node answered " + status);
}

void ProxyTunnels::RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) {
    notifier_.RequestProcessingFinished(rid, status);
    // A request that ended without a reply reported here (cancelled for another tunnel of the
    // node, or dropped) ends its tunnel's wait too.
    for (status.Reset(); !status.IsAtEnd(); status.Next())
        Ended(KeyOf(status.GetCurrent()->target.ToStdString()), "the data-channel request ended");
}

void ProxyTunnels::RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status,
                                   KaNuvSnf::SnfBufferedRequest& request, const KaPaxNet::URI_t& target) {
    notifier_.RequestTimedOut(rid, status, request, target);
    Ended(KeyOf(target.ToString().Std()), "timed out");
}

void ProxyTunnels::RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status,
                                   KaNuvSnf::SnfBufferedRequest& request) {
    notifier_.RequestTimedOut(rid, status, request);
}

}  // namespace Nuvrc
