// nuvrc proxy: an embedding reverse-channel proxy program. Its dispatcher's handler of "/" takes
// the nodes' "RCCOMM" channels into the client engine's reverse-connection pool and answers a
// client's CONNECT to a node's server key through a tunnel over a data channel of that node
// (ProxyTunnels); every other request gets 404.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include "ExampleOptions.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvRc/RCPort.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxRuntime/App_t.h"
#include "NuvrcRoles.h"
#include "ProxyTunnels.h"

namespace Nuvrc {

namespace {

// How long a data-channel request may wait for delivery by default, in seconds.
constexpr int DefaultWaitS = 30;
constexpr int MaxWaitS = 24 * 3600;
// How often CONNECTs that wait for nothing any more are looked for, in ms.
constexpr int SweepIntervalMs = 250;
// How often the store-and-forward scheduler looks for buffered data-channel requests, in ms.
constexpr int DeliveryIntervalMs = 20;
// Server keys the proxy remembers as announced; a node beyond them gets no tunnel.
constexpr size_t MaxAnnouncedNodes = 65536;
// Bytes of an unwanted request body read away before the connection is closed instead.
constexpr int MaxDiscardBytes = 64 * 1024;

struct ProxySettings {
    CommonSettings common;
    // Server key -> the core ID its channels must come from.
    std::map<std::string, std::string> nodes;
    std::string buffer;
    std::string bind;  // empty: every interface
    int waitSeconds = DefaultWaitS;
    size_t perNode = ProxyTunnels::DefaultWaitingPerNode;
};

// A whole number from `low` to `high`; false for anything else.
bool Bounded(const std::string& text, long low, long high, long& n) {
    return ExampleOptions::Number(text, low, high, n);
}

bool ParseProxy(int argc, char** argv, ProxySettings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    const OwnOption own = [&](const std::string& a, const std::function<bool(std::string&)>& value, std::string& why) {
        std::string v;
        if (a == "--bind") return value(s.bind) ? 1 : -1;
        if (a == "--buffer") {
            if (!value(s.buffer)) return -1;
            s.buffer = std::filesystem::absolute(s.buffer).string();
            return 1;
        }
        if (a == "--node") {
            if (!value(v)) return -1;
            const size_t equals = v.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == v.size()) {
                why = "--node takes SERVERKEY=COREID";
                return -1;
            }
            s.nodes[v.substr(0, equals)] = v.substr(equals + 1);
            return 1;
        }
        long n = 0;
        if (a == "--node-tunnels") {
            if (!value(v)) return -1;
            if (!Bounded(v, 1, static_cast<long>(ProxyTunnels::MaxWaitingTunnels), n)) {
                why = "--node-tunnels takes a number from 1 to " + std::to_string(ProxyTunnels::MaxWaitingTunnels);
                return -1;
            }
            s.perNode = static_cast<size_t>(n);
            return 1;
        }
        if (a != "--wait") return 0;
        if (!value(v)) return -1;
        if (!Bounded(v, 1, MaxWaitS, n)) {
            why = "--wait takes seconds from 1 to " + std::to_string(MaxWaitS);
            return -1;
        }
        s.waitSeconds = static_cast<int>(n);
        return 1;
    };
    return ParseOptions(argc, argv, s.common, sets, own, error);
}

KaNuvHttp::HttpStatus Status(KaNuvHttp::HttpStatusTable::E status) { return KaNuvHttp::HttpStatus(status); }

// A bodiless answer; the connection ends with it when the request's body is not all read.
void Answer(KaNuvHttp::HttpInputRequest& request, KaNuvHttp::HttpStatusTable::E status, bool close) {
    char buffer[4096];
    int total = 0;
    if (!close) {
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) {
            total += n;
            if (total > MaxDiscardBytes) {
                close = true;
                break;
            }
        }
    }
    KaNuvHttp::HttpOutputResponse response = request.CreateResponse(Status(status));
    if (close) response.SetConnectionClose();
    response.SetBodyLength(0);
    response.Close();
}

class ProxyHandler : public KaNuvHttp::URIHandler {
public:
    ProxyHandler(const ProxySettings& settings, const KaNuvHttp::Dispatcher& dispatcher,
                 const KaNuvHttp::HttpServer& server, const KaNuvHttp::HttpClient& client)
        : settings_(settings), dispatcher_(dispatcher), server_(server), client_(client) {}
    void SetTunnels(ProxyTunnels* tunnels) { tunnels_ = tunnels; }

    const char* GetURI() override { return "/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        const std::string method = request.GetMethod().GetName();
        if (method == "RCCOMM") return Rccomm(request);
        if (method == "CONNECT") return Connect(request);
        Answer(request, KaNuvHttp::HttpStatusTable::NotFound, false);
    }

private:
    static std::string Field(KaNuvHttp::HttpInputRequest& request, const char* name) {
        const char* value = request.GetHeader(KaNuvHttp::HttpHeaderKey(name));
        return value ? value : "";
    }

    // The channel's connection leaves the dispatcher's socket sets for the client engine, which
    // answers the node and reads its turn-around; a key bound with --node is taken only from the
    // node whose certificate carries that ID.
    void Rccomm(KaNuvHttp::HttpInputRequest& request) {
        const std::string connKey = Field(request, "NUVConnKey");
        const std::string serverKey = Field(request, "NUVServerKey");
        KaNuvHttp::HttpServerConnection connection = request.GetConnection();
        const std::string peer = connection.GetOriginatorID();
        const std::string kind = connKey == "1" ? "administration channel" : "data channel " + connKey;
        const std::string from = serverKey + (peer.empty() ? std::string() : " (" + peer + ")");
        // With TLS, a channel carries the clients' tunnels and their requests: it is taken only
        // over TLS from a peer whose certificate was verified (the only peers with an ID), never
        // over the plain HTTP that stays open for clients.
        if (!settings_.common.certFile.empty() && peer.empty()) {
            Say("nuvrc proxy " + kind + " from " + serverKey + " refused: not over TLS with a verified certificate");
            Answer(request, KaNuvHttp::HttpStatusTable::Forbidden, true);
            return;
        }
        const std::string id = BoundId(serverKey);
        const std::string node = NodeName(connection, peer);
        request->SetRcMode(true);
        dispatcher_->RemoveConnection(server_, connection);
        connection->SetCurrentRequest(request);
        try {
            client_.AddReverseChannel(
                connection, KaNuvHttp::RcOptions(KaPaxArray::CharArray_t(connKey), KaPaxArray::CharArray_t(serverKey),
                                                 KaPaxStr::String_t(id.c_str())));
        } catch (const KaPaxMsg::Exception_t& e) {
            // Refused or failed: the connection is closed, and the dispatcher's handler ends it.
            Say("nuvrc proxy " + kind + " from " + from + " refused: " + ExampleOptions::ErrorText(e));
            return;
        }
        // The client engine holds the connection now; the dispatcher's handler lets go of its
        // connection object when this request ends, as for a connection with an owner of its own.
        connection->SetServerConnection(nullptr);
        if (connKey == "1") {
            std::lock_guard<std::mutex> lock(mutex_);
            if (announced_.size() >= MaxAnnouncedNodes && !announced_.contains(serverKey)) ForgetGone();
            if (announced_.size() < MaxAnnouncedNodes) announced_.insert(serverKey);
            if (owners_.size() < MaxAnnouncedNodes || owners_.contains(serverKey)) {
                owners_[serverKey] = peer;
                nodeOf_[serverKey] = node;
            }
        }
        Say("nuvrc proxy " + kind + " from " + from + " open");
    }

    // The core ID a channel for `serverKey` must come from: the one --node binds it to for good,
    // else the one of the node that announced it while that node's administration channel lives
    // (pooled, or out carrying a request); empty when any may take it.
    std::string BoundId(const std::string& serverKey) {
        const auto bound = settings_.nodes.find(serverKey);
        if (bound != settings_.nodes.end()) return bound->second;
        std::string owner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = owners_.find(serverKey);
            if (it == owners_.end()) return {};
            owner = it->second;
        }
        if (owner.empty()) return {};
        return Live(serverKey) ? owner : std::string();
    }

    // Whom a node's channels count against: its verified certificate's ID, else its address (a
    // plain channel's claimed ID is anybody's to claim).
    static std::string NodeName(KaNuvHttp::HttpServerConnection& connection, const std::string& peer) {
        if (!peer.empty()) return "ID " + peer;
        try {
            return "address " + connection->GetSocket().GetInetAddress().GetHostAddress().Std();
        } catch (const KaPaxMsg::Exception_t&) {
            return "address";
        }
    }

    // Whether the administration channel that announced `serverKey` lives: pooled, or out carrying
    // a request.
    bool Live(const std::string& serverKey) {
        const KaPaxNet::URI_t uri(("https://" + serverKey).c_str());
        const KaNuvHttp::RcOptions admin(KaPaxArray::CharArray_t("1"), KaPaxArray::CharArray_t(serverKey.c_str()),
                                         KaPaxStr::String_t());
        return client_.InReversePool(uri, admin) || tunnels_->Sending(serverKey);
    }

    // With the table of announced keys full, drops the keys whose channels are gone (a node that
    // restarts on a new port announces a new key each time); under the mutex.
    void ForgetGone() {
        for (auto it = announced_.begin(); it != announced_.end();) {
            if (Live(*it)) {
                ++it;
                continue;
            }
            owners_.erase(*it);
            nodeOf_.erase(*it);
            it = announced_.erase(it);
        }
    }

    // The node that announced `serverKey` last; the key itself when it is not known.
    std::string NodeOf(const std::string& serverKey) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodeOf_.find(serverKey);
        return it == nodeOf_.end() ? "key " + serverKey : it->second;
    }

    // Whether a node has announced `serverKey` with an administration channel. Its channel may be
    // out of the pool at this moment, carrying another data-channel request, or gone: a request for
    // a node that does not come back times out.
    bool Announced(const std::string& serverKey) {
        std::lock_guard<std::mutex> lock(mutex_);
        return announced_.contains(serverKey);
    }

    // A CONNECT to the server key of a node that opened an administration channel here waits for its
    // tunnel; any other is refused.
    void Connect(KaNuvHttp::HttpInputRequest& request) {
        const KaPaxNet::URI_t target = request->GetURI();
        const std::string nodeKey = target.GetHost().Std() + ":" + target.GetPort().Std();
        const bool wellFormed = KaNuvHttp::HttpClient::IsRcServerKey(KaPaxArray::CharArray_t(nodeKey));
        const bool known = wellFormed && Announced(nodeKey);
        const ProxyTunnels::Begun begun =
            known ? tunnels_->Begin(request, nodeKey, NodeOf(nodeKey)) : ProxyTunnels::Begun::Stopping;
        if (begun == ProxyTunnels::Begun::Waiting) return;
        Say("nuvrc proxy tunnel to " + nodeKey + " refused: " +
            (!wellFormed                              ? "not a server key"
             : !known                                 ? "no node announced it"
             : begun == ProxyTunnels::Begun::NodeFull ? "too many tunnels wait for this node"
             : begun == ProxyTunnels::Begun::Full     ? "too many tunnels wait"
                                                      : "the proxy stops"));
        Answer(request, KaNuvHttp::HttpStatusTable::ServiceUnavailable, true);
    }

    const ProxySettings& settings_;
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    KaNuvHttp::HttpClient client_;
    ProxyTunnels* tunnels_ = nullptr;
    std::mutex mutex_;
    std::set<std::string> announced_;
    // Server key -> the core ID of the node whose administration channel announced it last, and
    // the name its tunnels count against (NodeName).
    std::map<std::string, std::string> owners_;
    std::map<std::string, std::string> nodeOf_;
};

}  // namespace

int RunProxy(int argc, char** argv) {
    ProxySettings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = ParseProxy(argc, argv, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, s.common.help, "nuvrc", error, Usage); exit >= 0)
        return exit;
    const sigset_t stops = ExampleOptions::BlockStopSignals();
    try {
        if (!sets.IsEmpty()) sets.Apply(false);
        const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        if (!s.buffer.empty()) {
            // The notifier finds this program's store-and-forward client by the buffer directory of
            // "nuv.rcp": the directory is set there, not only in this program's copy.
            KaPaxConfig::ConfigUpdate_t buffer(group);
            buffer.SetAttr("nuv.rcp", "BUFFER_PATH", s.buffer.c_str());
            buffer.Apply(false);
        }
        if (s.common.port < 0) s.common.port = KaNuvRc::RCPortNumber();
        KaPaxConfig::Configuration_t configuration;
        configuration.SetAttrValue("SERVER_PORT", std::to_string(s.common.port).c_str());
        if (!s.bind.empty()) configuration.SetAttrValue("SERVER_BIND_ADDR", s.bind.c_str());
        if (!s.common.certFile.empty()) {
            // Plain HTTP stays open for the clients' CONNECTs; over TLS every peer shows a certificate.
            UseTlsFiles(configuration, s.common);
            configuration.SetAttrValue("SSL_CLIENT_VERIFICATION_MODE", "RequireCertificate");
        }
        // Nodes open their data channels over TLS whatever their administration channels use.
        if (s.common.certFile.empty())
            std::fprintf(stderr, "nuvrc: without --tls the proxy takes channels but completes no tunnel\n");
        KaNuvHttp::HttpServer server(configuration, "nuvrc");
        if (!s.common.certFile.empty() && !ExampleOptions::TlsUsable(server, "nuvrc")) return 2;
        server.SetApplicationInfo("nuvrc", "1.0");

        // The wait bounds the time before delivery; the response time-out the node's answer.
        KaPaxConfig::Configuration_t clientConfiguration;
        clientConfiguration.SetAttrValue("RESPONSE_TIMEOUT", std::to_string(s.waitSeconds).c_str());
        KaNuvHttp::HttpClient client(clientConfiguration);
        KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
        ProxyHandler handler(s, dispatcher, server, client);
        KaPaxConfig::Configuration_t rcp = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.rcp"), group).Open();
        // Every data-channel request is buffered: a node's queue is looked at this often, not once
        // a second, unless "nuv.rcp" says otherwise.
        if (rcp.GetAttrValue("DELIVERY_INTERVAL").IsEmpty())
            rcp.SetAttrValue("DELIVERY_INTERVAL", std::to_string(DeliveryIntervalMs).c_str());
        KaNuvSnf::SnfClient snf(rcp, client, false);
        snf->SetRcMode(true);
        auto tunnels = std::make_unique<ProxyTunnels>(dispatcher, server, client, snf, s.waitSeconds, s.perNode);
        handler.SetTunnels(tunnels.get());
        snf.RegisterForNotification(tunnels.get());
        // A handler of the path "/", not the default one: after a Process that took the connection
        // out of the socket sets, the dispatcher leaves its connection object to the program.
        dispatcher.Register(&handler);
        if (!dispatcher.AddServer(server, false)) {
            std::fprintf(stderr, "nuvrc: the dispatcher refused the server\n");
            return 2;
        }
        const std::string port = std::to_string(server.GetPort());
        client.SetServerUri(KaPaxNet::URI_t(
            ("https://" + KaPaxNet::InetAddress_t::GetLocalHost().GetHostName().Std() + ":" + port + "/").c_str()));
        snf.StartDelivery();
        Say("nuvrc proxy listening on " + port);

        int signal = 0;
        while (signal != SIGINT && signal != SIGTERM) {
            signal = WaitForSignal(stops, SweepIntervalMs);
            tunnels->Sweep();
        }
        // No delivery, no sender and no waiting CONNECT outlives the dispatcher.
        snf.StopDelivery();
        tunnels->Stop();
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&handler);
        Say(std::string("nuvrc proxy stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvrc: %s\n", ExampleOptions::ErrorText(e).c_str());
        return 2;
    }
    ExitCleanly();
}

}  // namespace Nuvrc
