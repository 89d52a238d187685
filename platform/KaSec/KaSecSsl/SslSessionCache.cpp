#include "KaSecSsl/SslSessionCache.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <openssl/x509.h>

namespace KaSecSsl {

void SslSessionCache::Enable(SSL_CTX* ctx) {
    // OpenSSL's own client store would keep one session per context, for any peer:
    // sessions are filed here per peer instead.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &SslSessionCache::OnNewSession);
}

int SslSessionCache::BindingIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int SslSessionCache::OnNewSession(SSL* ssl, SSL_SESSION* session) {
    // Called for a TLS 1.2 session at the end of its handshake, for each TLS 1.3 ticket
    // when it is read after the handshake. Returning 1 keeps OpenSSL's reference.
    auto* binding = static_cast<Binding*>(SSL_get_ex_data(ssl, BindingIndex()));
    if (!binding || !binding->cache || binding->peer.empty()) return 0;
    // A session skips the certificate check when it resumes: keep only one whose peer
    // passed it (the chain and, where the context asks, the host name).
    if (SSL_get_verify_result(ssl) != X509_V_OK || !SSL_get0_peer_certificate(ssl)) return 0;
    if (!SSL_SESSION_is_resumable(session)) return 0;
    try {
        binding->cache->Store(binding->peer, SessionPtr(session));
    } catch (...) {
        // Out of memory: the session was freed with its holder and is simply not kept.
    }
    return 1;
}

bool SslSessionCache::Expired(const SSL_SESSION* session, long now) {
    if (!SSL_SESSION_is_resumable(session)) return true;
    const long age = now - SSL_SESSION_get_time(session);
    const long lifetime = std::min<long>(SSL_SESSION_get_timeout(session), MaxSessionAgeSeconds);
    // A clock set back makes the age negative: such a session's age is unknown.
    return age < 0 || age >= lifetime;
}

void SslSessionCache::Attach(SSL* ssl, Binding& binding) {
    binding.cache = this;
    binding.offered = nullptr;
    if (binding.peer.empty()) return;
    // Without the binding the callback keeps nothing from this connection.
    if (SSL_set_ex_data(ssl, BindingIndex(), &binding) != 1) return;
    SessionPtr session = Take(binding.peer);
    // SSL_set_session takes a reference of its own; a server that no longer knows the
    // session makes a full handshake instead.
    if (session && SSL_set_session(ssl, session.get()) == 1) binding.offered = session.get();
}

void SslSessionCache::Settle(SSL* ssl, Binding& binding) {
    if (!binding.offered) return;
    if (!SSL_session_reused(ssl)) Forget(binding.peer, binding.offered);
    binding.offered = nullptr;
}

void SslSessionCache::Store(const std::string& peer, SessionPtr session) {
    if (!session || peer.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(peer);
    if (found == index_.end()) {
        peers_.push_front(Peer{peer, {}});
        try {
            index_.emplace(peer, peers_.begin());
        } catch (...) {
            peers_.pop_front();
            throw;
        }
    } else if (found->second != peers_.begin()) {
        // The peer that stored last goes to the front; its iterator stays valid.
        peers_.splice(peers_.begin(), peers_, found->second);
    }
    Peer& front = peers_.front();
    front.sessions.push_back(std::move(session));
    ++total_;
    if (front.sessions.size() > MaxSessionsPerPeer) {
        front.sessions.pop_front();
        --total_;
    }
    while (peers_.size() > MaxPeers) ErasePeerLocked(std::prev(peers_.end()));
    while (total_ > MaxSessions) DropOldestLocked();
}

void SslSessionCache::DropOldestLocked() {
    Peer& last = peers_.back();
    last.sessions.pop_front();
    --total_;
    if (last.sessions.empty()) ErasePeerLocked(std::prev(peers_.end()));
}

void SslSessionCache::ErasePeerLocked(PeerList::iterator peer) {
    total_ -= peer->sessions.size();
    index_.erase(peer->name);
    peers_.erase(peer);
}

SslSessionCache::SessionPtr SslSessionCache::Take(const std::string& peer) {
    if (peer.empty()) return nullptr;
    const long now = static_cast<long>(std::time(nullptr));
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(peer);
    if (found == index_.end()) return nullptr;
    std::deque<SessionPtr>& sessions = found->second->sessions;
    SessionPtr result;
    while (!sessions.empty() && !result) {
        SSL_SESSION* newest = sessions.back().get();
        if (Expired(newest, now)) {
            sessions.pop_back();
            --total_;
        } else if (SSL_SESSION_get_protocol_version(newest) >= TLS1_3_VERSION) {
            // Single use: a TLS 1.3 server refuses a ticket seen before (replay).
            result = std::move(sessions.back());
            sessions.pop_back();
            --total_;
        } else if (SSL_SESSION_up_ref(newest) == 1) {
            result.reset(newest);
        } else {
            break;
        }
    }
    if (sessions.empty()) ErasePeerLocked(found->second);
    return result;
}

void SslSessionCache::Forget(const std::string& peer, const SSL_SESSION* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(peer);
    if (found == index_.end()) return;
    std::deque<SessionPtr>& sessions = found->second->sessions;
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const SessionPtr& s) { return s.get() == session; });
    if (it == sessions.end()) return;
    sessions.erase(it);
    --total_;
    if (sessions.empty()) ErasePeerLocked(found->second);
}

void SslSessionCache::Clear() {
    PeerList dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(peers_);
        index_.clear();
        total_ = 0;
    }
}

size_t SslSessionCache::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

size_t SslSessionCache::Count(const std::string& peer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(peer);
    return found == index_.end() ? 0 : found->second->sessions.size();
}

size_t SslSessionCache::PeerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

}  // namespace KaSecSsl
