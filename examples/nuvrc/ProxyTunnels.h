// nuvrc proxy: the tunnels under way. Each client's CONNECT waits in the server's table of queued
// connections under a fresh key while a data-channel request for that key waits in the buffer of
// the program's store-and-forward client: the node's delivery queue sends one request at a time
// over the node's one administration channel. The client's notifier (ReverseChannelNotifier,
// wrapped here to print a line per tunnel) completes or refuses the tunnel; a CONNECT whose request
// ended without it is refused here, a little later, so that none waits unanswered.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvRc/ReverseChannelNotifier.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/SnfClient.h"

namespace Nuvrc {

class ProxyTunnels : public KaNuvSnf::INotify {
public:
    // CONNECTs waiting for their data channel at once; more are refused (503).
    static constexpr size_t MaxWaitingTunnels = 1024;
    // A request that ended is reported before the node's reply is handed over (on the same
    // thread, at once): its CONNECT is refused only when still waiting this long after.
    static constexpr std::chrono::seconds OrphanGrace{5};

    // `waitSeconds`: the time-out of each data-channel request.
    ProxyTunnels(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                 const KaNuvHttp::HttpClient& client, const KaNuvSnf::SnfClient& snf, int waitSeconds);
    ProxyTunnels(const ProxyTunnels&) = delete;
    ProxyTunnels& operator=(const ProxyTunnels&) = delete;

    // In the CONNECT's Process, for a node that announced itself here: takes the connection out of
    // the dispatcher's socket sets, files it under a new key and buffers the data-channel request;
    // false (nothing done) when too many wait or the proxy stops.
    bool Begin(KaNuvHttp::HttpInputRequest& request, const std::string& nodeKey);
    // Refuses the CONNECTs whose request ended without a reply handed over, or that waited past
    // any bound; from the program's main thread, now and then.
    void Sweep();
    // Answers every CONNECT still waiting 503; after delivery has stopped, before the dispatcher goes.
    void Stop();

    void RequestProcessingFinished(unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                                   const KaPaxNet::URI_t& target) override;
    void RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) override;
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status, KaNuvSnf::SnfBufferedRequest& request,
                         const KaPaxNet::URI_t& target) override;
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status,
                         KaNuvSnf::SnfBufferedRequest& request) override;

    // A new random 128-bit key as 32 hexadecimal digits.
    static std::string NewKey();
    // The key of a data-channel target: the text after its last "/".
    static std::string KeyOf(const std::string& target);
    // Answers a CONNECT connection taken out of the table 503 with "Connection: close", closes it
    // and frees its owning handle.
    static void Refuse(KaNuvHttp::HttpServerConnection& connection);

private:
    struct Tunnel {
        std::string node;
        // Refused from then on: its request ended without a reply handed over, or should no
        // notification ever end it.
        std::chrono::steady_clock::time_point refuseAt;
    };

    // The tunnel of `key` is no longer waiting: false when it was not (anymore).
    bool Ended(const std::string& key, const std::string& how);
    // Takes the waiting connection of `key` out of the server's table, if it is still there, and
    // refuses it.
    void RefuseWaiting(const std::string& key, const std::string& why);

    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    KaNuvSnf::SnfClient snf_;
    KaNuvRc::ReverseChannelNotifier notifier_;
    const int waitSeconds_;
    std::mutex mutex_;
    bool stopping_ = false;
    // The tunnels that wait for their data channel, by key.
    std::map<std::string, Tunnel> tunnels_;
};

}  // namespace Nuvrc
