// The HTTP client: sends requests over pooled kept-alive connections. Copies
// share one engine, which lives until the last copy (and its requests) let go.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/HttpClientCredentials.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpProxyInformation.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpClientConnection;
class HttpClientImpl;
class HttpServer;
class HttpServerConnection;

class HttpClient : public KaNuvCore::Object {
public:
    HttpClient() = default;
    // A new engine over `configuration`; the core ID is used only when "sec.core" has none.
    explicit HttpClient(const KaPaxConfig::Configuration_t& configuration);
    HttpClient(const KaPaxConfig::Configuration_t& configuration, const char* coreId);
    explicit HttpClient(HttpClientImpl* engine);
    ~HttpClient() override;

    KaPaxArray::CharArray_t GetHttpProxy(const KaPaxArray::CharArray_t& host);
    void CloseUnusedConnections();
    void SetApplicationInfo(const char* name, const char* version);
    void SetNuvServer(bool on);
    void SetClientCredentialsProvider(const HttpClientCredentials* provider, int unused) const;
    void SetProxyCredentialsProvider(const HttpClientCredentials* provider, int unused) const;
    void SetHttpProxyInformationProvider(const HttpProxyInformation* provider) const;
    HttpOutputRequest CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri) const;
    HttpOutputRequest CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri, bool pipeline) const;
    HttpOutputRequest CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri, bool pipeline,
                                    bool memoryBased) const;
    HttpOutputRequest CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri,
                                    const HttpOutputRequest::Options& options) const;

    // Reverse channels, the node's end: opens a channel to the proxy at `uri` with an "RCCOMM"
    // announcing `connKey` ("1" for an administration channel) and turns the connection into a
    // server connection of `server`. The caller takes the new handle over (delete it).
    HttpServerConnection* CreateReverseChannel(const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& connKey,
                                               const HttpServer& server);
    // The same to the first usable URI of `uris` (empty ones are skipped, and one whose proxy or
    // host is unknown while another follows), announcing the options' connection key and expecting
    // the options' target ID of the proxy.
    HttpServerConnection* CreateReverseChannel(const KaPaxNet::URI_t* uris, int count, const HttpServer& server,
                                               const RcOptions& options);
    // The proxy's end: answers the node's "RCCOMM" read on `connection` (made its current request)
    // and files the channel in this client's reverse-connection pool under "https://" and the
    // options' server key, with the options' connection key.
    void AddReverseChannel(const HttpServerConnection& connection, const RcOptions& options);
    // The proxy's own server URI, sent to the nodes with every request for a data channel.
    void SetServerUri(const KaPaxNet::URI_t& uri);
    KaPaxNet::URI_t GetServerUri() const;
    // Takes the pooled channel for `uri` and the options' connection key out of the pool; null
    // when there is none or the URI is empty. The caller hands it on (a relay pair takes it over)
    // or lets go of it with ReleaseConnectionObject.
    HttpClientConnection* GetConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options);
    // Whether the pool holds an administration channel for `uri`, without taking it.
    bool InReversePool(const KaPaxNet::URI_t& uri, const RcOptions& options);
    // The same by the host of `uri` and the node's core ID.
    bool InReversePool(const KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId);
    // Whether an administration channel to the same node under another name is pooled; its URI in
    // `found`.
    bool IsSimilarConnectionPresent(const KaPaxNet::URI_t& uri, const RcOptions& options, KaPaxNet::URI_t& found);
    // The URI under which the administration channel to the node of `target` is pooled (by name,
    // address, domain, the options' core ID, or a similar channel), or an empty URI.
    KaPaxNet::URI_t GetTargetServerUri(const KaPaxNet::URI_t& target, const RcOptions& options);
    // Takes the administration channel for `uri` out of the pool; null for an empty URI or when none
    // is pooled (or the one pooled was closed by its node). Let go of it with ReleaseConnectionObject.
    HttpClientConnection* GetAdminConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options);
    // The request for a data channel over the administration channel of the node of `target`
    // ("<node URI>/<data-channel key>"): a "GET" carrying the key and this client's server URI,
    // whatever `method` says; the options' target ID is the node's core ID expected.
    HttpOutputRequest CreateRcRequest(const HttpMethod& method, const KaPaxNet::URI_t& target,
                                      const HttpOutputRequest::Options& options);
    // Shuts down and deletes a channel taken with GetConnectionObject; null does nothing.
    static void ReleaseConnectionObject(HttpClientConnection* connection);
    // Whether a node's announced server key has the form host ":" port (a port of 1 to 65535,
    // no control byte, blank, "/", "?", "#" or "@", at most 1024 bytes).
    static bool IsRcServerKey(const KaPaxArray::CharArray_t& key);

    // Unchecked: null for an empty handle.
    HttpClientImpl* operator->() const noexcept;

    static void InsertIntoIPCache(const KaPaxArray::CharArray_t& ip, const KaPaxArray::CharArray_t& host);
    static void DeleteFromIPCache(const KaPaxArray::CharArray_t& host);
    static void ClearIPCache();
    // The process-wide client, made on first use from "nuv.http" of the process's
    // resource group.
    static HttpClient GetGlobalClient();
    static void SetGlobalClient(const HttpClient& client);
};

}  // namespace KaNuvHttp
