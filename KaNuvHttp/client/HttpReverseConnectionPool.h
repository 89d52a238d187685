// The reverse-channel connections of one client engine: every connection whose key is not
// "0" (the engine's own pool), filed by peer host, port, SSL flag and connection key. A
// second table maps a peer's core ID and port to the base URI of its administration channel
// (key "1"), so that a request addressed by core ID finds the channel.
#pragma once
#include <map>
#include <memory>
#include "KaNuvHttp/client/HttpClientConnectionList.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStream_t.h"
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

class HttpReverseConnectionPool {
public:
    HttpReverseConnectionPool() = default;
    // Deletes every connection still pooled.
    ~HttpReverseConnectionPool();
    HttpReverseConnectionPool(const HttpReverseConnectionPool&) = delete;
    HttpReverseConnectionPool& operator=(const HttpReverseConnectionPool&) = delete;

    // Host, port (the host's broker port when the URI names none), SSL ("https") and the key.
    static RevMapKey GetRevMapKey(const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey);

    // Files the connection under its peer. A new administration connection takes the place
    // of the one before: one with requests pending is marked closing and goes with its last
    // request; idle ones are handed back through `replaced` (a chain through `next`) for
    // DisposeReplaced once the caller's own locks are released, or, without `replaced`,
    // deleted before the call returns.
    bool AddConnectionToList(HttpClientConnection* connection, HttpClientConnection** replaced = nullptr);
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

    static RevMapKey KeyOf(const HttpClientConnection& connection, bool withAppName);
    // Drops the list and the core-ID entry that points to it (another list's entry for the
    // same core ID and port stays).
    void DropList(Lists::iterator it);

    mutable KaPaxThread::Mutex_t mutex_;
    Lists lists_;
    std::map<RevMapKey, KaPaxNet::URI_t, CoreIdOrder> uris_;
};

}  // namespace KaNuvHttp
