// nuvrc proxy: the tunnels under way. Each client's CONNECT waits in the server's table of queued
// connections under a fresh key while a data-channel request for that key goes out through
// store-and-forward, sent by threads of this program so that no dispatcher thread waits for the
// node; the store-and-forward client's notifier (ReverseChannelNotifier, wrapped here to print a
// line per tunnel) completes or refuses the tunnel.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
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
    // Threads that hand the data-channel requests to store-and-forward.
    static constexpr int SenderThreads = 4;
    // CONNECTs waiting for their data channel at once; more are refused (503).
    static constexpr size_t MaxWaitingTunnels = 1024;

    // `waitSeconds`: the time-out of each data-channel request.
    ProxyTunnels(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                 const KaNuvHttp::HttpClient& client, const KaNuvSnf::SnfClient& snf, int waitSeconds);
    ~ProxyTunnels();
    ProxyTunnels(const ProxyTunnels&) = delete;
    ProxyTunnels& operator=(const ProxyTunnels&) = delete;

    // In the CONNECT's Process, for a node with an administration channel here: takes the connection
    // out of the dispatcher's socket sets, files it under a new key and has the data channel asked
    // for; false (nothing done) when too many wait or the proxy stops.
    bool Begin(KaNuvHttp::HttpInputRequest& request, const std::string& nodeKey);
    // Stops the sender threads and answers every CONNECT still waiting 503; before the dispatcher
    // goes.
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
        // Forgotten from then on, should no notification ever end it.
        std::chrono::steady_clock::time_point forgetAt;
    };

    void Send();
    void Ended(const std::string& key, const std::string& how);
    // Takes the waiting connection of `key` out of the server's table and refuses it.
    void RefuseWaiting(const std::string& key, const std::string& why);

    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    KaNuvSnf::SnfClient snf_;
    KaNuvRc::ReverseChannelNotifier notifier_;
    const int waitSeconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<std::string> toSend_;
    // The tunnels that wait for their data channel, by key.
    std::map<std::string, Tunnel> tunnels_;
    std::vector<std::thread> senders_;
};

}  // namespace Nuvrc
