// The engine behind every HttpClient handle: its configuration, its pool of
// kept-alive connections with the idle-close thread, the authentication cache,
// the providers the application installs, and the creation of requests. An
// application reaches its members through the handle's operator->.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientCredentials.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpProxyInformation.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/UriResolver.h"
#include "KaPaxConfig/ConfigChangeHandler_i.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class ClientConfig;
class HttpAuthCache;
class HttpClientConnection;
class HttpIdleConnectionCloseThread;
class HttpReverseConnectionPool;
class HttpServer;
class HttpServerConnection;
class UriResolvers;

// The key of the ordinary pool: host and connection key compare without regard to case.
struct PoolKey {
    KaPaxArray::CharArray_t host;
    int port = 0;
    bool ssl = false;
    KaPaxArray::CharArray_t connKey;
    bool operator<(const PoolKey& other) const;
};

class HttpClientImpl : public KaPaxRef::RefCounted_t, public KaPaxConfig::ConfigChangeHandler_i {
public:
    HttpClientImpl(const KaPaxConfig::Configuration_t& configuration, const char* coreId);
    ~HttpClientImpl() override;
    void DestroyThis() override;
    void Update(const KaPaxConfig::ChangedConfiguration_t& changes) override;

    void SetApplicationInfo(const char* name, const char* version);
    void SetNuvServer(bool on);
    void SetClientCredentialsProvider(const HttpClientCredentials* provider);
    void SetProxyCredentialsProvider(const HttpClientCredentials* provider);
    void SetHttpProxyInformationProvider(const HttpProxyInformation* provider);
    const HttpClientCredentials* GetClientCredentialsProvider() const;
    const HttpClientCredentials* GetProxyCredentialsProvider() const;
    const HttpProxyInformation* GetHttpProxyInformationProvider() const;
    HttpAuthCache* GetAuthCache() { return &authCache_; }
    ClientConfig& GetConfig() { return config_; }
    HttpClient GetHttpClient() { return HttpClient(this); }
    KaPaxArray::CharArray_t GetHttpProxy(const KaPaxArray::CharArray_t& host);
    void SetServerUri(const KaPaxNet::URI_t& uri);
    KaPaxNet::URI_t GetServerUri() const;
    void SetRetryFlag(const bool& on) { retry_.store(on); }
    bool GetRetryFlag() const { return retry_.load(); }

    HttpOutputRequest CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri,
                                    const HttpOutputRequest::Options& options);
    HttpOutputRequest CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri);

    // The pool.
    HttpClientConnection* GetConnectionObject(KaPaxNet::URI_t& uri, bool pipelining, bool& newCreated);
    // A connection opened now for the URI, never one from the pool: a request sent again gets no
    // further chance, so it does not go out on a kept-alive connection the server may have closed.
    HttpClientConnection* NewConnectionObject(const KaPaxNet::URI_t& uri);
    // The URI's port, or its host's broker port when it names none.
    static int PortOf(const KaPaxNet::URI_t& uri);
    // `reservedFor`: the peer whose place in the reverse-connection pool was held for the
    // channel (HttpReverseConnectionPool::ReserveChannel).
    bool AddConnectionToList(HttpClientConnection* connection, const std::string* reservedFor = nullptr);
    bool RemoveConnectionFromList(HttpClientConnection* connection);
    void CloseUnusedConnections(bool all);
    void CloseConnections(int port);
    void CloseUnusedAndTimedoutConnections(int seconds);
    void DumpConnections(KaPaxIo::OutputStream_t out, bool html);
    // The reverse channels' lines (section 2), then one line per pooled connection (section 1).
    void DumpAllConnections(ConnectionTypeStreams& streams, bool html);
    // Connections in the pool, and hosts (keys) they are filed under.
    int GetPooledCount() const;
    int GetPoolKeyCount() const;
    bool HasIdleThread() const;

    // The URI resolvers: callbacks, then plug-ins, on every URI a request or a redirect
    // goes to; each plug-in's library is loaded for the resolution and released after it
    // (message 175 in the application log when it cannot be loaded). Never throws.
    void ResolveURI(KaPaxNet::URI_t& uri);
    void AddResolver(UriResolverFunction resolver);
    // A plug-in: `method` exported by `library` (an absolute path, or a bare name looked
    // for only in the product's library directory), checked here and kept by name. Throws
    // IllegalArgumentError_t with message 174 (no such library) or 173 (no such method).
    void AddResolver(const KaPaxStr::String_t& method, const KaPaxStr::String_t& library);
    // The same for the configuration: empty texts add nothing, failures are logged.
    void AddResolver(const KaPaxArray::CharArray_t& method, const KaPaxArray::CharArray_t& library);
    // Adds the plug-ins of the RESOLVER setting (the given configuration, the extension
    // namespace, then "nuv.http"); read once, at construction.
    void LoadResolvers(const KaPaxConfig::Configuration_t& configuration);
    // 0 when the library loads and exports the method, 1 when it cannot be loaded, 2 when
    // the method is missing.
    static int CheckResolver(const char* method, const char* library);
    const UriResolvers& GetResolvers() const { return resolvers_; }
    // Connections of every key but "0".
    HttpReverseConnectionPool& GetReverseConnectionPool() { return reversePool_; }
    // Whether the peer ID is an exact entry of the target-ID list.
    static bool TargetIdMatches(const KaPaxStr::String_t& targetIds, const char* peerId);

    // Longest connection key or server key that a node's "RCCOMM" may announce.
    static constexpr int MaxRcKeyBytes = 1024;
    // A connection key: 1 to MaxRcKeyBytes bytes, no control byte.
    static bool IsRcKeyText(const KaPaxArray::CharArray_t& key);
    // A server key: key text of the form host ":" port, with a port of 1 to 65535 and no "/", "?",
    // "#", "@" or blank.
    static bool IsRcServerKey(const KaPaxArray::CharArray_t& key);
    // Reverse channels. The node side: opens a channel to the first usable URI of the list with an
    // "RCCOMM" and turns it into a server connection of `server`, which the caller takes over.
    HttpServerConnection* CreateReverseChannel(const KaPaxNet::URI_t* uris, int count, const HttpServer& server,
                                               const RcOptions& options);
    HttpServerConnection* CreateReverseChannel(const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey,
                                               const HttpServer& server);
    // The proxy side of the handshake on the connection that carries a node's "RCCOMM".
    void AddReverseChannel(const HttpServerConnection& connection, const RcOptions& options);
    // The data-channel request ("GET" with "NUVRcConnKey" and "NUVRcURI") over the administration
    // channel of the target's node; `method` is not used.
    HttpOutputRequest CreateRcRequest(const HttpMethod& method, const KaPaxNet::URI_t& target,
                                      const HttpOutputRequest::Options& options);
    // The base URI under which the administration channel to the target's node is pooled, or an
    // empty URI.
    KaPaxNet::URI_t GetTargetServerUri(KaPaxNet::URI_t target, const RcOptions& options);
    // Takes the pooled reverse channel for the URI and the options' key out of the pool; null when
    // there is none or the URI is empty.
    HttpClientConnection* GetConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options);
    // As GetConnectionObject, waiting up to `ms` milliseconds for the channel to enter the pool: a
    // node's answer to the request for a data channel may come before the proxy has read that
    // channel's turn-around. Woken by every reverse channel that enters the pool, never by polling.
    // Call it without the pool mutex held.
    HttpClientConnection* WaitForConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options, int ms);
    // Queries for administration channels (the options' key does not count).
    bool InReversePool(const KaPaxNet::URI_t& uri, const RcOptions& options);
    bool InReversePool(const KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId);
    bool IsSimilarConnectionPresent(const KaPaxNet::URI_t& uri, const RcOptions& options, KaPaxNet::URI_t& found);
    // Takes the administration channel for the URI out of the pool; null for an empty URI, when
    // there is none, or when the one pooled has been closed by its node or holds bytes nobody
    // asked for (it is deleted then).
    HttpClientConnection* GetAdminConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options);

    // Connections a request gave up are deleted once the connection mutex is free.
    static void Destroy(HttpClientConnection* connection);

private:
    friend class HttpIdleConnectionCloseThread;
    void CreateIdleConnectionCloseThread();
    // Unlinks, under the pool mutex, the connections `drop` selects (the first of each
    // list is kept when `keepFirst`); returns them for deletion outside the mutex.
    template <class Drop>
    HttpClientConnection* Unlink(Drop drop, bool keepFirst, int& looked);
    void RegisterHandlers(bool on);
    // Connections in the pool; the pool mutex is held.
    int PooledCountLocked() const;
    // Shuts the connection down, deletes it and throws message 49.
    [[noreturn]] void ThrowTargetIdFailure(HttpClientConnection* connection, const KaPaxStr::String_t& list);
    // A new connection for the URI at `port`, opened; deleted again when opening fails.
    HttpClientConnection* OpenConnection(const KaPaxNet::URI_t& uri, int port);
    // InReversePool with the URI that the pool answers (the channel's base URI) in `uri`.
    bool FindAdminChannel(KaPaxNet::URI_t& uri);
    bool FindAdminChannel(KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId);

    mutable KaPaxThread::Mutex_t poolMutex_;
    // Broadcast under the pool mutex whenever a reverse channel enters the pool.
    KaPaxThread::CondVar_t reverseArrived_;
    // The configuration, the authentication cache, the resolvers and the reverse-connection pool
    // live in one block of their own, so that this header needs none of their declarations; the
    // references below name them.
    struct Parts;
    std::unique_ptr<Parts> parts_;
    mutable KaPaxThread::Mutex_t providerMutex_;
    const HttpClientCredentials* clientCredentials_ = nullptr;
    const HttpClientCredentials* proxyCredentials_ = nullptr;
    const HttpProxyInformation* proxyInformation_ = nullptr;
    HttpAuthCache& authCache_;
    ClientConfig& config_;
    std::map<PoolKey, HttpClientConnection*> pool_;
    std::atomic<bool> retry_{false};
    KaPaxNet::URI_t serverUri_;
    KaPaxStr::String_t targetForRc_;
    HttpIdleConnectionCloseThread* m_IdleConnectionCloseThread = nullptr;
    UriResolvers& resolvers_;
    HttpReverseConnectionPool& reversePool_;
    std::string registeredNamespace_;
    KaPaxStr::String_t registeredGroup_;
};

}  // namespace KaNuvHttp
