/*
 * Pools reverse client connections in lists keyed by host, connection key, port and TLS, and
 * records a base URI per coreId for lists with key "1". Under one mutex it also counts each peer's
 * lists by weight, plus places reserved for channels still handshaking, so that admission can cap
 * a peer. Each idle pooled socket is added to a socket set. A lazily started watch thread waits on
 * that set and calls Process, which removes and destroys channels the peer has closed. Taking a
 * channel from the pool unwatches it first, and the destructor stops the watch thread before it
 * clears the maps.
 */
#include "KaNuvHttp/client/HttpReverseConnectionPool.h"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvCore/Utils.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Runnable_i.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

namespace {

// Case-insensitive, so hosts and keys that differ only in case compare equal.
int CompareText(const KaPaxArray::CharArray_t& a, const KaPaxArray::CharArray_t& b) {
    return strcasecmp(a.c_str(), b.c_str());
}

// True only when every bit of mask is enabled in the client tracer.
bool IsTraced(unsigned mask) {
    return (KaNuvCore::Tracer::GetHttpClientTracer().enabled.load(std::memory_order_relaxed) & mask) == mask;
}

KaPaxNet::URI_t BaseUri(const RevMapKey& key) {
    std::string text = key.ssl ? "https://" : "http://";
    text.append(key.host.c_str());
    text.push_back(':');
    text.append(std::to_string(key.port));
    text.push_back('/');
    return KaPaxNet::URI_t(text.c_str());
}

// A watch thread whose set's Wait failed waits this long before it waits again, in milliseconds.
constexpr int WatchRetryMs = 100;

}  // namespace

// Set by the watch thread when it ends; the pool waits for it before it goes.
struct HttpReverseConnectionPool::WatchEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // The kernel ID of the watch thread once it runs.
    std::atomic<unsigned long> thread{0};
};

// Serves the pool's socket set until the set is closed; deletes itself at its end.
class HttpReverseConnectionPool::WatchThread : public KaPaxThread::Runnable_i {
public:
    WatchThread(const KaPaxNet::SocketSet_t& set, std::shared_ptr<WatchEnd> end) : set_(set), end_(std::move(end)) {}
    // Wait returning false ends the thread. A throwing Wait ends it only when the set is closed;
    // otherwise it sleeps WatchRetryMs and waits again.
    void Run(const KaPaxThread::Thread_t& thread) override {
        end_->thread.store(thread.GetID());
        for (;;) {
            try {
                if (!set_.Wait()) return;
            } catch (const std::exception& e) {
                NUV_TRACE(GetRcTracer, 9, "HttpReverseConnectionPool: the watch failed: " << e.what());
                if (set_.IsClosed()) return;
                KaPaxThread::Thread_t::Sleep(WatchRetryMs);
            }
        }
    }
    void Done(bool) override {
        // Copied before delete this, which destroys end_. The flag is set and waiters are woken
        // only after the object is gone, so StopWatch returns only once nothing of the thread's
        // object remains.
        const std::shared_ptr<WatchEnd> end = end_;
        delete this;
        {
            std::lock_guard<std::mutex> lock(end->mutex);
            end->done = true;
        }
        end->ended.notify_all();
    }

private:
    KaPaxNet::SocketSet_t set_;
    std::shared_ptr<WatchEnd> end_;
};

// Either the same coreId or similar hosts is enough. After that, connKey, port and TLS must all
// match. Both texts compare without regard to case.
bool RevMapKey::IsSimilar(const RevMapKey& pooled) const {
    NUV_TRACE(GetRcTracer, 17, "RevMapKey::IsSimilar() Comparing " << host << " with " << pooled.host);
    const bool similar = KaNuvCore::Utils::IsSimilarHost(KaPaxStr::String_t(host), KaPaxStr::String_t(pooled.host));
    if (CompareText(coreId, pooled.coreId) != 0 && !similar) return false;
    if (CompareText(connKey, pooled.connKey) != 0 || port != pooled.port || ssl != pooled.ssl) return false;
    NUV_TRACE(GetRcTracer, 17, "RevMapKey::IsSimilar() Comparison passed.");
    return true;
}

// Sorts by host, then connKey, then port, with plain before TLS. coreId and appName are not part
// of this order.
bool HttpReverseConnectionPool::HostOrder::operator()(const RevMapKey& a, const RevMapKey& b) const {
    if (IsTraced(17)) {
        for (const RevMapKey* k : {&a, &b})
            NUV_TRACE(GetHttpClientTracer, 17,
                      "HttpReverseConnectionPool:: HostName compare" << k->host << k->connKey << k->port << k->ssl);
    }
    int c = CompareText(a.host, b.host);
    if (c != 0) return c < 0;
    c = CompareText(a.connKey, b.connKey);
    if (c != 0) return c < 0;
    if (a.port != b.port) return a.port < b.port;
    return !a.ssl && b.ssl;
}

// Only coreId and port take part, so a probe that carries nothing else can find a key.
bool HttpReverseConnectionPool::CoreIdOrder::operator()(const RevMapKey& a, const RevMapKey& b) const {
    if (IsTraced(17)) {
        for (const RevMapKey* k : {&a, &b})
            NUV_TRACE(GetHttpClientTracer, 17, "HttpReverseConnectionPool:: CoreId compare" << k->coreId << k->port);
    }
    const int c = CompareText(a.coreId, b.coreId);
    if (c != 0) return c < 0;
    return a.port < b.port;
}

HttpReverseConnectionPool::HttpReverseConnectionPool() : set_(KaPaxNet::SocketSet_t::MaxSockets) {}

HttpReverseConnectionPool::~HttpReverseConnectionPool() {
    // No call of the watch thread runs into what goes next.
    StopWatch();
    try {
        NUV_METHOD_TRACE(GetRcProcTracer, "HttpReverseConnectionPool destructor");
        NUV_TRACE(GetRcTracer, 17,
                  "HttpReverseConnectionPool: " << static_cast<int>(lists_.size()) << " undeleted connection objects!");
    } catch (...) {
    }
    // Each list deletes its connections.
    watched_.clear();
    bySocket_.clear();
    lists_.clear();
    uris_.clear();
}

RevMapKey HttpReverseConnectionPool::GetRevMapKey(const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey) {
    NUV_TRACE(GetRcTracer, 17, "HttpReverseConnectionPool::GetRevMapKey() for uri:" << uri);
    RevMapKey key;
    key.host = uri.GetHost().ToCharArray();
    // With no port in the URI, the broker port for the host is used. coreId and appName stay empty
    // in this key.
    key.port = uri.GetPort().IsEmpty() ? KaNuvCb::CBPortNumber(key.host.c_str()) : std::atoi(uri.GetPort().c_str());
    key.ssl = strcasecmp(uri.GetScheme().c_str(), "https") == 0;
    key.connKey = connKey;
    NUV_TRACE(GetRcTracer, 17,
              "HttpReverseConnectionPool::GetRevMapKey() Key generated:" << key.host << ":" << key.port << ":"
                                                                         << key.connKey);
    return key;
}

RevMapKey HttpReverseConnectionPool::KeyOf(const HttpClientConnection& connection, bool withAppName) {
    RevMapKey key;
    key.host = KaPaxArray::CharArray_t(connection.GetHost());
    key.port = connection.GetPort();
    key.ssl = connection.IsSsl();
    key.connKey = connection.GetConnKey();
    // On an SSL channel this is the ID of the peer's certificate, which a header cannot
    // change; a plain channel has only the ID its peer claims.
    key.coreId = KaPaxArray::CharArray_t(connection.GetOriginatorID());
    // Lookups pass false; the app name is only needed for the status dump.
    if (withAppName) key.appName = connection.GetServerAppName();
    return key;
}

std::string HttpReverseConnectionPool::PeerName(bool authenticated, const char* id, const KaPaxNet::Socket_t& socket) {
    // An authenticated peer with an ID counts under "ID <id>". Any other peer counts under
    // "address <ip>". A socket with no readable address gives plain "address ", and all such
    // sockets share one count.
    if (authenticated && id && *id) return std::string("ID ") + id;
    std::string address;
    try {
        if (!socket.IsNull()) address = socket.GetInetAddress().GetHostAddress().Std();
    } catch (const KaPaxMsg::Exception_t&) {
        // A socket without a peer address counts with the others that have none.
    }
    return "address " + address;
}

// Subtracts the list's old weight from its old peer, then adds the new weight. An empty peer keeps
// the peer already recorded. The weight is the connection count, but at least 1, so a list with 4
// channels weighs 4 and an empty one weighs 1.
void HttpReverseConnectionPool::Recount(const HttpClientConnectionList* list, const std::string& peer) {
    Counted& counted = counted_[list];
    if (counted.weight > 0) {
        auto old = perPeer_.find(counted.peer);
        if (old != perPeer_.end() && (old->second -= counted.weight) <= 0) perPeer_.erase(old);
    }
    if (!peer.empty()) counted.peer = peer;
    counted.weight = std::max(1, list->GetCount());
    perPeer_[counted.peer] += counted.weight;
}

void HttpReverseConnectionPool::DropList(Lists::iterator it) {
    const KaPaxNet::URI_t listUri = it->second->GetURI();
    auto entry = uris_.find(it->first);
    // The URI entry is erased only when it is this list's own. Another list filed under an equal
    // coreId key keeps its entry.
    if (entry != uris_.end() && entry->second == listUri) uris_.erase(entry);
    const auto counted = counted_.find(it->second.get());
    if (counted != counted_.end()) {
        auto peer = perPeer_.find(counted->second.peer);
        if (peer != perPeer_.end() && (peer->second -= counted->second.weight) <= 0) perPeer_.erase(peer);
        counted_.erase(counted);
    }
    // The watch ends for every connection before the list goes. Otherwise bySocket_ would keep
    // pointers to connections the list deletes.
    for (HttpClientConnection* c = it->second->GetFirst(); c; c = c->next) Unwatch(c);
    lists_.erase(it);
}

bool HttpReverseConnectionPool::AdmitsChannel(const std::string& peer, const RevMapKey& key, int maxPerPeer) const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return AdmitsLocked(peer, key, maxPerPeer);
}

// Holds a place for a channel still handshaking. It is given back by ReleaseChannel, or by
// AddConnectionToList when the channel is filed with reservedFor.
bool HttpReverseConnectionPool::ReserveChannel(const std::string& peer, const RevMapKey& key, int maxPerPeer) {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (!AdmitsLocked(peer, key, maxPerPeer)) return false;
    ++reserved_[peer];
    return true;
}

void HttpReverseConnectionPool::ReleaseChannel(const std::string& peer) {
    KaPaxThread::MutexLock_t guard(mutex_);
    ReleaseLocked(peer);
}

void HttpReverseConnectionPool::ReleaseLocked(const std::string& peer) {
    const auto held = reserved_.find(peer);
    // At zero the entry is erased, so GetReservedCount and AdmitsLocked read a missing peer as 0.
    if (held != reserved_.end() && --held->second <= 0) reserved_.erase(held);
}

int HttpReverseConnectionPool::GetReservedCount(const std::string& peer) const {
    KaPaxThread::MutexLock_t guard(mutex_);
    const auto held = reserved_.find(peer);
    return held == reserved_.end() ? 0 : held->second;
}

bool HttpReverseConnectionPool::AdmitsLocked(const std::string& peer, const RevMapKey& key, int maxPerPeer) const {
    // A cap of zero or less admits every peer.
    if (maxPerPeer <= 0) return true;
    // A place held for a channel still handshaking counts as taken: each held place may end up
    // as one more key or channel of the peer.
    const auto held = perPeer_.find(peer);
    const auto waiting = reserved_.find(peer);
    const int count = (held == perPeer_.end() ? 0 : held->second) + (waiting == reserved_.end() ? 0 : waiting->second);
    if (key.connKey == "1") {
        const auto it = lists_.find(key);
        if (it != lists_.end()) {
            const auto counted = counted_.find(it->second.get());
            // The peer's own administration key: the new channel takes the old one's place.
            if (counted != counted_.end() && counted->second.peer == peer) return count <= maxPerPeer;
        }
    }
    // Example: with a cap of 3, weight 2 and one reserved place, count is 3 and a new key is
    // refused. If the peer already holds key "1", that channel replaces the old one and 3 <= 3
    // admits it.
    return count < maxPerPeer;
}

int HttpReverseConnectionPool::GetPeerCount(const std::string& peer) const {
    KaPaxThread::MutexLock_t guard(mutex_);
    const auto held = perPeer_.find(peer);
    return held == perPeer_.end() ? 0 : held->second;
}

int HttpReverseConnectionPool::GetWatchedCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(watched_.size());
}

// Runs with the mutex held by its callers. A connection without a socket, or one already watched,
// is left as it is.
void HttpReverseConnectionPool::Watch(HttpClientConnection* connection, const std::string& peer) {
    const KaPaxNet::Socket_t& socket = connection->GetSocketHeld();
    if (socket.IsNull() || watched_.contains(connection)) return;
    try {
        // The first watched channel starts the thread. If Start throws, the runnable is deleted
        // here and watchEnd_ stays empty, so the next call tries again.
        if (!watchEnd_) {
            auto end = std::make_shared<WatchEnd>();
            auto* thread = new WatchThread(set_, end);
            try {
                KaPaxThread::Thread_t(thread, WatchThreadName).Start();
            } catch (...) {
                delete thread;
                throw;
            }
            watchEnd_ = std::move(end);
        }
        // A node that vanished without a word is found by the keep-alive probes.
        socket.SetKeepAlive(true);
        // The pool is the set's handler, so a socket that signals reaches Process on the watch
        // thread.
        set_.Add(socket, this);
        watched_[connection] = Watched{socket, peer};
        bySocket_[socket.GetImpl()] = connection;
    } catch (const std::exception& e) {
        NUV_TRACE(GetRcTracer, 9, "HttpReverseConnectionPool: the channel is not watched: " << e.what());
    }
}

void HttpReverseConnectionPool::Unwatch(HttpClientConnection* connection) {
    const auto it = watched_.find(connection);
    if (it == watched_.end()) return;
    // The lookup entry goes first, so a signal already queued for this socket finds nothing in
    // Process. The watched_ entry is erased even if Remove throws.
    bySocket_.erase(it->second.socket.GetImpl());
    try {
        set_.Remove(it->second.socket);
    } catch (const std::exception& e) {
        NUV_TRACE(GetRcTracer, 9, "HttpReverseConnectionPool: the watch of a channel did not end: " << e.what());
    }
    watched_.erase(it);
}

void HttpReverseConnectionPool::Process(KaPaxIo::Connection_t& socket) {
    HttpClientConnection* ended = nullptr;
    try {
        KaPaxThread::MutexLock_t guard(mutex_);
        const auto found = bySocket_.find(socket.GetImpl());
        // Taken out of the pool meanwhile: its new holder reads it.
        if (found == bySocket_.end()) return;
        HttpClientConnection* connection = found->second;
        // A request that still runs on it reads what came; an idle one is checked without
        // waiting (a TLS record that carries no data leaves it open).
        if (connection->GetLastUseTime() == 0 || connection->IsOpen()) return;
        Unwatch(connection);
        // Looked up without the app name, the same way the list was filed.
        auto it = lists_.find(KeyOf(*connection, false));
        if (it != lists_.end() && it->second->RemoveConnectionFromList(connection)) {
            if (it->second->GetCount() == 0)
                DropList(it);
            else
                Recount(it->second.get(), std::string());
        }
        ended = connection;
    } catch (const std::exception& e) {
        NUV_TRACE(GetRcTracer, 9, "HttpReverseConnectionPool: a watched channel was not checked: " << e.what());
        return;
    }
    NUV_TRACE(GetRcTracer, 9,
              "HttpReverseConnectionPool: the peer ended the pooled channel "
                  << ended->GetHost() << ":" << ended->GetPort() << ", key " << ended->GetConnKey());
    // Shutdown and Destroy run after the mutex is released. Destroy may end the engine, which
    // leads back into StopWatch on this thread.
    try {
        ended->Shutdown();
    } catch (...) {
        // It goes all the same.
    }
    HttpClientImpl::Destroy(ended);
}

void HttpReverseConnectionPool::StopWatch() {
    std::shared_ptr<WatchEnd> end;
    {
        KaPaxThread::MutexLock_t guard(mutex_);
        end = watchEnd_;
    }
    // Closing the set makes the thread's Wait fail or return false, which ends its loop.
    set_.Close();
    // Ended from the watch thread itself (a channel it freed held the last reference to the
    // engine): it returns from its Process and ends, touching the pool no more.
    if (!end || end->thread.load() == KaPaxThread::Thread_t::CurrentID()) return;
    std::unique_lock<std::mutex> lock(end->mutex);
    end->ended.wait(lock, [&] { return end->done; });
}

bool HttpReverseConnectionPool::AddConnectionToList(HttpClientConnection* connection, HttpClientConnection** replaced,
                                                    int maxPerPeer, const std::string* reservedFor) {
    HttpClientConnection* old = nullptr;
    {
        NUV_METHOD_TRACE(GetRcProcTracer, "HttpReverseConnectionPool::AddConnectionToList()");
        KaPaxThread::MutexLock_t guard(mutex_);
        try {
            RevMapKey key = KeyOf(*connection, true);
            const std::string peer =
                PeerName(connection->Authenticated(), connection->GetOriginatorID(), connection->GetSocketHeld());
            // A channel whose place was held is filed in it: it was told yes already.
            if (!reservedFor && !watched_.contains(connection) && !AdmitsLocked(peer, key, maxPerPeer)) {
                NUV_TRACE(GetRcTracer, 9,
                          "HttpReverseConnectionPool: not filed, " << peer.c_str() << " holds " << maxPerPeer
                                                                   << " keys and channels: " << key.host << ":"
                                                                   << key.port << ", connKey: " << key.connKey);
                return false;
            }
            NUV_TRACE(GetRcTracer, 17,
                      "HttpReverseConnectionPool: adding connection to pool: "
                          << static_cast<int>(lists_.size()) << key.host << ":" << key.port << ", ssl: " << key.ssl
                          << ", connKey: " << key.connKey);
            auto it = lists_.find(key);
            if (it == lists_.end()) {
                NUV_TRACE(GetRcTracer, 17, "HttpReverseConnectionPool: creating new key");
                auto list = std::make_unique<HttpClientConnectionList>(BaseUri(key));
                it = lists_.emplace(key, std::move(list)).first;
                // Lists with key "1" also record their base URI under the key, read by coreId in
                // InPool. The first such list keeps the entry.
                if (key.connKey == "1") {
                    NUV_TRACE(GetRcTracer, 17, "HttpReverseConnectionPool: uripool: ");
                    if (uris_.find(key) == uris_.end()) {
                        NUV_TRACE(GetRcTracer, 17, "HttpReverseConnectionPool: adding uri to pool: " << key.coreId);
                        uris_.emplace(key, it->second->GetURI());
                    }
                }
            }
            HttpClientConnection* replacedChain = nullptr;
            it->second->AddConnectionToList(connection, replacedChain);
            // Channels pushed out of the list by the new one are unwatched at once, while the
            // mutex is still held.
            for (HttpClientConnection* c = replacedChain; c; c = c->next) Unwatch(c);
            Recount(it->second.get(), peer);
            if (reservedFor) ReleaseLocked(*reservedFor);
            Watch(connection, peer);
            // Idle ones are deleted once the locks are released. One with requests pending
            // is marked here, where it cannot be deleted under us (its own way out passes
            // through the pool), and goes with its last request.
            while (replacedChain) {
                HttpClientConnection* c = replacedChain;
                replacedChain = c->next;
                c->next = nullptr;
                // Idle ones, with a nonzero last-use time, are chained in old for deletion after
                // the mutex is released. Busy ones are marked closing and left in place.
                if (c->GetLastUseTime() != 0) {
                    c->next = old;
                    old = c;
                } else {
                    c->MarkClosing();
                }
            }
        } catch (const std::bad_alloc&) {
            // An allocation failure while filing turns into the client's runtime exception.
            NUV_THROW(KaPaxMsg::RuntimeException_t, HttpClient,
                      KaNuvCore::Messages::Error(KaNuvCore::Messages::MemoryAllocation)
                          << "HttpReverseConnectionPool::AddConnectionToList");
        }
    }
    // A caller that passes replaced gets the chain to delete itself. Otherwise it is deleted here,
    // outside the mutex.
    if (replaced)
        *replaced = old;
    else
        DisposeReplaced(old);
    return true;
}

HttpClientConnection* HttpReverseConnectionPool::GetClientConnectionObject(const KaPaxNet::URI_t& uri,
                                                                           const KaPaxArray::CharArray_t& connKey) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpReverseConnectionPool::GetClientConnectionObject()");
    KaPaxThread::MutexLock_t guard(mutex_);
    const RevMapKey key = GetRevMapKey(uri, connKey);
    NUV_TRACE(GetRcTracer, 17,
              "HttpReverseConnectionPool:GetClientConnectionObject() "
                  << static_cast<int>(lists_.size()) << " active connection objects" << key.host << key.port
                  << key.connKey << key.ssl);
    if (IsTraced(9)) {
        int connections = 0;
        for (const auto& entry : lists_) {
            for (HttpClientConnection* c = entry.second->GetFirst(); c; c = c->next, ++connections)
                NUV_TRACE(GetRcTracer, 9, "HttpReverseConnectionPool: " << c->GetConnKey());
        }
        NUV_TRACE(GetRcTracer, 9,
                  "HttpReverseConnectionPool: " << connections << " connections to " << static_cast<int>(lists_.size())
                                                << " hosts in the pool. Looking for: " << key.host << ":" << key.port
                                                << ", ssl: " << key.ssl << ", connKey: " << key.connKey
                                                << ", coreId: " << key.coreId);
    }
    auto it = lists_.find(key);
    // A missing key gives null. An existing list with no channel to hand out is dropped, then null
    // is returned.
    if (it == lists_.end()) return nullptr;
    HttpClientConnection* taken = it->second->GetClientConnectionObject();
    if (!taken) {
        NUV_TRACE(GetRcTracer, 17, "HttpReverseConnectionPool: connection List with no conection, deleting List");
        DropList(it);
        return nullptr;
    }
    // Its taker reads it from now on.
    Unwatch(taken);
    // An empty list with key "1" stays, together with its uris_ entry, so InPool by coreId still
    // finds the peer. Any other empty list is dropped.
    if (it->second->GetCount() == 0 && !(connKey == "1")) {
        NUV_TRACE(GetRcTracer, 17, "HttpClient:HttpReverseConnectionPool() deleting key");
        DropList(it);
    } else {
        Recount(it->second.get(), std::string());
    }
    return taken;
}

bool HttpReverseConnectionPool::RemoveConnectionFromList(HttpClientConnection* connection) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpReverseConnectionPool::RemoveConnectionFromList()");
    KaPaxThread::MutexLock_t guard(mutex_);
    Lists::iterator it;
    try {
        it = lists_.find(KeyOf(*connection, false));
    } catch (const std::bad_alloc&) {
        NUV_THROW(KaPaxMsg::RuntimeException_t, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::MemoryAllocation)
                      << "HttpReverseConnectionPool::RemoveConnectionFromList");
    }
    if (it == lists_.end()) {
        NUV_TRACE(GetRcTracer, 9, "HttpReverseConnectionPool: Remove from pool failed: Connection not in the pool");
        return false;
    }
    // Returns true whenever the key's list exists, even if this connection was not in it. The list
    // is still recounted or dropped.
    if (it->second->RemoveConnectionFromList(connection)) Unwatch(connection);
    if (it->second->GetCount() == 0) {
        NUV_TRACE(GetRcTracer, 17, "HttpClient:HttpReverseConnectionPool() deleting key");
        DropList(it);
    } else {
        Recount(it->second.get(), std::string());
    }
    return true;
}

bool HttpReverseConnectionPool::InPool(KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey) {
    KaPaxThread::MutexLock_t guard(mutex_);
    const RevMapKey key = GetRevMapKey(uri, connKey);
    NUV_TRACE(GetRcTracer, 17,
              "HttpClient:HttpReverseConnectionPool connections to "
                  << static_cast<int>(lists_.size()) << " hosts in the pool. Looking for: " << key.host << ":"
                  << key.port << ", ssl: " << key.ssl << ", connKey: " << key.connKey << ", coreId: " << key.coreId);
    auto it = lists_.find(key);
    if (it == lists_.end()) return false;
    // The caller's URI is replaced with the list's base URI.
    uri = it->second->GetURI();
    return true;
}

bool HttpReverseConnectionPool::InPool(KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId) {
    KaPaxThread::MutexLock_t guard(mutex_);
    RevMapKey probe;
    probe.coreId = coreId.ToCharArray();
    // The probe has no host: a URI without a port stands for the broker port of the empty host.
    probe.port = uri.GetPort().IsEmpty() ? KaNuvCb::CBPortNumber("") : std::atoi(uri.GetPort().c_str());
    NUV_TRACE(GetRcTracer, 17,
              "HttpClient:HttpReverseConnectionPool connections to "
                  << static_cast<int>(uris_.size()) << " hosts in the pool. Looking for: " << probe.port
                  << ", coreId: " << probe.coreId);
    auto it = uris_.find(probe);
    if (it == uris_.end()) return false;
    uri = it->second;
    return true;
}

bool HttpReverseConnectionPool::IsSimilarConnectionPresent(const KaPaxNet::URI_t& uri,
                                                           const KaPaxArray::CharArray_t& connKey,
                                                           KaPaxNet::URI_t& target) {
    KaPaxThread::MutexLock_t guard(mutex_);
    const RevMapKey probe = GetRevMapKey(uri, connKey);
    // A linear scan in map order; the first similar key wins.
    for (const auto& entry : lists_) {
        NUV_TRACE(GetRcTracer, 17,
                  "HttpReverseConnectionPool::IsSimilarConnectionPresent() Comparing " << entry.first.host << " with "
                                                                                       << probe.host);
        if (probe.IsSimilar(entry.first)) {
            target = entry.second->GetURI();
            return true;
        }
    }
    return false;
}

void HttpReverseConnectionPool::DumpConnections(KaPaxIo::OutputStream_t out, bool) {
    try {
        KaPaxThread::MutexLock_t guard(mutex_);
        NUV_TRACE(GetRcTracer, 17,
                  "HttpReverseConnectionPool:DumpConnections " << static_cast<int>(lists_.size())
                                                               << " active connection objects.");
        std::string text;
        for (const auto& entry : lists_) {
            const RevMapKey& key = entry.first;
            // Only lists with key "1" are shown, one line each: "  host:port  coreId  appName".
            if (!(key.connKey == "1")) continue;
            text.append("  ").append(key.host.c_str()).append(":").append(std::to_string(key.port));
            text.append("  ").append(key.coreId.c_str()).append("  ").append(key.appName.c_str()).append("\n");
        }
        out.Write(text.data(), static_cast<int>(text.size()));
    } catch (...) {
        // A status page that cannot be written is not the pool's failure.
    }
}

void HttpReverseConnectionPool::DisposeReplaced(HttpClientConnection* chain) {
    while (chain) {
        HttpClientConnection* next = chain->next;
        // Unlinked before Destroy, so the chain is not followed through a deleted connection.
        chain->next = nullptr;
        HttpClientImpl::Destroy(chain);
        chain = next;
    }
}

int HttpReverseConnectionPool::GetKeyCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(lists_.size());
}

int HttpReverseConnectionPool::GetUriCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(uris_.size());
}

}  // namespace KaNuvHttp
