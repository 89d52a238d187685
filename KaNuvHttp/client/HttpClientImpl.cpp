/*
 * Keeps a pool of outgoing HTTP connections and hands out requests on them. CreateRequest resolves
 * a copy of the URI and gets a connection from GetConnectionObject, which reuses a pooled one or
 * opens a new one. For SSL connections it then checks the peer against the target IDs, and it
 * builds the request, retrying once on a fresh connection after a failure. The pool maps each
 * PoolKey to a singly linked list chained through each connection's next field, all guarded by
 * poolMutex_. Keys whose connKey is not "0" go to the reverse-connection pool instead. The Close*
 * methods unlink connections under the lock and delete them only after releasing it. After
 * RegisterHandlers, configuration changes arrive through Update.
 */
#include "KaNuvHttp/client/HttpClientImpl.h"
#include <ctime>
#include <strings.h>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/ConnectionRefusedExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/EOFExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/HttpExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/client/HttpIdleConnectionCloseThread.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ProxyTimeOutExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RedirectFailureExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RuntimeExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ServiceUnknownExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/TargetIDFailureException.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// Seconds since the epoch, compared against connections' last-use times.
long long Now() { return static_cast<long long>(std::time(nullptr)); }

// The text dump pads host and port (the "." not counted) to this many characters.
constexpr size_t DumpHostColumnChars = 24;

// Whether `failure` is one of `Gone...`.
template <class... Gone>
bool IsOneOf(std::exception_ptr failure) {
    bool found = false;
    // Each call rethrows the failure, and catching const E& matches E or any class derived from
    // it. Once a match is found, later types are not tested.
    auto test = [&]<class E>() {
        if (found) return;
        try {
            std::rethrow_exception(failure);
        } catch (const E&) {
            found = true;
        } catch (...) {
        }
    };
    (test.template operator()<Gone>(), ...);
    return found;
}

// Whether the failure was thrown after its connection was shut down and deleted.
bool ConnectionAlreadyGone(std::exception_ptr failure) {
    // Exceptions of these kinds report that their connection was already shut down and deleted, so
    // CreateRequest must not delete it again.
    return IsOneOf<AuthorizationExceptionAfterConnectionShutdownAndDelete,
                   RedirectFailureExceptionAfterConnectionShutdownAndDelete,
                   ServiceUnknownExceptionAfterConnectionShutdownAndDelete,
                   RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete,
                   ConnectionRefusedExceptionAfterConnectionShutdownAndDelete,
                   HttpExceptionAfterConnectionShutdownAndDelete, EOFExceptionAfterConnectionShutdownAndDelete,
                   IOExceptionAfterConnectionShutdownAndDelete, RuntimeExceptionAfterConnectionShutdownAndDelete,
                   ProxyTimeOutExceptionAfterConnectionShutdownAndDelete>(failure);
}

// The extension namespace's name for change registration, or "" when it is "nuv.http.ext".
std::string ExtensionName() {
    std::string name = "nuv.http.ext";
    KaPaxStr::String_t component = KaPaxRuntime::App_t::GetComponentId();
    KaPaxStr::String_t app = KaPaxRuntime::App_t::GetName();
    if (!component.IsNull() && !component.IsEmpty()) name += "." + component.Std();
    if (!app.IsNull() && !app.IsEmpty()) name += "." + app.Std();
    // Example: component "c1" and app "web" give "nuv.http.ext.c1.web". When both are empty or
    // null, "" comes back and RegisterHandlers adds no extension name, so the plain "nuv.http.ext"
    // is never registered from here.
    return name == "nuv.http.ext" ? std::string() : name;
}

}  // namespace

// Holds the members that the references authCache_, config_, resolvers_ and reversePool_ bind to.
// The references stay valid until the destructor resets parts_ as its last step.
struct HttpClientImpl::Parts {
    explicit Parts(const KaPaxConfig::Configuration_t& configuration) : config(configuration) {}
    HttpAuthCache authCache;
    ClientConfig config;
    UriResolvers resolvers;
    HttpReverseConnectionPool reversePool;
};

// Hosts compare case-insensitively, then connKeys, then ports, and a non-SSL key sorts before an
// SSL one. For example, "Example.com" and "example.com" with the same port, SSL flag and connKey
// are the same key and share one list.
bool PoolKey::operator<(const PoolKey& other) const {
    int c = strcasecmp(host.c_str(), other.host.c_str());
    if (c != 0) return c < 0;
    c = strcasecmp(connKey.c_str(), other.connKey.c_str());
    if (c != 0) return c < 0;
    if (port != other.port) return port < other.port;
    // True only when this key is non-SSL and the other is SSL. Equal flags give false both ways,
    // so the keys count as equivalent.
    return !ssl && other.ssl;
}

HttpClientImpl::HttpClientImpl(const KaPaxConfig::Configuration_t& configuration, const char* coreId)
    : poolMutex_(true),
      parts_(std::make_unique<Parts>(configuration)),
      authCache_(parts_->authCache),
      config_(parts_->config),
      resolvers_(parts_->resolvers),
      reversePool_(parts_->reversePool) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClient constructor");
    // Cached authentications expire after the configured authenticationTimeoutS.
    authCache_.SetTimeout(config_.authenticationTimeoutS);
    // The coreId argument only fills in a core ID that the configuration lacks, and a null coreId
    // is ignored.
    if (config_.GetCoreId().IsEmpty() && coreId) config_.SetCoreId(KaPaxArray::CharArray_t(coreId));
    targetForRc_ = config_.GetTargetForRc();
    // "unknown" never matches in TargetIdMatches, so it cannot make a target check pass.
    if (targetForRc_.IsEmpty()) targetForRc_ = "unknown";
    // Resolvers are loaded before the handlers are registered, so the chain is in place before
    // Update can be called.
    LoadResolvers(configuration);
    RegisterHandlers(true);
}

HttpClientImpl::~HttpClientImpl() {
    try {
        NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClient destructor");
        // Errors from tracing or unregistering are swallowed, so the destructor does not throw and
        // the pool is still emptied.
        RegisterHandlers(false);
    } catch (...) {
    }
    // Connections are gathered under the pool lock and deleted after it is released. Destroy waits
    // on a connection's own mutex, and that mutex is taken before the pool's, so deleting them
    // under the lock would reverse that order.
    std::vector<HttpClientConnection*> left;
    try {
        KaPaxThread::MutexLock_t guard(poolMutex_);
        NUV_TRACE(GetHttpClientTracer, 17,
                  "Client: " << static_cast<int>(pool_.size()) << " undeleted connection objects!");
        for (auto& entry : pool_) {
            for (HttpClientConnection* c = entry.second; c;) {
                HttpClientConnection* next = c->next;
                left.push_back(c);
                c = next;
            }
        }
        pool_.clear();
    } catch (...) {
    }
    for (HttpClientConnection* c : left) {
        NUV_TRACE(GetHttpClientTracer, 17, "Client: deleted connection object!");
        Destroy(c);
    }
    if (m_IdleConnectionCloseThread) {
        // Only reached when the thread never ran (it holds a reference while it does).
        delete m_IdleConnectionCloseThread;
        NUV_TRACE(GetHttpClientTracer, 17, "Client: m_IdleConnectionCloseThread deleted ");
    }
    // The reverse-connection pool stops its watch thread and deletes its channels while every other
    // member still stands.
    parts_.reset();
}

void HttpClientImpl::DestroyThis() {
    { NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientImpl::DestroyThis()"); }
    delete this;
}

void HttpClientImpl::RegisterHandlers(bool on) {
    if (on) {
        // Group and namespace are recorded only when registering, so the later unregistration uses
        // the same names even if the configuration changed in between.
        registeredGroup_ = KaPaxRuntime::App_t::GetKAResourceGroup();
        registeredNamespace_ = config_.GetNamespace().ToStdString();
    }
    // The names are "nuv.http", the extension name if there is one, the configured namespace if
    // set, and "sec.core". Each is registered or unregistered separately.
    std::vector<std::string> names{"nuv.http"};
    std::string extension = ExtensionName();
    if (!extension.empty()) names.push_back(extension);
    if (!registeredNamespace_.empty()) names.push_back(registeredNamespace_);
    names.push_back("sec.core");
    for (const std::string& name : names) {
        try {
            KaPaxConfig::ConfigNamespace_t ns(KaPaxStr::String_t(name), registeredGroup_);
            if (on)
                ns.Register(this);
            else
                ns.Unregister(this);
        } catch (const KaPaxMsg::IllegalArgumentError_t&) {
            // A name the store refuses has no changes to follow.
        }
    }
}

void HttpClientImpl::Update(const KaPaxConfig::ChangedConfiguration_t& changes) {
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClient: Received Update() call -> changed configuration");
    // The configuration takes all changes first. Only the five listed keys then cause idle
    // connections to close, and the first changed key ends the scan, so connections close at most
    // once per update.
    config_.Update(changes);
    for (const char* key : {"PROXY", "CLIENT_PORT", "DOMAIN", "CORE_ID", "CLIENT_BIND_ADDR"}) {
        if (changes.HasChanged(key)) {
            NUV_TRACE(GetHttpClientTracer, 17,
                      "HttpClient: Important parameter have changed -> closing unused connections");
            // With all set, idle connections are dropped even at the head of each key's list,
            // because pooled connections may have been opened with the old proxy, port, domain,
            // core ID or bind address.
            CloseUnusedConnections(true);
            return;
        }
    }
}

void HttpClientImpl::SetApplicationInfo(const char* name, const char* version) {
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientImpl::SetApplicationInfo(" << (name ? name : "") << ", " << (version ? version : "") << ")");
    config_.SetAppName(name);
    config_.SetAppVersion(version);
}

void HttpClientImpl::SetNuvServer(bool on) {
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientImpl::SetNuvServer(" << (on ? "true" : "false") << ")");
    config_.SetNuvServer(on);
}

void HttpClientImpl::SetClientCredentialsProvider(const HttpClientCredentials* provider) {
    // providerMutex_ guards all three provider pointers and the server URI. Only the pointer is
    // stored; nothing here deletes the provider.
    KaPaxThread::MutexLock_t guard(providerMutex_);
    clientCredentials_ = provider;
}

void HttpClientImpl::SetProxyCredentialsProvider(const HttpClientCredentials* provider) {
    KaPaxThread::MutexLock_t guard(providerMutex_);
    proxyCredentials_ = provider;
}

void HttpClientImpl::SetHttpProxyInformationProvider(const HttpProxyInformation* provider) {
    KaPaxThread::MutexLock_t guard(providerMutex_);
    proxyInformation_ = provider;
}

const HttpClientCredentials* HttpClientImpl::GetClientCredentialsProvider() const {
    KaPaxThread::MutexLock_t guard(providerMutex_);
    return clientCredentials_;
}

const HttpClientCredentials* HttpClientImpl::GetProxyCredentialsProvider() const {
    KaPaxThread::MutexLock_t guard(providerMutex_);
    return proxyCredentials_;
}

const HttpProxyInformation* HttpClientImpl::GetHttpProxyInformationProvider() const {
    KaPaxThread::MutexLock_t guard(providerMutex_);
    return proxyInformation_;
}

KaPaxArray::CharArray_t HttpClientImpl::GetHttpProxy(const KaPaxArray::CharArray_t& host) {
    return config_.GetProxyAndPort(host);
}

void HttpClientImpl::SetServerUri(const KaPaxNet::URI_t& uri) {
    KaPaxThread::MutexLock_t guard(providerMutex_);
    serverUri_ = uri;
}

KaPaxNet::URI_t HttpClientImpl::GetServerUri() const {
    KaPaxThread::MutexLock_t guard(providerMutex_);
    return serverUri_;
}

void HttpClientImpl::ResolveURI(KaPaxNet::URI_t& uri) { resolvers_.Resolve(uri); }

// Splits targetIds at spaces, tabs, commas and semicolons and compares each token with the peer,
// case-sensitively. Example: list "coreA, coreB" and peer "coreB" gives the tokens "coreA", "" and
// "coreB", and the last one matches. A null, empty or "unknown" peer (in any case) never matches.
bool HttpClientImpl::TargetIdMatches(const KaPaxStr::String_t& targetIds, const char* peerId) {
    const std::string_view peer = peerId ? peerId : "";
    if (peer.empty() || strcasecmp(std::string(peer).c_str(), "unknown") == 0) return false;
    const std::string& list = targetIds.Std();
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of(" \t,;", at);
        if (end == std::string::npos) end = list.size();
        if (std::string_view(list).substr(at, end - at) == peer) return true;
        // Skips the separator. Adjacent separators produce empty tokens, which never equal the
        // non-empty peer.
        at = end + 1;
    }
    return false;
}

void HttpClientImpl::Destroy(HttpClientConnection* connection) {
    // Wait for a thread that still finishes a call on it (it gave it back under its mutex).
    connection->GetRequestCount();
    delete connection;
}

void HttpClientImpl::ThrowTargetIdFailure(HttpClientConnection* connection, const KaPaxStr::String_t& list) {
    // The peer ID is copied before the connection is deleted, since the message needs it after
    // Destroy.
    std::string peer = connection->GetOriginatorID();
    connection->Shutdown();
    Destroy(connection);
    NUV_THROW(TargetIDFailureException, HttpClient,
              KaNuvCore::Messages::Error(KaNuvCore::Messages::TargetIdMismatch) << peer << (" " + list.Std() + " "));
}

HttpOutputRequest HttpClientImpl::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri) {
    HttpOutputRequest::Options options;
    // Pipelining defaults to the configured setting.
    options.PipelineRequest(config_.pipelining);
    return CreateRequest(method, uri, options);
}

HttpOutputRequest HttpClientImpl::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri,
                                                const HttpOutputRequest::Options& options) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClient::CreateRequest()");
    const HttpOutputRequest::OptionsImpl& o = HttpOutputRequest::OptionsImpl::GetImpl(options);
    const KaPaxStr::String_t targetIds = o.GetTargetID();
    // The resolvers rewrite a copy, so the caller's URI stays as given.
    KaPaxNet::URI_t copy = uri;
    ResolveURI(copy);
    // Without a host there is nowhere to send the request; no default host stands in.
    if (copy.GetHost().IsEmpty())
        NUV_THROW(KaPaxNet::MalformedURIException_t, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::RequestUriWithoutHost) << copy.ToString());
    bool newCreated = false;
    HttpClientConnection* connection = GetConnectionObject(copy, o.PipelineRequest(), newCreated);
    // The target ID check applies only to SSL connections and only when the options name at least
    // one target ID.
    if (!targetIds.IsEmpty() && connection->IsSsl() && !TargetIdMatches(targetIds, connection->GetOriginatorID())) {
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClient::CreateRequest() TargetID comparison failed");
        // ThrowTargetIdFailure deletes the connection and throws, so a freshly opened mismatch
        // ends here.
        if (newCreated) ThrowTargetIdFailure(connection, targetIds);
        // A pooled connection to another peer than the list names: try a new one.
        const int port = connection->GetPort();
        // A pooled connection that still carries requests goes back into the pool for them. One
        // with no requests is shut down and deleted.
        if (connection->GetRequestCount() > 0) {
            AddConnectionToList(connection);
        } else {
            connection->Shutdown();
            Destroy(connection);
        }
        // The new connection uses the same port as the mismatched one.
        connection = OpenConnection(copy, port);
        newCreated = true;
        if (!TargetIdMatches(targetIds, connection->GetOriginatorID())) ThrowTargetIdFailure(connection, targetIds);
    }
    // The port is saved before any failure, because the retry must open to it after the failed
    // connection has been deleted.
    const int port = connection->GetPort();
    HttpOutputRequest request;
    // A failed tunnel leaves its connection to be deleted here, whatever it threw.
    bool tunnelling = connection->UsesProxy() && !connection->HasTunnel();
    try {
        request = connection->CreateRequest(method, copy, config_.GetNuvServer(), o.MemoryBased(), targetForRc_);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        // After one of the *AfterConnectionShutdownAndDelete exceptions the connection is already
        // deleted, so it is only deleted here when tunnelling or for other exceptions.
        if (tunnelling || !ConnectionAlreadyGone(failure)) {
            connection->Shutdown();
            Destroy(connection);
        }
        // A failure on a new connection is rethrown. So is any failure once retry_ is false. Only
        // a pooled connection, which may have gone stale, is retried.
        if (newCreated || !retry_.load()) throw;
        // Clearing the flag means later pooled failures in this client rethrow instead of retrying
        // for as long as it stays false.
        retry_ = false;
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClient::CreateRequest() retrying once on a new connection");
        connection = OpenConnection(copy, port);
        tunnelling = connection->UsesProxy() && !connection->HasTunnel();
        try {
            request = connection->CreateRequest(method, copy, config_.GetNuvServer(), o.MemoryBased(), targetForRc_);
        } catch (...) {
            // The retry is not retried again: whatever it throws is passed on after the same
            // cleanup.
            if (tunnelling || !ConnectionAlreadyGone(std::current_exception())) {
                connection->Shutdown();
                Destroy(connection);
            }
            throw;
        }
    }
    request->SetNewCreatedFlag(newCreated);
    // A request without target IDs is tagged "unknown".
    request->SetTargetId(targetIds.IsEmpty() ? KaPaxStr::String_t("unknown") : targetIds);
    return request;
}

namespace {
// next is read before each delete. Returns how many were deleted, and 0 for nullptr.
int DestroyAll(HttpClientConnection* dropped) {
    int count = 0;
    while (dropped) {
        HttpClientConnection* next = dropped->next;
        HttpClientImpl::Destroy(dropped);
        dropped = next;
        ++count;
    }
    return count;
}
}  // namespace

HttpClientConnection* HttpClientImpl::GetConnectionObject(KaPaxNet::URI_t& uri, bool pipelining, bool& newCreated) {
    const KaPaxStr::String_t& hostText = uri.GetHost();
    const char* host = hostText.c_str();
    const KaPaxArray::CharArray_t protocol = config_.GetProtocol();
    // A configured protocol overrides the URI's scheme. Example: with no protocol set and scheme
    // "HTTPS", strcasecmp matches "https" and ssl is true.
    const bool ssl = strcasecmp(protocol.IsEmpty() ? uri.GetScheme().c_str() : protocol.c_str(), "https") == 0;
    const int port = PortOf(uri);
    // connKey "0" marks the ordinary pool's keys. Other keys belong to reverse channels.
    PoolKey key{KaPaxArray::CharArray_t(host), port, ssl, KaPaxArray::CharArray_t("0")};
    newCreated = false;
    authCache_.Purge();
    // The pool's mutex guards its lists only: a candidate is unlinked under it, and whether its
    // peer still holds the connection open (a system call) is asked after it is released, so
    // that threads sharing the client do not wait on one another's checks.
    for (;;) {
        HttpClientConnection* taken = nullptr;
        bool takenIdle = false;
        HttpClientConnection* dropped = nullptr;
        {
            KaPaxThread::MutexLock_t guard(poolMutex_);
            // Runs under poolMutex_, so only one thread can create the idle-close thread, and only
            // the first time.
            CreateIdleConnectionCloseThread();
            NUV_TRACE(GetHttpClientTracer, 17,
                      "HttpClient: " << PooledCountLocked() << " connections to " << static_cast<int>(pool_.size())
                                     << " hosts in the pool. Looking for: " << host << ":" << port);
            auto it = pool_.find(key);
            if (it != pool_.end()) {
                // One time reading serves the whole list in this pass.
                const long long now = Now();
                const int timeout = config_.connectionTimeoutS;
                HttpClientConnection** link = &it->second;
                while (HttpClientConnection* c = *link) {
                    const long long lastUse = c->GetLastUseTime();
                    // A last-use time of 0 marks a connection that is in use. Any other value
                    // means it is idle.
                    const bool idle = lastUse != 0;
                    // An idle connection kept too long goes instead of serving.
                    if (idle && timeout >= 0 && now - lastUse > timeout) {
                        *link = c->next;
                        c->next = dropped;
                        dropped = c;
                        continue;
                    }
                    // The first idle connection is taken, or, when pipelining, the first live one
                    // even if it is busy. Busy ones stay in place without pipelining.
                    if (!taken && (idle || pipelining)) {
                        *link = c->next;
                        c->next = nullptr;
                        taken = c;
                        takenIdle = idle;
                        continue;
                    }
                    if (!idle && !pipelining)
                        NUV_TRACE(GetHttpClientTracer, 17,
                                  "HttpClientImpl: Existing but used connection found. No pipelining.");
                    link = &c->next;
                }
                // A key whose list is now empty is erased.
                if (!it->second) pool_.erase(it);
            }
        }
        DestroyAll(dropped);
        if (!taken) break;
        // An idle connection the peer closed goes too, and the next one is tried.
        if (!takenIdle || taken->IsOpen()) {
            NUV_TRACE(GetHttpClientTracer, 17, "Reuse existing socket connection");
            return taken;
        }
        Destroy(taken);
    }
    // A new connection is opened only when no pooled connection was usable.
    HttpClientConnection* connection = OpenConnection(uri, port);
    newCreated = true;
    return connection;
}

int HttpClientImpl::PortOf(const KaPaxNet::URI_t& uri) {
    // Without an explicit port, the port comes from CBPortNumber for the host.
    return uri.GetPort().IsEmpty() ? KaNuvCb::CBPortNumber(uri.GetHost().c_str()) : uri.GetPort().ToInt();
}

HttpClientConnection* HttpClientImpl::NewConnectionObject(const KaPaxNet::URI_t& uri) {
    return OpenConnection(uri, PortOf(uri));
}

HttpClientConnection* HttpClientImpl::OpenConnection(const KaPaxNet::URI_t& uri, int port) {
    HttpClientConnection* connection = new HttpClientConnection(*this, uri, port);
    try {
        // If socket setup throws, the connection is deleted and the exception rethrown, so callers
        // never receive a half-built connection.
        connection->CreateSocketConnection(nullptr, uri.GetScheme().ToCharArray());
    } catch (...) {
        Destroy(connection);
        throw;
    }
    return connection;
}

bool HttpClientImpl::AddConnectionToList(HttpClientConnection* connection, const std::string* reservedFor) {
    PoolKey key{KaPaxArray::CharArray_t(connection->GetHost()), connection->GetPort(), connection->IsSsl(),
                connection->GetConnKey()};
    KaPaxThread::MutexLock_t guard(poolMutex_);
    // Any connKey other than "0" belongs to a reverse channel. It is capped at rcChannelsPerPeer
    // per peer and may be reserved via reservedFor.
    if (!(key.connKey == "0")) {
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClientImpl::AddConnectionToList() Connkey == 1");
        HttpClientConnection* replaced = nullptr;
        const bool added =
            reversePool_.AddConnectionToList(connection, &replaced, config_.rcChannelsPerPeer, reservedFor);
        // Wakes the threads waiting on reverseArrived_ only when a channel was actually added.
        if (added) reverseArrived_.Broadcast();
        // The lock is released before the replaced channel is disposed, so disposal does not run
        // under poolMutex_.
        guard.Unlock();
        HttpReverseConnectionPool::DisposeReplaced(replaced);
        return added;
    }
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClient: adding connection to pool: " << connection->GetHost() << ":" << connection->GetPort()
                                                        << (connection->IsSsl() ? " SSL" : " non-SSL") << " key 0 "
                                                        << connection->GetOriginatorID());
    // The connection is pushed at the head of its key's list. GetConnectionObject takes the first
    // idle entry, so the most recently returned connection is reused first.
    HttpClientConnection*& head = pool_[key];
    connection->next = head;
    head = connection;
    return true;
}

bool HttpClientImpl::RemoveConnectionFromList(HttpClientConnection* connection) {
    PoolKey key{KaPaxArray::CharArray_t(connection->GetHost()), connection->GetPort(), connection->IsSsl(),
                connection->GetConnKey()};
    KaPaxThread::MutexLock_t guard(poolMutex_);
    // The same rule as for adding: every key but "0" is a reverse channel's.
    if (!(key.connKey == "0")) return reversePool_.RemoveConnectionFromList(connection);
    auto it = pool_.find(key);
    // False only when the key is missing. Once the key exists, true is returned whether or not the
    // connection was on its list.
    if (it == pool_.end()) {
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClientImpl: Remove from pool failed: Connection not in the pool");
        return false;
    }
    for (HttpClientConnection** link = &it->second; *link; link = &(*link)->next) {
        if (*link == connection) {
            *link = connection->next;
            connection->next = nullptr;
            break;
        }
    }
    if (!it->second) pool_.erase(it);
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientImpl: Connection deleted from pool");
    return true;
}

// Must be called with poolMutex_ held. Walks every key, counting each visited connection in
// looked. With keepFirst set, the head of each list is kept without calling drop. Dropped
// connections are chained through next in reverse order, and empty keys are erased.
template <class Drop>
HttpClientConnection* HttpClientImpl::Unlink(Drop drop, bool keepFirst, int& looked) {
    HttpClientConnection* dropped = nullptr;
    looked = 0;
    for (auto it = pool_.begin(); it != pool_.end();) {
        HttpClientConnection** link = &it->second;
        bool first = true;
        while (HttpClientConnection* c = *link) {
            ++looked;
            if (!(first && keepFirst) && drop(c)) {
                *link = c->next;
                c->next = dropped;
                dropped = c;
            } else {
                link = &c->next;
            }
            first = false;
        }
        if (!it->second)
            it = pool_.erase(it);
        else
            ++it;
    }
    return dropped;
}

void HttpClientImpl::CloseUnusedConnections(bool all) {
    HttpClientConnection* dropped;
    int looked;
    int hosts;
    {
        KaPaxThread::MutexLock_t guard(poolMutex_);
        authCache_.Purge();
        // Drops idle connections and leaves busy ones. Example: with the list idle A, idle B, busy
        // C and all false, A is kept as the head, B is dropped, C stays, and looked is 3.
        dropped = Unlink([](HttpClientConnection* c) { return c->GetLastUseTime() != 0; }, !all, looked);
        hosts = static_cast<int>(pool_.size());
    }
    const int deleted = DestroyAll(dropped);
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClient: connections to " << hosts << " hosts in pool, deleted " << deleted << " of " << looked
                                            << " connections");
}

void HttpClientImpl::CloseConnections(int port) {
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClient::CloseConnections to port " << port);
    HttpClientConnection* dropped;
    int looked;
    {
        KaPaxThread::MutexLock_t guard(poolMutex_);
        // Connections on which pipelined requests still wait leave the pool marked
        // closing: they go when their last request gives them back.
        auto drop = [port](HttpClientConnection* c) {
            // Every connection on this port leaves the pool. Busy ones are also marked closing.
            if (c->GetPort() != port) return false;
            if (c->GetLastUseTime() != 0) return true;
            // Not through PrepareForClose: the pool mutex is held, and a connection's
            // mutex is always taken before it.
            c->MarkClosing();
            return true;
        };
        dropped = Unlink(drop, false, looked);
    }
    // Only idle ones are deleted here.
    HttpClientConnection* idle = nullptr;
    while (dropped) {
        HttpClientConnection* next = dropped->next;
        // next is cleared so that a busy connection no longer points into the dropped chain after
        // it leaves here undeleted.
        dropped->next = nullptr;
        if (dropped->GetLastUseTime() != 0) {
            dropped->next = idle;
            idle = dropped;
        }
        dropped = next;
    }
    const int deleted = DestroyAll(idle);
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClient::CloseConnections deleted " << deleted);
}

void HttpClientImpl::CloseUnusedAndTimedoutConnections(int seconds) {
    HttpClientConnection* dropped;
    int looked;
    int hosts;
    {
        KaPaxThread::MutexLock_t guard(poolMutex_);
        const long long now = Now();
        auto drop = [now, seconds](HttpClientConnection* c) {
            const long long lastUse = c->GetLastUseTime();
            // A negative last-use time is always dropped. Otherwise age must reach the limit: with
            // seconds 30 and lastUse 1000, now 1030 gives 30 >= 30 and the connection is dropped.
            // Here the test is >=, while lookup expiry in GetConnectionObject uses >.
            return lastUse != 0 && (lastUse < 0 || now - lastUse >= seconds);
        };
        dropped = Unlink(drop, false, looked);
        hosts = static_cast<int>(pool_.size());
    }
    const int deleted = DestroyAll(dropped);
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClient::CloseUnusedAndTimedoutConnections connections to "
                  << hosts << " hosts in pool, deleted " << deleted << " of " << looked << " connections");
}

void HttpClientImpl::DumpConnections(KaPaxIo::OutputStream_t out, bool html) {
    // The whole text is built and written while the pool lock is held.
    KaPaxThread::MutexLock_t guard(poolMutex_);
    NUV_TRACE(GetHttpClientTracer, 17, "Client: " << static_cast<int>(pool_.size()) << " active connection objects.");
    const std::string title = std::string(HtmlFrame::ProductTitle) + " Outgoing Connections";
    std::string text;
    if (html)
        text = HtmlFrame::TitleTable(title) +
               HtmlFrame::ColumnTableHeader({{"SSL", ""}, {"Target Host", ""}, {"Target Core ID", ""}});
    else
        text = "\n" + title + "\n\n";
    // All connections of one key share a row colour.
    int keyIndex = 0;
    for (const auto& entry : pool_) {
        for (HttpClientConnection* c = entry.second; c; c = c->next) {
            const std::string host = c->GetHost();
            const std::string port = std::to_string(c->GetPort());
            if (html) {
                text += HtmlFrame::DataRow(keyIndex,
                                           {c->IsSsl() ? "SSL" : "non-SSL", host + "." + port, c->GetOriginatorID()});
            } else {
                text += c->IsSsl() ? "          SSL      " : "          non-SSL  ";
                text += host + "." + port;
                // Pads the host plus port to 24 characters, not counting the dot. Example:
                // "example" (7) and "443" (3) total 10, so 14 spaces follow. Longer pairs get no
                // padding.
                if (host.size() + port.size() < DumpHostColumnChars)
                    text.append(DumpHostColumnChars - host.size() - port.size(), ' ');
                text += std::string(c->GetOriginatorID()) + "\n";
            }
        }
        // The index advances once per key, so every row of one key shares a colour.
        ++keyIndex;
    }
    if (html) text += HtmlFrame::TableEnd();
    out.Write(text.data(), static_cast<int>(text.size()));
}

void HttpClientImpl::DumpAllConnections(ConnectionTypeStreams& streams, bool html) {
    // The reverse channels' lines first, before the pool's lock: the two pools' locks are never held
    // together. Administration channels belong to section 2 (type 3).
    reversePool_.DumpConnections(streams.sections[ConnectionTypeStreams::SectionOf(3)], html);
    KaPaxThread::MutexLock_t guard(poolMutex_);
    NUV_TRACE(GetHttpClientTracer, 17, "Client: " << static_cast<int>(pool_.size()) << " active connection objects.");
    std::string text;
    for (const auto& entry : pool_) {
        for (HttpClientConnection* c = entry.second; c; c = c->next)
            text += "  " + std::string(c->GetHost()) + ":" + std::to_string(c->GetPort()) + "  " +
                    c->GetOriginatorID() + "\n";
    }
    // Pool lines go to section 0, written while poolMutex_ is still held.
    streams.WriteLine(0, text);
}

// Counts connections across all keys. GetPoolKeyCount counts keys.
int HttpClientImpl::GetPooledCount() const {
    KaPaxThread::MutexLock_t guard(poolMutex_);
    return PooledCountLocked();
}

// The caller must hold poolMutex_.
int HttpClientImpl::PooledCountLocked() const {
    int count = 0;
    for (const auto& entry : pool_) {
        for (HttpClientConnection* c = entry.second; c; c = c->next) ++count;
    }
    return count;
}

int HttpClientImpl::GetPoolKeyCount() const {
    KaPaxThread::MutexLock_t guard(poolMutex_);
    return static_cast<int>(pool_.size());
}

bool HttpClientImpl::HasIdleThread() const {
    KaPaxThread::MutexLock_t guard(poolMutex_);
    return m_IdleConnectionCloseThread != nullptr;
}

// Called with poolMutex_ held. An interval of zero or less means no thread is made, and a thread
// that already exists is kept.
void HttpClientImpl::CreateIdleConnectionCloseThread() {
    const int interval = config_.idleCloseIntervalS;
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientImpl::CreateIdleConnectionCloseThread autoConnCloseInterval =  " << interval);
    if (m_IdleConnectionCloseThread || interval <= 0) return;
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientImpl::CreateIdleConnectionCloseThread spawning new thread");
    m_IdleConnectionCloseThread = new HttpIdleConnectionCloseThread(this, interval);
}

}  // namespace KaNuvHttp
