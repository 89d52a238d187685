// The sessions one client context keeps for resuming, per peer: a client that connects
// to the same peer again resumes instead of running a full handshake (no certificate
// exchange or check, one signature less on each side).
//
// Safety: the cache belongs to one client context, so only connections with the same
// own certificate, trust and level offer its sessions; a session is filed under the
// exact peer name the connection was made with ("host:port" as given) and offered only
// to a connection made with that name; a session is kept only from a connection whose
// peer verification succeeded. A resumed session carries the peer's certificate and
// its verification result, so the peer ID is that of the full handshake.
// TLS 1.3 sessions are single-use: Take hands them out once. A TLS 1.2 session stays
// (it may be resumed many times) until the server refuses it.
// Thread safe: connections are set up and read from many threads at once.
#pragma once
#include <openssl/ssl.h>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace KaSecSsl {

class SslSessionCache {
public:
    // Sessions kept for one peer: enough for as many connections opened at once to it
    // (each takes its own TLS 1.3 session); past it the oldest of that peer goes.
    static constexpr size_t MaxSessionsPerPeer = 64;
    // Peers with sessions kept; past it the peer that stored last longest ago goes.
    static constexpr size_t MaxPeers = 256;
    // Sessions kept in all, over every peer; past it the oldest peer's oldest go.
    static constexpr size_t MaxSessions = 1024;
    // A session is offered at most this long after it was received, whatever lifetime
    // the server gave it (this library's servers keep theirs as long).
    static constexpr long MaxSessionAgeSeconds = 300;

    struct SessionFree {
        void operator()(SSL_SESSION* p) const noexcept { SSL_SESSION_free(p); }
    };
    using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

    // What one client connection tells the new-session callback: its cache and its peer.
    // Lives at least as long as the connection's SSL object.
    struct Binding {
        SslSessionCache* cache = nullptr;
        std::string peer;
        SSL_SESSION* offered = nullptr;  // identity only; the SSL object holds it
    };

    SslSessionCache() = default;
    SslSessionCache(const SslSessionCache&) = delete;
    SslSessionCache& operator=(const SslSessionCache&) = delete;

    // Makes a client context hand its new sessions to the cache of the connection
    // (OpenSSL's own store stays off). Called once, when the context is built.
    static void Enable(SSL_CTX* ctx);

    // Before the handshake: binds `ssl` to this cache under `binding.peer` and offers a
    // kept session for that peer, if any. An empty peer name keeps and offers nothing.
    void Attach(SSL* ssl, Binding& binding);
    // After the handshake: a session the server did not resume is not offered again.
    void Settle(SSL* ssl, Binding& binding);

    // Files a session under `peer` (the bounds above apply).
    void Store(const std::string& peer, SessionPtr session);
    // The newest session of `peer` that may still resume (a TLS 1.3 one is taken out,
    // a TLS 1.2 one stays); null when none. Expired ones are dropped on the way.
    SessionPtr Take(const std::string& peer);
    // Forgets `session` of `peer`, if still kept.
    void Forget(const std::string& peer, const SSL_SESSION* session);
    void Clear();

    size_t Size() const;
    size_t Count(const std::string& peer) const;
    size_t PeerCount() const;

private:
    struct Peer {
        std::string name;
        std::deque<SessionPtr> sessions;  // oldest first
    };
    using PeerList = std::list<Peer>;

    static int OnNewSession(SSL* ssl, SSL_SESSION* session);
    static int BindingIndex();
    static bool Expired(const SSL_SESSION* session, long now);
    void DropOldestLocked();
    // Takes `peer` and what it still holds out of the list, the index and the count.
    void ErasePeerLocked(PeerList::iterator peer);

    mutable std::mutex mutex_;
    // Guarded by mutex_: peers, the one that stored last first.
    PeerList peers_;
    std::unordered_map<std::string, PeerList::iterator> index_;
    size_t total_ = 0;
};

}  // namespace KaSecSsl
