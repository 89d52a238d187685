// On a reverse-channel proxy: completes a client's CONNECT tunnel once the node has answered the
// data-channel request that store-and-forward delivered for it. Registered by the proxy program
// with its store-and-forward client in RC mode (SnfClient::RegisterForNotification), it takes the
// waiting CONNECT connection out of the server's table of queued connections, the data channel out
// of the client engine's reverse-connection pool, hands both to the dispatcher as a relay pair and
// answers the CONNECT 200; on any failure or time-out the CONNECT gets 503 and is closed.
//
// The proxy program files each CONNECT with QueueConnect (from the Process of the CONNECT
// request) under a fresh key K and buffers an RC-mode request for the target "<node's
// reverse-channel server URI>/K", best not sent directly (SnfOutputRequest::Options::SendDirectly
// false): a node's one administration channel carries one request at a time, and a direct send
// that finds it busy fails for good, where the node's delivery worker sends the buffered ones one
// after another. A filed connection carries an owning handle of its own
// (HttpServerConnectionImpl::GetServerConnection), not the dispatcher's: whoever takes the
// connection out of the table owns it, and the notifier hands it to the relay pair or frees it
// with the connection. The dispatcher lets go of its own handle when the CONNECT request ends.
//
// A data channel that is taken and not paired is closed and freed. When the node's reply came
// over a channel verified by the node's certificate, only a data channel carrying the same
// verified ID is paired. A pairing that fails while the data channel is still free gives it to
// another CONNECT that waits for the same node, found in the live store-and-forward client of
// "nuv.rcp" (the same buffer directory as the program's client); no second store is opened on it.
#pragma once
#include <functional>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvSnf/INotify.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {
class HttpClientConnection;
class HttpServerConnection;
}  // namespace KaNuvHttp

namespace KaNuvRc {

class ReverseChannelNotifier final : public KaNuvSnf::INotify {
public:
    // How long a node's 200 may come before the data channel it names has turned here (the node
    // answers once it has sent the turn-around; the proxy pools the channel once it has read it).
    static constexpr int DataChannelWaitMs = 5000;

    // Three empty handles: Set must come before the first notification.
    ReverseChannelNotifier();
    // Lets go of the server, then the client, then the dispatcher.
    ~ReverseChannelNotifier();
    ReverseChannelNotifier(const ReverseChannelNotifier&) = delete;
    ReverseChannelNotifier& operator=(const ReverseChannelNotifier&) = delete;

    // The proxy's dispatcher (whose relay sets take the pairs), its server (whose table holds the
    // waiting CONNECT connections) and its client engine (whose reverse-connection pool holds the
    // nodes' channels). Handles are shared, not copied.
    void Set(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
             const KaNuvHttp::HttpClient& client);

    // The node's reply to the data-channel request for `target` (empty when none came): pairs the
    // waiting CONNECT with the data channel the reply names and answers it 200, or answers 503.
    void RequestProcessingFinished(unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                                   const KaPaxNet::URI_t& target) override;
    // Nothing to do.
    void RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) override;
    // The data-channel request for `target` timed out: its waiting CONNECT gets 503 with
    // "Connection: close" and is closed.
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status, KaNuvSnf::SnfBufferedRequest& request,
                         const KaPaxNet::URI_t& target) override;
    // Nothing to do.
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status,
                         KaNuvSnf::SnfBufferedRequest& request) override;

    // Files the connection of a CONNECT `request` under `key` in the server's table of queued
    // connections: out of the dispatcher's socket sets, the connection and the request in RC mode (no
    // automatic answer), the request kept as the connection's current one, its URI as the connect
    // URI, and an owning handle of its own. Call it from the Process of the request. A connection
    // filed under the same key before is replaced (keys must be fresh).
    static void QueueConnect(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                             KaNuvHttp::HttpInputRequest& request, const KaPaxArray::CharArray_t& key);

    // Splits a target at the last "/" of its whole text: the base is the text before it, the key
    // (UTF-8) the text after it. A text without "/" gives an empty base and the whole text as key.
    static void SplitTargetUri(const KaPaxNet::URI_t& target, KaPaxNet::URI_t& base, KaPaxArray::CharArray_t& key);
    // Whether `text` matches `pattern` (case-sensitive); a pattern that does not compile matches nothing.
    static bool MatchesPattern(const KaPaxStr::String_t& pattern, const KaPaxStr::String_t& text);

    // `read` is called with the target once the node's reply to a data-channel request has been
    // read and closed, before the wait for the data channel: the administration channel it came over
    // is free for the node's next request from then on. An exception it throws is swallowed. Set it
    // before the first notification.
    void SetReplyRead(std::function<void(const KaPaxNet::URI_t& target)> read) { replyRead_ = std::move(read); }

    // For tests: called right before each pairing; an exception it throws fails that pairing as a
    // failed AddPair would, with both connections still in the notifier's hands.
    void SetPairFault(std::function<void()> fault) { pairFault_ = std::move(fault); }

private:
    enum class PairResult {
        // The dispatcher relays the two now.
        Paired,
        // Failed with both connections still here: the data channel can serve another CONNECT.
        Failed,
        // Failed, and the dispatcher freed the data channel.
        Gone,
        // The dispatcher relays nothing for the server: both connections are still here.
        Refused,
    };

    // The data channel with `key` from the reverse-connection pool; with `wait`, until it enters
    // the pool or DataChannelWaitMs passed.
    KaNuvHttp::HttpClientConnection* TakeDataChannel(const KaPaxNet::URI_t& base, const KaPaxArray::CharArray_t& key,
                                                     bool wait);
    PairResult Pair(KaNuvHttp::HttpServerConnection& waiting, KaNuvHttp::HttpClientConnection* channel);
    // Another CONNECT that waits for the node at `base`: its buffered request is cancelled, and
    // `key`, `current` and `waiting` become its own. False when none could be taken.
    bool FindWaitingForNode(const KaPaxNet::URI_t& base, KaPaxArray::CharArray_t& key, KaPaxNet::URI_t& current,
                            KaNuvHttp::HttpServerConnection& waiting);

    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpClient client_;
    KaNuvHttp::HttpServer server_;
    std::function<void()> pairFault_;
    std::function<void(const KaPaxNet::URI_t&)> replyRead_;
};

}  // namespace KaNuvRc
