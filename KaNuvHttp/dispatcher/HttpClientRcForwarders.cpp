// The reverse-channel members of the client handle: each checks the handle and forwards to the
// engine, so that a node and a proxy program reach them through the installed headers. They sit
// with the handshake, since they hand connections between the client and the server side.
#include "KaNuvCore/HandleSite.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"

namespace KaNuvHttp {

// Each forwarder here goes through NUV_IMPL, which checks the handle and passes the call on to
// HttpClientImpl. This form opens one channel, described by a single URI and connection key, for
// the given server.
HttpServerConnection* HttpClient::CreateReverseChannel(const KaPaxNet::URI_t& uri,
                                                       const KaPaxArray::CharArray_t& connKey,
                                                       const HttpServer& server) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CreateReverseChannel()")
        ->CreateReverseChannel(uri, connKey, server);
}

// The array form: uris points to count URIs, and the handler calls it with one proxy URI.
// RcOptions carries the connection key and core ID that the channel is checked against.
HttpServerConnection* HttpClient::CreateReverseChannel(const KaPaxNet::URI_t* uris, int count, const HttpServer& server,
                                                       const RcOptions& options) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CreateReverseChannel()")
        ->CreateReverseChannel(uris, count, server, options);
}

// Hands the engine an existing server connection to use as a reverse channel, under the given
// options.
void HttpClient::AddReverseChannel(const HttpServerConnection& connection, const RcOptions& options) {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::AddReverseChannel()")->AddReverseChannel(connection, options);
}

void HttpClient::SetServerUri(const KaPaxNet::URI_t& uri) {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::SetServerUri()")->SetServerUri(uri);
}

KaPaxNet::URI_t HttpClient::GetServerUri() const {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::GetServerUri()")->GetServerUri();
}

HttpClientConnection* HttpClient::GetConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::GetConnectionObject()")->GetConnectionObject(uri, options);
}

// Two lookups in the reverse pool share this name: one goes by the full options, the other by a
// core ID alone.
bool HttpClient::InReversePool(const KaPaxNet::URI_t& uri, const RcOptions& options) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::InReversePool()")->InReversePool(uri, options);
}

bool HttpClient::InReversePool(const KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::InReversePool()")->InReversePool(uri, coreId);
}

// On a match, found receives the URI of the connection that was found.
bool HttpClient::IsSimilarConnectionPresent(const KaPaxNet::URI_t& uri, const RcOptions& options,
                                            KaPaxNet::URI_t& found) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::IsSimilarConnectionPresent()")
        ->IsSimilarConnectionPresent(uri, options, found);
}

KaPaxNet::URI_t HttpClient::GetTargetServerUri(const KaPaxNet::URI_t& target, const RcOptions& options) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::GetTargetServerUri()")
        ->GetTargetServerUri(target, options);
}

HttpClientConnection* HttpClient::GetAdminConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::GetAdminConnectionObject()")
        ->GetAdminConnectionObject(uri, options);
}

HttpOutputRequest HttpClient::CreateRcRequest(const HttpMethod& method, const KaPaxNet::URI_t& target,
                                              const HttpOutputRequest::Options& options) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CreateRcRequest()")
        ->CreateRcRequest(method, target, options);
}

// Works without a client handle. A null pointer does nothing, and a failed Shutdown is swallowed,
// so Destroy always runs on a non-null connection.
void HttpClient::ReleaseConnectionObject(HttpClientConnection* connection) {
    if (!connection) return;
    try {
        connection->Shutdown();
    } catch (...) {
        // A channel whose peer is gone is deleted all the same.
    }
    HttpClientImpl::Destroy(connection);
}

// Static like the implementation's own check. NUVReverseChannelHandler uses that check to validate
// the proxy key of a data-channel request.
bool HttpClient::IsRcServerKey(const KaPaxArray::CharArray_t& key) { return HttpClientImpl::IsRcServerKey(key); }

}  // namespace KaNuvHttp
