// The client engine's reverse-channel operations that stay inside the client: the queries of the
// reverse-connection pool for administration channels, the data-channel request over such a
// channel, and taking a data channel out of the pool. The handshake itself, which turns a
// connection from client to server and back, sits above both (dispatcher/ReverseChannelHandshake).
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvCore/Utils.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// The connection key under which administration channels sit in the reverse pool. Every
// administration lookup here passes it, while GetConnectionObject and WaitForConnectionObject take
// their key from the options instead.
const KaPaxArray::CharArray_t AdminKey("1");

// scheme "://" host [":" port] path, from the target's parts with another host.
KaPaxNet::URI_t Candidate(const KaPaxNet::URI_t& target, const std::string& host) {
    std::string text = target.GetScheme().Std();
    text.append("://");
    text.append(host);
    if (!target.GetPort().IsEmpty()) {
        text.push_back(':');
        text.append(target.GetPort().Std());
    }
    text.append(target.GetPath().Std());
    return KaPaxNet::URI_t(text.c_str());
}

// `known` chooses the exception. ConnectException means the pool listed a channel for the base but
// no open connection came back; UnknownHostException means the pool has no channel for the base.
// Both carry the same text naming the base URI.
[[noreturn]] void ThrowNoChannel(bool known, const KaPaxNet::URI_t& base) {
    const std::string text =
        "Connection to the HTTP server failed due to the socket connection error: " + base.ToString().Std();
    const KaPaxMsg::Message_t message(text.c_str(), KaPaxMsg::Severity_t::Error);
    if (known) NUV_THROW(KaPaxNet::ConnectException_t, Rc, message);
    NUV_THROW(KaPaxNet::UnknownHostException_t, Rc, message);
}

}  // namespace

// An empty URI is never looked up. The pool takes the URI by reference and may write the found
// channel's base into it, so callers that must keep theirs pass a copy.
bool HttpClientImpl::FindAdminChannel(KaPaxNet::URI_t& uri) {
    if (uri.ToString().IsEmpty()) return false;
    return reversePool_.InPool(uri, AdminKey);
}

// Unlike the overload above, this one has no empty-URI check, and it looks up under the caller's
// core id instead of the administration key.
bool HttpClientImpl::FindAdminChannel(KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId) {
    return reversePool_.InPool(uri, coreId);
}

// The options are not used; the lookup is always under the administration key.
bool HttpClientImpl::InReversePool(const KaPaxNet::URI_t& uri, const RcOptions&) {
    KaPaxNet::URI_t copy = uri;
    return FindAdminChannel(copy);
}

bool HttpClientImpl::InReversePool(const KaPaxNet::URI_t& uri, const KaPaxStr::String_t& coreId) {
    KaPaxNet::URI_t copy = uri;
    return FindAdminChannel(copy, coreId);
}

// The options are not used. `found` is left for the pool to fill with the similar connection's
// URI.
bool HttpClientImpl::IsSimilarConnectionPresent(const KaPaxNet::URI_t& uri, const RcOptions&, KaPaxNet::URI_t& found) {
    return reversePool_.IsSimilarConnectionPresent(uri, AdminKey, found);
}

HttpClientConnection* HttpClientImpl::GetAdminConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions&) {
    if (uri.ToString().IsEmpty()) return nullptr;
    HttpClientConnection* connection = nullptr;
    {
        // Only the pool lookup runs under poolMutex_. The open check, shutdown and destruction
        // below run after the lock is released.
        KaPaxThread::MutexLock_t guard(poolMutex_);
        connection = reversePool_.GetClientConnectionObject(uri, AdminKey);
    }
    // A channel whose node left, or that holds bytes no request asked for, cannot carry a request.
    if (connection && !connection->IsOpen()) {
        NUV_TRACE(GetRcTracer, 9,
                  "HttpClientImpl::GetAdminConnectionObject() the channel is closed: " << uri.ToString());
        // A closed channel is shut down and destroyed here, so the caller gets the same null as
        // when nothing was pooled.
        connection->Shutdown();
        Destroy(connection);
        return nullptr;
    }
    return connection;
}

HttpClientConnection* HttpClientImpl::GetConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options) {
    if (uri.ToString().IsEmpty()) return nullptr;
    KaPaxThread::MutexLock_t guard(poolMutex_);
    // Returns at once, with nullptr when no connection waits under the options' key.
    return reversePool_.GetClientConnectionObject(uri, options.GetConnKey());
}

HttpClientConnection* HttpClientImpl::WaitForConnectionObject(const KaPaxNet::URI_t& uri, const RcOptions& options,
                                                              int ms) {
    if (uri.ToString().IsEmpty()) return nullptr;
    // A negative wait counts as zero: one lookup, then nullptr.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    KaPaxThread::MutexLock_t guard(poolMutex_);
    for (;;) {
        if (HttpClientConnection* connection = reversePool_.GetClientConnectionObject(uri, options.GetConnKey()))
            return connection;
        // Rounding up keeps a sub-millisecond remainder waiting. For example, 0.3 ms left becomes
        // 1, so one more 1 ms wait runs instead of an early null.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return nullptr;
        // Any arrival wakes every waiter; each looks for its own key again.
        reverseArrived_.Wait(poolMutex_, static_cast<int>(left));
    }
}

// Tries, in order: the target as given, the resolved host name, the resolved address, a bare host
// with the local domain appended, the core id, and a similar connection. The first hit returns the
// pool's URI; with no hit the result stays empty.
KaPaxNet::URI_t HttpClientImpl::GetTargetServerUri(KaPaxNet::URI_t target, const RcOptions& options) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientImpl::GetTargetServerUri()");
    // The pool answers with the base URI of the channel it found.
    KaPaxNet::URI_t result;
    if (!target.ToString().IsEmpty()) {
        KaPaxNet::URI_t probe = target;
        if (FindAdminChannel(probe)) return probe;
        std::vector<std::string> hosts;
        const std::string host = target.GetHost().Std();
        // A failed resolution is only traced. The domain, core-id and similarity tries still run
        // with whatever names were gathered.
        try {
            const KaPaxNet::InetAddress_t resolved{KaPaxStr::String_t(host)};
            hosts.push_back(resolved.GetHostName().Std());
            hosts.push_back(resolved.GetHostAddress().Std());
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetRcTracer, 9, "HttpClientImpl::GetTargetServerUri() " << host.c_str() << ": " << e.what());
        }
        // Only a bare name, with neither a dot nor a colon, gets the domain. "node7" with domain
        // "corp.lan" gives "node7.corp.lan"; IPv4 and IPv6 literals and qualified names are
        // skipped.
        if (host.find_first_of(".:") == std::string::npos) {
            const std::string domain = KaNuvCore::Utils::GetDomainName().Std();
            if (!domain.empty()) hosts.push_back(host + "." + domain);
        }
        for (const std::string& name : hosts) {
            if (name.empty()) continue;
            probe = Candidate(target, name);
            if (FindAdminChannel(probe)) return probe;
        }
        const KaPaxStr::String_t coreId = options.GetCoreId();
        probe = target;
        if (!coreId.IsEmpty() && FindAdminChannel(probe, coreId)) return probe;
        // The return value is ignored: an empty result is how the caller learns that nothing
        // matched.
        IsSimilarConnectionPresent(target, options, result);
    }
    return result;
}

// The method argument is not used; the request over the channel is always a GET.
HttpOutputRequest HttpClientImpl::CreateRcRequest(const HttpMethod&, const KaPaxNet::URI_t& target,
                                                  const HttpOutputRequest::Options& options) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientImpl::CreateRcRequest()");
    const KaPaxStr::String_t targetId = HttpOutputRequest::OptionsImpl::GetImpl(options).GetTargetID();
    const RcOptions lookup(KaPaxArray::CharArray_t(), KaPaxArray::CharArray_t(), targetId);
    const std::string text = target.ToString().Std();
    const size_t slash = text.rfind('/');
    const std::string baseText = slash == std::string::npos ? text : text.substr(0, slash);
    const std::string key = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    const KaPaxNet::URI_t base(baseText.c_str());
    // The pool check comes first so that a missing channel and a channel without an open
    // connection raise different exceptions.
    if (!InReversePool(base, lookup)) ThrowNoChannel(false, base);
    HttpClientConnection* connection = GetAdminConnectionObject(base, lookup);
    if (!connection) ThrowNoChannel(true, base);
    HttpOutputRequest request;
    try {
        request = connection->CreateRequest(HttpMethod(HttpMethod::GET), base, config_.GetNuvServer(), false, targetId);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRcTracer, 9, "HttpClientImpl::CreateRcRequest() " << e.what());
        // A connection that could not create the request is shut down and destroyed before the
        // exception goes on to the caller.
        connection->Shutdown();
        Destroy(connection);
        throw;
    }
    try {
        request->SetNewCreatedFlag(true);
        request->SetTargetId(targetId.IsEmpty() ? KaPaxStr::String_t("unknown") : targetId);
        // The server on the other side gets the key in NUVRcConnKey and this client's own server
        // URI in NUVRcURI. A failure setting these is traced and rethrown, and the connection is
        // left as it is.
        request->SetHeader(HttpHeaderKey("NUVRcConnKey"), key.c_str());
        request->SetHeader(HttpHeaderKey("NUVRcURI"), GetServerUri().ToString().c_str());
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRcTracer, 9, "HttpClientImpl::CreateRcRequest() " << e.what());
        throw;
    }
    return request;
}

}  // namespace KaNuvHttp
