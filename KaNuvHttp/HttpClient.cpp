/*
 * Gives a handle whose methods look up the HttpClientImpl engine through NUV_IMPL and forward to
 * it. The CreateRequest overloads differ only in how they fill HttpOutputRequest::Options before
 * handing over. The IP cache calls go straight to the process-wide IPCache and do not touch the
 * engine. GetGlobalClient builds one shared client from configuration on first use, under a mutex,
 * and SetGlobalClient replaces it under the same mutex.
 */
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// The process-wide client and the mutex that guards every read and write of it.
struct GlobalClient {
    KaPaxThread::Mutex_t mutex;
    // GetGlobalClient tests it with IsNull and builds it when that is true.
    HttpClient client;
};

// A function-local static, so it is built on the first call, and C++ makes that first construction
// happen once even when threads race.
GlobalClient& Global() {
    static GlobalClient global;
    return global;
}

}  // namespace

// Ignores the host and always throws IllegalStateError_t after tracing it. When
// HttpClientConnection::GetProxy reaches this, it catches the throw and falls back to the
// configured proxy.
KaPaxArray::CharArray_t HttpProxyInformation::GetProxy(const char*) const {
    KaNuvCore::ExceptionTracer::TraceThrow(KaNuvCore::ExceptionTracer::HttpClient, "KaPaxMsg::IllegalStateError_t",
                                           KaPaxMsg::Message_t("Method not implemented", KaPaxMsg::Severity_t::Error),
                                           __FILE__, __LINE__);
    throw KaPaxMsg::IllegalStateError_t("Method not implemented");
}

// Without a core id the engine is given "unknown".
HttpClient::HttpClient(const KaPaxConfig::Configuration_t& configuration) {
    NUV_CREATE_IMPL(HttpClientImpl, HttpClient, "HttpClient::HttpClient", configuration, "unknown");
}

HttpClient::HttpClient(const KaPaxConfig::Configuration_t& configuration, const char* coreId) {
    NUV_CREATE_IMPL(HttpClientImpl, HttpClient, "HttpClient::HttpClient", configuration, coreId);
}

// Wraps an engine that is already built instead of creating one through NUV_CREATE_IMPL.
HttpClient::HttpClient(HttpClientImpl* engine) : Object(engine) {}

HttpClient::~HttpClient() = default;

// Casts impl directly, without the NUV_IMPL lookup that the other members go through.
HttpClientImpl* HttpClient::operator->() const noexcept { return static_cast<HttpClientImpl*>(impl); }

KaPaxArray::CharArray_t HttpClient::GetHttpProxy(const KaPaxArray::CharArray_t& host) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::GetHttpProxy()")->GetHttpProxy(host);
}

void HttpClient::CloseUnusedConnections() {
    HttpClientImpl* engine = NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CloseUnusedConnections()");
    try {
        // Always passes true to the engine.
        engine->CloseUnusedConnections(true);
    } catch (...) {
        // Closing what nobody uses has nothing to report to the caller.
    }
}

void HttpClient::SetApplicationInfo(const char* name, const char* version) {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::SetApplicationInfo()")->SetApplicationInfo(name, version);
}

void HttpClient::SetNuvServer(bool on) {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::SetNuvServer()")->SetNuvServer(on);
}

// The int argument is ignored; only the provider reaches the engine.
void HttpClient::SetClientCredentialsProvider(const HttpClientCredentials* provider, int) const {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::SetClientCredentialsProvider()")
        ->SetClientCredentialsProvider(provider);
}

// The int argument is ignored here as well.
void HttpClient::SetProxyCredentialsProvider(const HttpClientCredentials* provider, int) const {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::SetProxyCredentialsProvider()")
        ->SetProxyCredentialsProvider(provider);
}

void HttpClient::SetHttpProxyInformationProvider(const HttpProxyInformation* provider) const {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::SetHttpProxyInformationProvider()")
        ->SetHttpProxyInformationProvider(provider);
}

HttpOutputRequest HttpClient::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri) const {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CreateRequest()")->CreateRequest(method, uri);
}

// Sets memory-based off explicitly, whereas the two-argument form leaves the engine's default
// options.
HttpOutputRequest HttpClient::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri, bool pipeline) const {
    HttpClientImpl* engine = NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CreateRequest()");
    HttpOutputRequest::Options options;
    options.PipelineRequest(pipeline).SetMemoryBased(false);
    return engine->CreateRequest(method, uri, options);
}

HttpOutputRequest HttpClient::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri, bool pipeline,
                                            bool memoryBased) const {
    HttpClientImpl* engine = NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CreateRequest()");
    HttpOutputRequest::Options options;
    options.PipelineRequest(pipeline).SetMemoryBased(memoryBased);
    return engine->CreateRequest(method, uri, options);
}

HttpOutputRequest HttpClient::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri,
                                            const HttpOutputRequest::Options& options) const {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CreateRequest()")->CreateRequest(method, uri, options);
}

// Static like its neighbours: it changes the IPCache shared by the whole process, not anything of
// this client.
void HttpClient::InsertIntoIPCache(const KaPaxArray::CharArray_t& ip, const KaPaxArray::CharArray_t& host) {
    IPCache::AddToIPCache(ip, host);
}

void HttpClient::DeleteFromIPCache(const KaPaxArray::CharArray_t& host) { IPCache::DeleteFromIPCache(host); }

void HttpClient::ClearIPCache() { IPCache::ClearIPCache(); }

// Under the mutex, an empty global client is built from configuration: CORE_ID from "sec.core" in
// the application's resource group, and settings from "nuv.http" in the same group. Later calls
// return the same handle until SetGlobalClient replaces it.
HttpClient HttpClient::GetGlobalClient() {
    GlobalClient& global = Global();
    KaPaxThread::MutexLock_t guard(global.mutex);
    if (global.client.IsNull()) {
        const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        const std::string coreId =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("sec.core"), group).Open().GetAttrValue("CORE_ID").Std();
        KaPaxConfig::Configuration_t http =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
        // Set before the client is constructed, so the engine's configuration carries the resource
        // group.
        http.SetAttrValue("HARG_ID", group.c_str());
        // An empty core id picks the constructor that supplies "unknown".
        HttpClient client = coreId.empty() ? HttpClient(http) : HttpClient(http, coreId.c_str());
        // Only an empty NUV_SERVER attribute switches the NUV server mode off; otherwise the
        // engine keeps its own setting.
        if (http.GetAttrValue("NUV_SERVER").IsEmpty()) client.SetNuvServer(false);
        global.client = client;
    }
    return global.client;
}

// A null client here makes the next GetGlobalClient build a fresh one from configuration.
void HttpClient::SetGlobalClient(const HttpClient& client) {
    GlobalClient& global = Global();
    KaPaxThread::MutexLock_t guard(global.mutex);
    global.client = client;
}

}  // namespace KaNuvHttp
