#include "ProxyTunnels.h"
#include <sys/random.h>
#include <algorithm>
#include <vector>
#include "ExampleOptions.h"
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
                           const KaNuvHttp::HttpClient& client, const KaNuvSnf::SnfClient& snf, int waitSeconds,
                           size_t perNode)
    : dispatcher_(dispatcher), server_(server), snf_(snf), waitSeconds_(waitSeconds), perNode_(perNode) {
    notifier_.Set(dispatcher, server, client);
    notifier_.SetReplyRead([this](const KaPaxNet::URI_t& target) { ReplyRead(target); });
    for (int i = 0; i < SenderThreads; ++i) senders_.emplace_back(&ProxyTunnels::SendRequests, this);
}

ProxyTunnels::~ProxyTunnels() { Stop(); }

std::string ProxyTunnels::NewKey() {
    static constexpr char Digits[] = "0123456789abcdef";
    unsigned char bytes[16];
    for (size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::string key(2 * sizeof bytes, '0');
    for (size_t i = 0; i < sizeof bytes; ++i) {
        key[2 * i] = Digits[bytes[i] >> 4];
        key[2 * i + 1] = Digits[bytes[i] & 0xf];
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

namespace {

// Counts one tunnel less for `name`; the entry goes at 0.
void CountDown(std::map<std::string, size_t>& counts, const std::string& name) {
    const auto it = counts.find(name);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

// Whether `name` has `bound` tunnels waiting already.
bool AtBound(const std::map<std::string, size_t>& counts, const std::string& name, size_t bound) {
    const auto it = counts.find(name);
    return it != counts.end() && it->second >= bound;
}

}  // namespace

ProxyTunnels::Begun ProxyTunnels::Begin(KaNuvHttp::HttpInputRequest& request, const std::string& nodeKey,
                                        const std::string& owner) {
    const std::string key = NewKey();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        if (stopping_) return Begun::Stopping;
        if (tunnels_.size() >= MaxWaitingTunnels) return Begun::Full;
        if (AtBound(waitingFor_, nodeKey, perNode_) || AtBound(waitingForOwner_, owner, perNode_))
            return Begun::NodeFull;
        // However the tunnel ends, its request has ended within both time-outs by then.
        tunnels_[key] = {nodeKey, owner, now + std::chrono::seconds(2 * waitSeconds_) + std::chrono::minutes(1)};
        ++waitingFor_[nodeKey];
        ++waitingForOwner_[owner];
        KaNuvRc::ReverseChannelNotifier::QueueConnect(dispatcher_, server_, request, KaPaxArray::CharArray_t(key));
        nodes_[nodeKey].toSend.push_back(key);
    }
    // The line after the wake: the request goes out while it is written.
    wake_.notify_one();
    Say("nuvrc proxy tunnel " + key + " to " + nodeKey + ": waiting for a data channel");
    return Begun::Waiting;
}

bool ProxyTunnels::Sending(const std::string& nodeKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto node = nodes_.find(nodeKey);
    return node != nodes_.end() && !node->second.sending.empty();
}

std::map<std::string, ProxyTunnels::Node>::iterator ProxyTunnels::ReadyNode() {
    return std::find_if(nodes_.begin(), nodes_.end(), [](const auto& n) { return n.second.Ready(); });
}

void ProxyTunnels::SendRequests() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto ready = nodes_.end();
        wake_.wait(lock, [&] {
            ready = ReadyNode();
            return stopping_ || ready != nodes_.end();
        });
        if (stopping_) return;
        Node& node = ready->second;
        const std::string nodeKey = ready->first;
        const std::string key = node.toSend.front();
        node.toSend.pop_front();
        // Refused meanwhile (the sweep).
        if (!tunnels_.contains(key)) {
            if (node.Idle()) nodes_.erase(nodeKey);
            continue;
        }
        node.sending = key;
        // At once only while nothing of the node's is buffered: its delivery queue could be using
        // the administration channel. Counted as buffered until it is known to have gone at once.
        const bool direct = node.buffered.empty();
        node.buffered.insert(key);
        bufferedFor_[key] = nodeKey;
        // One wake per request that can go: another node may be ready as well.
        if (ReadyNode() != nodes_.end()) wake_.notify_one();
        lock.unlock();
        const unsigned int rid = SendRequest(nodeKey, key, direct);
        lock.lock();
        if (rid == 0) bufferedFor_.erase(key);
        // Found again: once its reply was read, other threads used the node's entry and may have
        // dropped it.
        const auto again = nodes_.find(nodeKey);
        if (again == nodes_.end()) continue;
        Node& after = again->second;
        if (rid == 0) after.buffered.erase(key);
        const bool freed = after.sending == key;
        if (freed) after.sending.clear();
        if (after.Idle())
            nodes_.erase(again);
        else if (freed)
            wake_.notify_one();
    }
}

unsigned int ProxyTunnels::SendRequest(const std::string& node, const std::string& key, bool direct) {
    try {
        KaNuvSnf::SnfOutputRequest::Options options;
        options.SetHttpMethod(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethodTable::GET)).SendDirectly(direct);
        KaNuvSnf::SnfOutputRequest request = snf_.CreateSnfOutputRequest(
            KaPaxNet::URI_t(("https://" + node + "/com.qx.ka.nuv.rcserver/" + key).c_str()), options);
        request.SetTimeout(waitSeconds_);
        return request.Send();
    } catch (const KaPaxMsg::Exception_t& e) {
        RefuseWaiting(key, std::string("refused: not sent: ") + ExampleOptions::ErrorText(e));
    } catch (const std::exception& e) {
        RefuseWaiting(key, std::string("refused: not sent: ") + e.what());
    }
    return 0;
}

void ProxyTunnels::Unbuffered(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = bufferedFor_.find(key);
    if (it == bufferedFor_.end()) return;
    const auto node = nodes_.find(it->second);
    bufferedFor_.erase(it);
    if (node == nodes_.end()) return;
    node->second.buffered.erase(key);
    if (node->second.Idle())
        nodes_.erase(node);
    else if (node->second.Ready())
        wake_.notify_one();
}

void ProxyTunnels::ReplyRead(const KaPaxNet::URI_t& target) {
    const std::string key = KeyOf(target.ToString().Std());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto node =
            std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.second.sending == key; });
        if (node == nodes_.end()) return;
        // Sent at once and answered: no longer buffered (Unbuffered ran first), and the node's
        // administration channel is free. The sending thread stays with the tunnel until its data
        // channel has come; another one sends the node's next request meanwhile.
        node->second.sending.clear();
        if (!node->second.Ready()) return;
    }
    wake_.notify_one();
}

void ProxyTunnels::RefuseWaiting(const std::string& key, const std::string& why) {
    KaNuvHttp::HttpServerConnection waiting = server_->GetConnectionObject(KaPaxArray::CharArray_t(key));
    if (!waiting.IsNull()) Refuse(waiting);
    Ended(key, why);
}

bool ProxyTunnels::Ended(const std::string& key, const std::string& how) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto tunnel = tunnels_.find(key);
        if (tunnel == tunnels_.end()) return false;
        CountDown(waitingFor_, tunnel->second.node);
        CountDown(waitingForOwner_, tunnel->second.owner);
        tunnels_.erase(tunnel);
    }
    Say("nuvrc proxy tunnel " + key + ": " + how);
    return true;
}

void ProxyTunnels::Sweep() {
    std::vector<std::string> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (const auto& [key, tunnel] : tunnels_)
            if (tunnel.refuseAt <= now) due.push_back(key);
    }
    for (const std::string& key : due) RefuseWaiting(key, "refused: its data-channel request ended without a reply");
}

void ProxyTunnels::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A request being sent at once ends within the response time-out.
    for (std::thread& sender : senders_) sender.join();
    senders_.clear();
    std::vector<std::string> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : tunnels_) waiting.push_back(entry.first);
    }
    for (const std::string& key : waiting) RefuseWaiting(key, "refused: the proxy stops");
}

void ProxyTunnels::RequestProcessingFinished(unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                                             const KaPaxNet::URI_t& target) {
    const std::string key = KeyOf(target.ToString().Std());
    const std::string status = response.IsNull() ? std::string("no reply") : response.GetStatus().GetCode();
    Unbuffered(key);
    try {
        notifier_.RequestProcessingFinished(rid, response, target);
    } catch (const KaPaxMsg::Exception_t& e) {
        RefuseWaiting(key, "refused: " + ExampleOptions::ErrorText(e));
        throw;
    }
    Ended(key, "the node answered " + status);
}

void ProxyTunnels::RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) {
    notifier_.RequestProcessingFinished(rid, status);
    // The request ended; a reply, when there is one, is handed over right after this. A CONNECT
    // whose request ended without one (dropped, or cancelled for another tunnel of the node by the
    // notifier, which took its connection) is not left waiting.
    const auto refuseAt = Clock::now() + OrphanGrace;
    for (status.Reset(); !status.IsAtEnd(); status.Next()) {
        const std::string key = KeyOf(status.GetCurrent()->target.ToStdString());
        Unbuffered(key);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tunnels_.find(key);
        if (it != tunnels_.end()) it->second.refuseAt = std::min(it->second.refuseAt, refuseAt);
    }
}

void ProxyTunnels::RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status,
                                   KaNuvSnf::SnfBufferedRequest& request, const KaPaxNet::URI_t& target) {
    const std::string key = KeyOf(target.ToString().Std());
    Unbuffered(key);
    notifier_.RequestTimedOut(rid, status, request, target);
    Ended(key, "timed out");
}

void ProxyTunnels::RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status,
                                   KaNuvSnf::SnfBufferedRequest& request) {
    notifier_.RequestTimedOut(rid, status, request);
}

}  // namespace Nuvrc
