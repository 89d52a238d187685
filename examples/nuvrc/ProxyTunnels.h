// nuvrc proxy: the tunnels under way. Each client's CONNECT waits in the server's table of queued
// connections under a fresh key while a data-channel request for that key goes to the node through
// the program's store-and-forward client. A node has one administration channel, which carries one
// request at a time: its requests go out one after another from threads of this program (never a
// dispatcher thread, which the node's data channel needs), each sent at once while none of the
// node's requests is buffered, else buffered behind them for the node's delivery queue. The
// client's notifier (ReverseChannelNotifier, wrapped here to print a line per tunnel) completes or
// refuses the tunnel; a CONNECT whose request ended without it is refused here, a little later, so
// that none waits unanswered.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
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
    // CONNECTs waiting for their data channel at once; more are refused (503).
    static constexpr size_t MaxWaitingTunnels = 1024;
    // CONNECTs waiting for one node's data channels at once, unless --node-tunnels says otherwise:
    // a node that takes its requests and never answers holds no more of the waiting places, so
    // the others' tunnels still wait. The bound holds for each server key and for each node that
    // announced keys (its certificate's ID, or its address), however many keys it announced.
    static constexpr size_t DefaultWaitingPerNode = 64;
    // What Begin did with a CONNECT: it waits, or it is refused (nothing done) because too many
    // wait for all nodes, too many for this node, or the proxy stops.
    enum class Begun { Waiting, Full, NodeFull, Stopping };
    // Threads that send the data-channel requests. A node's administration channel carries one at a
    // time; a thread stays with its tunnel until the data channel has been paired, while another
    // sends the node's next request as soon as the reply before it has been read.
    static constexpr int SenderThreads = 16;
    // A request that ended is reported before the node's reply is handed over (on the same
    // thread, at once): its CONNECT is refused only when still waiting this long after.
    static constexpr std::chrono::seconds OrphanGrace{5};

    // `waitSeconds`: the time-out of each data-channel request; `perNode`: the CONNECTs that may
    // wait for one node at once.
    ProxyTunnels(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                 const KaNuvHttp::HttpClient& client, const KaNuvSnf::SnfClient& snf, int waitSeconds,
                 size_t perNode = DefaultWaitingPerNode);
    // Stop first.
    ~ProxyTunnels();
    ProxyTunnels(const ProxyTunnels&) = delete;
    ProxyTunnels& operator=(const ProxyTunnels&) = delete;

    // In the CONNECT's Process, for a node that announced itself here: takes the connection out of
    // the dispatcher's socket sets, files it under a new key and has the data-channel request sent;
    // anything but Waiting (nothing done) when too many wait or the proxy stops. `owner` names the
    // node that announced `nodeKey`.
    Begun Begin(KaNuvHttp::HttpInputRequest& request, const std::string& nodeKey, const std::string& owner);
    // Whether a request of the node's is out on its administration channel now (the channel is
    // then out of the client engine's pool, yet alive).
    bool Sending(const std::string& nodeKey);
    // Refuses the CONNECTs whose request ended without a reply handed over, or that waited past
    // any bound; from the program's main thread, now and then.
    void Sweep();
    // Ends the sender threads and answers every CONNECT still waiting 503; after delivery has
    // stopped, before the dispatcher goes.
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
        std::string owner;
        // Refused from then on: its request ended without a reply handed over, or should no
        // notification ever end it.
        std::chrono::steady_clock::time_point refuseAt;
    };

    // The requests of one node: those still to send, the key of the one that holds its
    // administration channel now (empty when none), and the keys of its requests that may be
    // buffered.
    struct Node {
        std::deque<std::string> toSend;
        std::string sending;
        std::set<std::string> buffered;

        // Nothing of the node's is left to send, being sent or buffered: its entry can go.
        bool Idle() const { return toSend.empty() && sending.empty() && buffered.empty(); }
        // A request of the node's can go now: only then is a sender woken for it (a wake that
        // finds nothing costs two thread switches on the tunnel's way).
        bool Ready() const { return sending.empty() && !toSend.empty(); }
    };

    void SendRequests();
    // A node with a request to send and its administration channel free, or the end; under the mutex.
    std::map<std::string, Node>::iterator ReadyNode();
    // Sends the data-channel request for `key`: at once when `direct`, else buffered. The request
    // ID when it was buffered, 0 when it went at once.
    unsigned int SendRequest(const std::string& node, const std::string& key, bool direct);
    // The request for `key` is no longer buffered.
    void Unbuffered(const std::string& key);
    // The node's reply to the request for `target` has been read: its administration channel is free.
    void ReplyRead(const KaPaxNet::URI_t& target);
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
    const size_t perNode_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // The tunnels that wait for their data channel, by key.
    std::map<std::string, Tunnel> tunnels_;
    // The waiting tunnels of each server key and of each announcing node (none: no entry).
    std::map<std::string, size_t> waitingFor_;
    std::map<std::string, size_t> waitingForOwner_;
    // The nodes with requests to send or buffered, by server key, and the node of each buffered key.
    std::map<std::string, Node> nodes_;
    std::map<std::string, std::string> bufferedFor_;
    std::vector<std::thread> senders_;
};

}  // namespace Nuvrc
