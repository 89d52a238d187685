// The reverse-channel connections of one client engine: every connection whose key is not
// "0" (the engine's own pool), filed by peer host, port, SSL flag and connection key. A
// second table maps a peer's core ID and port to the base URI of its administration channel
// (key "1"), so that a request addressed by core ID finds the channel.
//
// A pooled channel is idle, and nobody reads it: the pool watches the sockets of its channels
// (one socket set served by one thread of the pool's own, started with the first channel), so
// that a channel whose peer ends it (its end of stream, an error, the loss that the keep-alive
// probes find) or sends bytes nobody asked for is closed and freed at once, not when a request
// next wants it. The channels of one peer (its certificate's ID, or its address when it showed
// no certificate) are bounded: ReserveChannel holds a place before a handshake answers, so that
// the channels handshaking at once never take more places than there are, and a channel past the
// bound is refused before it is told yes, never filed.
#pragma once
#include <map>
#include <memory>
#include <string>
#include "KaNuvHttp/client/HttpClientConnectionList.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/SocketHandler_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class HttpClientConnection;

// Where a reverse-channel connection leads. Keys built from a URI leave the core ID and the
// application name empty.
struct RevMapKey {
    KaPaxArray::CharArray_t host;
    int port = 0;
    bool ssl = false;
    KaPaxArray::CharArray_t connKey;
    KaPaxArray::CharArray_t coreId;
    KaPaxArray::CharArray_t appName;

    // The receiver is the key looked for, `pooled` a key of the pool: the hosts are similar
    // (a short name matches a qualified name whose first label it is) or, failing that, the
    // core IDs are equal; and connection key, port and SSL flag are equal.
    bool IsSimilar(const RevMapKey& pooled) const;
};

class HttpReverseConnectionPool : private KaPaxNet::SocketHandler_t {
public:
    // The name of the thread that watches the pooled channels.
    static constexpr const char* WatchThreadName = "RC Pool Watch";
    // A peer refused for its share of the pool is written to the log at most once in this time.
    static constexpr long long PeerFullLogIntervalMs = 1000;

    HttpReverseConnectionPool();
    // Stops the watch, then deletes every connection still pooled.
    ~HttpReverseConnectionPool() override;
    HttpReverseConnectionPool(const HttpReverseConnectionPool&) = delete;
    HttpReverseConnectionPool& operator=(const HttpReverseConnectionPool&) = delete;

    // Host, port (the host's broker port when the URI names none), SSL ("https") and the key.
    static RevMapKey GetRevMapKey(const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey);

    // Files the connection under its peer. A new administration connection takes the place
    // of the one before: one with requests pending is marked closing and goes with its last
    // request; idle ones are handed back through `replaced` (a chain through `next`) for
    // DisposeReplaced once the caller's own locks are released, or, without `replaced`,
    // deleted before the call returns. With `maxPerPeer` above 0, a connection that would give
    // its peer more than that many keys and channels is not filed (false), unless `reservedFor`
    // names the peer whose place ReserveChannel held for it: it is filed in that place, which is
    // then no longer held (a call that does not file it leaves the place held). The caller holds
    // the connection's mutex or has the connection to itself: its socket is read without it.
    bool AddConnectionToList(HttpClientConnection* connection, HttpClientConnection** replaced = nullptr,
                             int maxPerPeer = 0, const std::string* reservedFor = nullptr);
    // Whether a channel of `peer` (PeerName) under `key` would be filed with `maxPerPeer` (above 0)
    // keys and channels per peer: a new administration channel for a key the peer holds takes
    // the place of the old one and counts no more.
    bool AdmitsChannel(const std::string& peer, const RevMapKey& key, int maxPerPeer) const;
    // As AdmitsChannel, and when admitted the place is held for the channel (it counts against
    // the peer as a pooled one does) until AddConnectionToList files the channel with
    // `reservedFor`, or ReleaseChannel gives the place back.
    bool ReserveChannel(const std::string& peer, const RevMapKey& key, int maxPerPeer);
    void ReleaseChannel(const std::string& peer);
    // Whom a channel counts against: "ID " and its certificate's ID when `authenticated` and the
    // ID is not empty, else "address " and the socket's peer address.
    static std::string PeerName(bool authenticated, const char* id, const KaPaxNet::Socket_t& socket);
    // Keys and channels pooled for the peer: each key counts once while its list lives (an
    // administration key also while its channel is out carrying a request), and each further
    // channel of a data key once more. Places held by ReserveChannel are not among them.
    int GetPeerCount(const std::string& peer) const;
    // Places held for the peer's channels that are still handshaking.
    int GetReservedCount(const std::string& peer) const;
    // Channels whose sockets are watched now.
    int GetWatchedCount() const;
    // The newest pooled connection for the peer and key, which then belongs to the caller;
    // null when there is none. A data channel's key goes with its last connection; an
    // administration list stays, empty, until the next call for it finds it so.
    HttpClientConnection* GetClientConnectionObject(const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey);
    // Unlinks the connection (never deletes it); whether its peer and key were in the pool.
    bool RemoveConnectionFromList(HttpClientConnection* connection);
    // Whether the peer and key are pooled; `uri` becomes the peer's base URI.
    bool InPool(KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey);
    // Whether an administration channel to the peer with that core ID (any case) listens on
    // the URI's port; `uri` becomes its base URI.
    bool InPool(KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId);
    // Whether a pooled key is similar (RevMapKey::IsSimilar) to the URI's; `target` becomes
    // the base URI of the first one in host order.
    bool IsSimilarConnectionPresent(const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey,
                                    KaPaxNet::URI_t& target);
    // One line per administration channel: "  host:port  coreId  appName\n". `html` has no
    // effect. A failing stream ends the dump silently.
    void DumpConnections(KaPaxIo::OutputStream_t out, bool html);

    // Deletes the idle administration connections a new one replaced (a chain through
    // `next`). Waits for each connection's mutex: call it without pool locks held.
    static void DisposeReplaced(HttpClientConnection* chain);

    int GetKeyCount() const;
    int GetUriCount() const;

private:
    // Host (any case), connection key (any case), port, then plain before SSL.
    struct HostOrder {
        bool operator()(const RevMapKey& a, const RevMapKey& b) const;
    };
    // Core ID (any case), then port.
    struct CoreIdOrder {
        bool operator()(const RevMapKey& a, const RevMapKey& b) const;
    };
    using Lists = std::map<RevMapKey, std::unique_ptr<HttpClientConnectionList>, HostOrder>;

    // What one list counts against its peer: the peer of its newest channel, and its weight
    // (its channels, at least 1).
    struct Counted {
        std::string peer;
        int weight = 0;
    };
    // What the pool knows of a watched channel.
    struct Watched {
        KaPaxNet::Socket_t socket;
        std::string peer;
    };
    class WatchThread;
    struct WatchEnd;

    static RevMapKey KeyOf(const HttpClientConnection& connection, bool withAppName);
    // Drops the list and the core-ID entry that points to it (another list's entry for the
    // same core ID and port stays).
    void DropList(Lists::iterator it);
    // Counts the list again after a change, against `peer` (empty: the peer it counted against).
    void Recount(const HttpClientConnectionList* list, const std::string& peer);
    bool AdmitsLocked(const std::string& peer, const RevMapKey& key, int maxPerPeer) const;
    void ReleaseLocked(const std::string& peer);
    // Starts watching the connection's socket (and the thread, the first time); a channel that
    // cannot be watched stays pooled all the same, and is checked when it is taken.
    void Watch(HttpClientConnection* connection, const std::string& peer);
    void Unwatch(HttpClientConnection* connection);
    // The watch thread's call for a socket with input, an end or an error.
    void Process(KaPaxIo::Connection_t& socket) override;
    void StopWatch();

    mutable KaPaxThread::Mutex_t mutex_;
    Lists lists_;
    std::map<RevMapKey, KaPaxNet::URI_t, CoreIdOrder> uris_;
    std::map<const HttpClientConnectionList*, Counted> counted_;
    std::map<std::string, int> perPeer_;
    // Places held by ReserveChannel, per peer.
    std::map<std::string, int> reserved_;
    std::map<HttpClientConnection*, Watched> watched_;
    std::map<const void*, HttpClientConnection*> bySocket_;
    KaPaxNet::SocketSet_t set_;
    // The watch thread's end, shared with it; null while none runs.
    std::shared_ptr<WatchEnd> watchEnd_;
};

}  // namespace KaNuvHttp
