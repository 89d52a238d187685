/*
 * Runs the listening side of an HTTP server: it opens a server socket from ServerConfig, accepts
 * one peer at a time in AcceptConnection, refuses peers with a raw reply by host list or
 * connection limit, and wraps the rest in HttpServerConnectionImpl. Interrupt sets a flag and
 * opens a throwaway connection to wake the accept loop, then takes the same mutex so it returns
 * only after AcceptConnection has left. Connections are kept in a registry with case-insensitive
 * keys, and counters back the connection and rate limits. Configuration updates reopen the
 * listener when it changed and rerun the TLS check when TLS settings changed.
 */
#include "KaNuvHttp/HttpServerImpl.h"
#include <strings.h>
#include <ctime>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvHttp/common/TcpNoDelay.h"
#include "KaNuvHttp/server/RcSettingsOwner.h"
#include "KaNuvHttp/server/TlsSettingsCheck.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaSecCore/KeyStore.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;
using KaPaxArray::CharArray_t;

namespace {

// The flags of MessageList_t::Format that put a failure's messages into one text.
constexpr int OneTextFormat = 32;

// Seconds since the epoch; the rate window and the ages of digest answers are measured in these
// units.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// New reverse-channel settings; none when the reverse channels registered no owner of them.
KaNuvRc::RCProxyConfiguration* NewRcSettings(const KaPaxConfig::Configuration_t& configuration) {
    const RcSettingsOwner* owner = RcSettingsOwner::Get();
    return owner ? owner->New(configuration) : nullptr;
}

}  // namespace

// Orders keys ignoring ASCII case, so registry lookups treat "Abc" and "aBC" as the same key.
bool HttpServerImpl::KeyLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

HttpServerImpl::HttpServerImpl(const KaPaxConfig::Configuration_t& configuration, const char* name)
    : config_(std::make_unique<ServerConfig>(configuration)) {
    // A configured sender ID wins and the given name is only the fallback; the same ID is the key
    // store entry looked up below.
    if (config_->GetSenderID().IsEmpty()) config_->SetSenderID(CharArray_t(name));
    // Starts the first rate window used by IsPotentiallyDoS.
    minuteStart_ = Now();
    // Opens the listener; if that fails, the error is logged and rethrown out of the constructor.
    ReInit();
    CheckTlsSettings();
    bool ssl = false;
    try {
        const KaSecCore::KeyStore store;
        const CharArray_t id = config_->GetSenderID();
        // SSL counts as possible only when the key store holds both a certificate and a private
        // key under the sender ID; any key store exception leaves ssl false, and the result is
        // only traced.
        ssl = store.IsCertEntry(id) && store.IsPrivateKeyEntry(id);
    } catch (...) {
    }
    if (config_->IsOutboundEnabled()) rcConfig_.store(NewRcSettings(configuration));
    if (ssl) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServer::HttpServer(): Server can accept SSL requests.");
    } else {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServer::HttpServer(): Server cannot accept SSL requests.");
    }
}

HttpServerImpl::~HttpServerImpl() {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServer destructor");
    // Settings exist only when the owner made them, and it stays registered for the life of the process.
    KaNuvRc::RCProxyConfiguration* settings = rcConfig_.exchange(nullptr);
    // The settings go back to the owner that made them rather than being deleted here, and
    // exchange ensures they are handed back once.
    if (const RcSettingsOwner* owner = RcSettingsOwner::Get(); settings && owner) owner->Delete(settings);
    NUV_TRACE(GetHttpServerTracer, 9,
              "Server: " << static_cast<int>(registry_.size()) << " undeleted connection objects!");
    // Drops the server's handles to connections still registered; the trace above reports how many
    // there were.
    registry_.clear();
    try {
        // Close errors are swallowed so the destructor never throws.
        if (!listener_.IsNull()) listener_.Close();
    } catch (...) {
    }
}

// The server deletes itself, so it must have been created with new and not be used after this
// call.
void HttpServerImpl::DestroyThis() { delete this; }

bool HttpServerImpl::RcProxyConfigUpdated(const KaPaxConfig::Configuration_t& configuration) {
    NUV_TRACE(GetHttpServerTracer, 1, "HttpServerImpl: Updating the RcProxy configuration");
    // The mutex serializes updates with first creation, so two concurrent calls cannot both store
    // new settings.
    KaPaxThread::MutexLock_t lock(rcConfigMutex_);
    KaNuvRc::RCProxyConfiguration* current = rcConfig_.load();
    if (current) {
        const RcSettingsOwner* owner = RcSettingsOwner::Get();
        // Existing settings are updated in place by the owner; the result is false when no owner
        // is registered.
        return owner && owner->Update(*current, configuration);
    }
    // An existing one is kept even when the new configuration disables the channels: its load then
    // empties the proxy list.
    if (ServerConfig(configuration).IsOutboundEnabled()) rcConfig_.store(NewRcSettings(configuration));
    // Newly created settings still report false; only an in-place update can return true.
    return false;
}

// Returns the handle by value under the lock, so callers can use it while ReInit or Close replace
// or close the listener.
KaPaxNet::ServerSocket_t HttpServerImpl::GetServerSocket() const {
    KaPaxThread::MutexLock_t lock(listenerMutex_);
    return listener_;
}

void HttpServerImpl::ReInit() {
    // The old listener is closed first so the same port can be bound again; a close error is
    // ignored.
    KaPaxNet::ServerSocket_t old = GetServerSocket();
    if (!old.IsNull()) {
        try {
            old.Close();
        } catch (...) {
        }
    }
    const CharArray_t bind = config_->GetBindAddress();
    const int port = config_->GetServerPort();
    NUV_TRACE(GetHttpServerTracer, 9,
              "HttpServerImpl: Initializing ServerSocket with Port '" << port << "' and bind address '" << bind << "'");
    KaPaxNet::ServerSocket_t opened;
    try {
        // An empty bind address uses the port-only constructor; otherwise the socket is bound to
        // that address with BoundBacklog.
        if (bind.IsEmpty()) {
            opened = KaPaxNet::ServerSocket_t(port);
        } else {
            opened = KaPaxNet::ServerSocket_t(port, BoundBacklog, KaPaxNet::InetAddress_t(KaPaxStr::String_t(bind)));
        }
        // The timeout makes Accept return every AcceptSliceMs with InterruptedIOException_t, which
        // lets AcceptConnection look at interrupted_.
        opened.SetSoTimeout(AcceptSliceMs);
    } catch (const KaPaxMsg::Exception_t& e) {
        {
            KaPaxThread::MutexLock_t lock(listenerMutex_);
            // On failure the listener is left null, so a later AcceptConnection throws
            // AlreadyClosed instead of using a closed socket.
            listener_ = KaPaxNet::ServerSocket_t();
        }
        KaPaxMsg::Message_t m = Messages::Error(Messages::ServerPortFailed)
                                << bind << port << e.GetMessageList().Format(OneTextFormat);
        NUV_TRACE(GetHttpServerTracer, 1, m);
        ServerLog::Write(m);
        throw;
    }
    {
        KaPaxThread::MutexLock_t lock(listenerMutex_);
        listener_ = opened;
    }
    // Stores the port actually bound; with a configured port of 0 this records the one the system
    // chose, which Interrupt then connects to.
    config_->SetServerPort(opened.GetLocalPort());
}

// Valid only while current_ holds the socket just accepted.
KaPaxStr::String_t HttpServerImpl::PeerAddressText() const { return current_.GetInetAddress().GetHostAddress(); }

void HttpServerImpl::SendRawReply(const char* reply, const char* trace) {
    NUV_TRACE(GetHttpServerTracer, 9, trace);
    // A peer that went away before its refusal could be written is no accept failure.
    try {
        KaPaxIo::OutputStream_t out = current_.GetOutputStream();
        // The refusal is written straight to the socket, without any connection object, and the
        // socket is closed below whatever happened.
        out.Write(reply, static_cast<int>(std::char_traits<char>::length(reply)));
        out.Close();
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl: refusal not written: " << e);
    }
    try {
        current_.Close();
    } catch (...) {
    }
}

HttpServerConnection HttpServerImpl::AcceptConnection() {
    // mutex_ is held for the whole call, so only one thread accepts at a time and Interrupt can
    // wait for it to leave.
    KaPaxThread::MutexLock_t lock(mutex_);
    for (;;) {
        const KaPaxNet::ServerSocket_t listener = GetServerSocket();
        KaPaxNet::Socket_t accepted;
        try {
            if (listener.IsNull()) {
                NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                          Messages::Error(Messages::AlreadyClosed) << "HttpServer listening socket");
            }
            accepted = listener.Accept();
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            // One slice of the wait has passed: look at the flag, then wait on.
            if (!interrupted_) continue;
        } catch (const KaPaxIo::IOException_t&) {
            // A real I/O failure is passed on unless an interrupt is under way; then control falls
            // through to the interrupt handling below.
            if (!interrupted_) {
                current_ = KaPaxNet::Socket_t();
                throw;
            }
        }
        // After a caught exception accepted is still null, so current_ is cleared as well.
        current_ = accepted;
        // The wake-up connection made by Interrupt lands here and is closed before
        // InterruptedIOException_t is thrown.
        if (interrupted_) {
            if (!current_.IsNull()) {
                try {
                    current_.Close();
                } catch (...) {
                }
                current_ = KaPaxNet::Socket_t();
            }
            NUV_THROW(KaPaxIo::InterruptedIOException_t, HttpServer, Messages::Warn(Messages::ServerInterrupted));
        }
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl: Accepted a new connection");
        SendSmallWritesAtOnce(current_);
        if (config_->IsAcceptHostsActive()) {
            const KaPaxStr::String_t address = PeerAddressText();
            // A refused host gets 403 and the loop waits for the next peer instead of returning.
            if (!config_->IsHostAccepted(address)) {
                SendRawReply("HTTP/1.1 403 Forbidden\r\n\r\n",
                             "HttpServerImpl: IP address not allowed => Forbidden reply");
                KaPaxMsg::Message_t m = Messages::Warn(Messages::HostNotAccepted) << address;
                NUV_TRACE(GetHttpServerTracer, 9, m);
                ServerLog::Log(m);
                continue;
            }
        }
        const int maximum = config_->GetMaxConnections();
        // A negative maximum means no limit; with a maximum of 10 and 10 open connections, the
        // next peer gets 503 and the loop accepts again.
        if (maximum >= 0 && openConnections_.load() >= maximum) {
            const KaPaxStr::String_t address = PeerAddressText();
            SendRawReply("HTTP/1.1 503 Service Unavailable\r\n\r\n", "HttpServerImpl: Too busy. Sending 503 response.");
            KaPaxMsg::Message_t m = Messages::Warn(Messages::ConnectionLimitReached) << address;
            NUV_TRACE(GetHttpServerTracer, 9, m);
            ServerLog::Write(m);
            continue;
        }
        try {
            // Credentials are read atomically and handed to the new connection together with a
            // server handle referring to this object.
            return HttpServerConnectionImpl::New(HttpServer(this), current_, credentials_.load());
        } catch (const KaPaxMsg::Exception_t& e) {
            // Any failure to build the connection answers 403 and the loop accepts again.
            SendRawReply("HTTP/1.1 403 Forbidden\r\n\r\n", "HttpServerImpl: IP address not allowed => Forbidden reply");
            NUV_TRACE(GetHttpServerTracer, 9,
                      "HttpServerImpl: Exception revceived from HttpServerConnectionImpl::New(): " << e);
        }
    }
}

void HttpServerImpl::Interrupt() {
    // The flag is set before the wake-up connect so the accept loop sees it as soon as Accept
    // returns.
    interrupted_ = true;
    const int port = config_->GetServerPort();
    const KaPaxStr::String_t bind(config_->GetBindAddress());
    KaPaxStr::String_t local;
    try {
        local = KaPaxNet::InetAddress_t::GetLocalHost().GetHostAddress();
    } catch (...) {
    }
    // Tries the bind address, then this host's address, then localhost; the first successful
    // connect ends the search, and failures are ignored because the accept timeout still lets the
    // loop see the flag.
    for (const KaPaxStr::String_t& host : {bind, local, KaPaxStr::String_t("localhost")}) {
        if (host.IsEmpty()) continue;
        try {
            KaPaxNet::Socket_t wakeUp(host, port, WakeUpConnectTimeoutMs);
            wakeUp.Close();
            break;
        } catch (...) {
        }
    }
    // Returns only once no AcceptConnection holds the server any more.
    KaPaxThread::MutexLock_t lock(mutex_);
}

void HttpServerImpl::Close() {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServer: Closing the server socket");
    try {
        const KaPaxNet::ServerSocket_t listener = GetServerSocket();
        // Closes the listener without clearing the handle and swallows every error.
        if (!listener.IsNull()) listener.Close();
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl::Close(): Exception occured: " << e);
    } catch (...) {
    }
}

int HttpServerImpl::ConfigUpdated(const KaPaxConfig::Configuration_t& configuration, const CharArray_t&) {
    NUV_TRACE(GetHttpServerTracer, 1, "HttpServerImpl: Updating the configuration");
    // TLS settings are compared as text before and after the update so the check reruns only when
    // they changed.
    const std::string tlsBefore = TlsSettingsText();
    const int result = config_->Update(configuration);
    // ReInit may throw, in which case no result is returned and the TLS check is skipped.
    if (result == ServerConfig::ListenerChanged) ReInit();
    if (TlsSettingsText() != tlsBefore) CheckTlsSettings();
    return result;
}

std::string HttpServerImpl::TlsSettingsText() const {
    CharArray_t certificate, key, password, ca, group, senderId;
    KaSecSsl::SslConnection::EncryptionLevel level;
    KaSecSsl::SslConnection::ClientVerificationMode mode;
    bool coreIdsActive = false;
    config_->GetSslSettings(certificate, key, password, ca, level, mode, group, senderId, coreIdsActive);
    // The password enters only as its MD5 digest, so the text never holds it in clear; level,
    // mode, group and sender ID are left out, so changing only those does not rerun the check.
    std::string text = certificate.ToStdString() + '\n' + key.ToStdString() + '\n' + ca.ToStdString() + '\n' +
                       Encode::MD5Encode(password.c_str()).ToStdString();
    return text;
}

void HttpServerImpl::CheckTlsSettings() {
    KaPaxMsg::MessageList_t errors;
    KaPaxMsg::MessageList_t warnings;
    TlsSettingsCheck::Check(*config_, errors, warnings);
    // The server listens all the same: it serves plain clients unless TLS is required.
    for (int i = 0; i < errors.GetCount(); ++i) {
        NUV_TRACE(GetHttpServerTracer, 1, errors.Get(i));
        ServerLog::Write(errors.Get(i));
    }
    for (int i = 0; i < warnings.GetCount(); ++i) {
        NUV_TRACE(GetHttpServerTracer, 1, warnings.Get(i));
        ServerLog::Write(warnings.Get(i));
    }
    KaPaxThread::MutexLock_t lock(tlsMutex_);
    // Only errors are kept for GetTlsSettingsErrors; warnings are just logged.
    tlsErrors_ = errors;
}

KaPaxMsg::MessageList_t HttpServerImpl::GetTlsSettingsErrors() const {
    KaPaxThread::MutexLock_t lock(tlsMutex_);
    return tlsErrors_;
}

void HttpServerImpl::SetApplicationInfo(const char* name, const char* version) {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl::SetApplicationInfo(): " << name << " " << version);
    config_->SetAppName(name);
    config_->SetAppVersion(version);
}

void HttpServerImpl::IncreaseConnectionCounter() noexcept { ++openConnections_; }

void HttpServerImpl::DecreaseConnectionCounter() {
    // Pre-decrement yields the new count, which is what gets traced.
    const long now = --openConnections_;
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl: Open connections: " << now);
}

bool HttpServerImpl::IsPotentiallyDoS() {
    const int limit = config_->GetMaxConnectionsPerMinute();
    // A limit of zero or below turns the check off.
    if (limit <= 0) return false;
    KaPaxThread::MutexLock_t lock(rateMutex_);
    const std::int64_t now = Now();
    // A call more than RateWindowSeconds after minuteStart_ starts a new window; within one
    // window, with a limit of 5, calls 1 to 5 return false and call 6 returns true.
    if (now - minuteStart_ > RateWindowSeconds) {
        minuteStart_ = now;
        minuteCount_ = 0;
    }
    return ++minuteCount_ > limit;
}

CharArray_t HttpServerImpl::GetNamespace() const {
    const CharArray_t name = config_->GetNamespace();
    // An empty configured namespace becomes "default".
    return name.IsEmpty() ? CharArray_t("default") : name;
}

bool HttpServerImpl::AddConnectionToList(const HttpServerConnection& connection) {
    const std::string key = connection->GetConnKey().ToStdString();
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl::ConnKey" << key.c_str());
    KaPaxThread::MutexLock_t lock(registryMutex_);
    auto it = registry_.find(key);
    // A duplicate key replaces the earlier connection instead of failing, so the result is always
    // true.
    if (it != registry_.end()) {
        it->second = connection;
    } else {
        registry_.emplace(key, connection);
    }
    return true;
}

bool HttpServerImpl::RemoveConnectionFromList(const HttpServerConnection& connection) {
    const std::string key = connection->GetConnKey().ToStdString();
    // Declared before the lock guard so it outlives the guard.
    HttpServerConnection released;
    KaPaxThread::MutexLock_t lock(registryMutex_);
    auto it = registry_.find(key);
    if (it == registry_.end()) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl: Remove from pool failed: Connection not in the pool");
        return false;
    }
    // The handle goes after the lock: its last release may destroy the connection.
    released = it->second;
    registry_.erase(it);
    lock.Unlock();
    return true;
}

// Lookup removes the entry, so each registered connection can be fetched only once; a missing key
// gives an empty handle.
HttpServerConnection HttpServerImpl::GetConnectionObject(const CharArray_t& key) {
    KaPaxThread::MutexLock_t lock(registryMutex_);
    NUV_TRACE(GetHttpServerTracer, 9,
              "HttpServerImpl: connections to " << static_cast<int>(registry_.size()) << " key=" << key);
    auto it = registry_.find(key.ToStdString());
    if (it == registry_.end()) return HttpServerConnection();
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServerImpl: connection found");
    HttpServerConnection found = it->second;
    registry_.erase(it);
    return found;
}

int HttpServerImpl::GetRegistryCount() const {
    KaPaxThread::MutexLock_t lock(registryMutex_);
    return static_cast<int>(registry_.size());
}

// Remembers digest answers to reject replays: returns false for an answer already seen and not yet
// aged out.
bool HttpServerImpl::AcceptDigestAnswer(const std::string& answer, int nonceTimeoutSeconds) {
    KaPaxThread::MutexLock_t lock(digestMutex_);
    const std::int64_t now = Now();
    // Ages out entries from the front of the time-ordered queue, both those older than
    // nonceTimeoutSeconds and, while more than MaxRememberedDigestAnswers remain, the oldest;
    // pruning runs before insertion, so the queue can hold one more than that maximum.
    while (!digestOrder_.empty() && (now - digestOrder_.front().first > nonceTimeoutSeconds ||
                                     digestOrder_.size() > MaxRememberedDigestAnswers)) {
        digestAnswers_.erase(digestOrder_.front().second);
        digestOrder_.pop_front();
    }
    // A repeated answer is refused without refreshing its time.
    if (!digestAnswers_.emplace(answer, now).second) return false;
    digestOrder_.emplace_back(now, answer);
    return true;
}

}  // namespace KaNuvHttp
