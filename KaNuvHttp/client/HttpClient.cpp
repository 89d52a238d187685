/*
 * Forwards every HttpClient call to its HttpClientImpl through NUV_IMPL, and keeps one
 * process-wide client that GetGlobalClient builds from configuration on first use and
 * SetGlobalClient can replace. The URI stream classes read with a GET and write with a POST
 * through that global client, each request unpipelined and set to close its connection, and fail
 * with an IOException for any status but 200. Four provider objects, one per scheme and direction,
 * are built at static initialization and hand out these streams.
 */
#include "KaNuvHttp/HttpClient.h"
#include <new>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/UriInputProvider_t.h"
#include "KaPaxNet/UriOutputProvider_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// The process-wide client and the mutex that guards every read and write of it.
struct GlobalClient {
    KaPaxThread::Mutex_t mutex;
    HttpClient client;
};

// A function-local static is built on first call, thread-safely since C++11, and so does not
// depend on the order in which static objects of other files are initialized.
GlobalClient& Global() {
    static GlobalClient global;
    return global;
}

}  // namespace

// Streams by URI for the schemes "http" and "https": a GET to read, a POST to write,
// through the process-wide client. Only a 200 counts as success.
namespace HttpClient_LNS {

// The message carries the URI text and the status message.
[[noreturn]] void ThrowStatus(const KaPaxNet::URI_t& uri, const HttpStatus& status) {
    NUV_THROW(KaPaxIo::IOException_t, HttpClient,
              KaNuvCore::Messages::Error(KaNuvCore::Messages::UriStatus) << uri.ToString() << status.GetMsg());
}

class HttpUriInputStreamImpl : public KaPaxNet::UriInputStreamImpl_t {
public:
    explicit HttpUriInputStreamImpl(const KaPaxNet::URI_t& uri) : UriInputStreamImpl_t(uri) {
        NUV_METHOD_TRACE(GetHttpProcTracer, "HttpUriInputStreamImpl constructor");
        // pipeline false: the request is not queued behind others on a shared connection.
        HttpOutputRequest request = HttpClient::GetGlobalClient().CreateRequest(HttpMethod::GET, uri, false);
        // The GET has an empty body, and closing the request finishes sending it before the
        // response is awaited.
        request.SetBodyLength(0);
        request.SetConnectionClose();
        request.Close();
        HttpInputResponse response = request.ReceiveResponse();
        // On a non-200 status the response is closed before the throw: a constructor that throws
        // leaves the object unfinished, so its destructor never runs to close it.
        if (!(response.GetStatus() == HttpStatus::OK)) {
            response.Close();
            ThrowStatus(uri, response.GetStatus());
        }
        // Only a 200 response is kept; Read and Available pass straight to it.
        response_ = response;
    }
    ~HttpUriInputStreamImpl() override {
        try {
            NUV_METHOD_TRACE(GetHttpProcTracer, "HttpUriInputStreamImpl destructor");
            Close();
        } catch (...) {
        }
    }
    int Read(char* buffer, int length) override { return response_.Read(buffer, length); }
    int Available() override { return response_.Available(); }
    void Close() override {
        // response_ is cleared before its close, so a repeated Close, such as the destructor's
        // after an explicit one, returns at once even if the first close threw.
        if (response_.IsNull()) return;
        HttpInputResponse response = response_;
        response_ = HttpInputResponse();
        response.Close();
    }
    void DestroyThis() override { delete this; }

private:
    HttpInputResponse response_;
};

class HttpUriOutputStreamImpl : public KaPaxNet::UriOutputStreamImpl_t {
public:
    explicit HttpUriOutputStreamImpl(const KaPaxNet::URI_t& uri) : UriOutputStreamImpl_t(uri) {
        NUV_METHOD_TRACE(GetHttpProcTracer, "HttpUriOutputStreamImpl constructor");
        // The request is made at construction; Write and Flush stream the POST body into it.
        request_ = HttpClient::GetGlobalClient().CreateRequest(HttpMethod::POST, uri, false);
        request_.SetConnectionClose();
    }
    ~HttpUriOutputStreamImpl() override {
        try {
            NUV_METHOD_TRACE(GetHttpProcTracer, "HttpUriOutputStreamImpl destructor");
        } catch (...) {
        }
    }
    void Write(const char* data, int length) override { request_.Write(data, length); }
    void Flush() override { request_.Flush(); }
    // The body ends at Close, only then is the response read, and its status decides success after
    // the response has been closed.
    void Close() override {
        if (request_.IsNull()) return;
        request_.Close();
        HttpInputResponse response = request_.ReceiveResponse();
        const HttpStatus status = response.GetStatus();
        response.Close();
        if (!(status == HttpStatus::OK)) ThrowStatus(request_.GetURI(), status);
        // request_ is reset only after a 200, so a later Close on a finished stream returns at
        // once.
        request_ = HttpOutputRequest();
    }
    void DestroyThis() override { delete this; }

private:
    HttpOutputRequest request_;
};

// The scheme is a non-type template argument of type const char*, which needs an object with
// linkage such as the constexpr arrays below; each scheme gives a distinct provider type.
template <const char* Scheme>
class InputProvider : public KaPaxNet::UriInputProvider_t {
public:
    InputProvider() : UriInputProvider_t(KaPaxStr::String_t(Scheme)) {}
    KaPaxNet::UriInputStreamImpl_t* CreateInputStream(const KaPaxNet::URI_t& uri) override {
        // std::nothrow yields null only when allocation fails; an exception from the stream's
        // constructor, such as a non-200 status, still reaches the caller.
        return new (std::nothrow) HttpUriInputStreamImpl(uri);
    }
};

template <const char* Scheme>
class OutputProvider : public KaPaxNet::UriOutputProvider_t {
public:
    OutputProvider() : UriOutputProvider_t(KaPaxStr::String_t(Scheme)) {}
    KaPaxNet::UriOutputStreamImpl_t* CreateOutputStream(const KaPaxNet::URI_t& uri) override {
        return new (std::nothrow) HttpUriOutputStreamImpl(uri);
    }
};

constexpr char Http[] = "http";
constexpr char Https[] = "https";
using HttpInputProvider = InputProvider<Http>;
using HttpOutputProvider = OutputProvider<Http>;
using HttpsInputProvider = InputProvider<Https>;
using HttpsOutputProvider = OutputProvider<Https>;

// Registered while the library is loaded, in this order.
HttpInputProvider httpInputProvider;
HttpOutputProvider httpOutputProvider;
HttpsInputProvider httpsInputProvider;
HttpsOutputProvider httpsOutputProvider;

}  // namespace HttpClient_LNS

KaPaxArray::CharArray_t HttpProxyInformation::GetProxy(const char*) const {
    KaNuvCore::ExceptionTracer::TraceThrow(KaNuvCore::ExceptionTracer::HttpClient, "KaPaxMsg::IllegalStateError_t",
                                           KaPaxMsg::Message_t("Method not implemented", KaPaxMsg::Severity_t::Error),
                                           __FILE__, __LINE__);
    throw KaPaxMsg::IllegalStateError_t("Method not implemented");
}

// Without a core id the engine gets "unknown".
HttpClient::HttpClient(const KaPaxConfig::Configuration_t& configuration) {
    NUV_CREATE_IMPL(HttpClientImpl, HttpClient, "HttpClient::HttpClient", configuration, "unknown");
}

HttpClient::HttpClient(const KaPaxConfig::Configuration_t& configuration, const char* coreId) {
    NUV_CREATE_IMPL(HttpClientImpl, HttpClient, "HttpClient::HttpClient", configuration, coreId);
}

// Wraps an engine that already exists instead of building one from configuration.
HttpClient::HttpClient(HttpClientImpl* engine) : Object(engine) {}

HttpClient::~HttpClient() = default;

// Casts the stored impl to the engine type.
HttpClientImpl* HttpClient::operator->() const noexcept { return static_cast<HttpClientImpl*>(impl); }

KaPaxArray::CharArray_t HttpClient::GetHttpProxy(const KaPaxArray::CharArray_t& host) {
    return NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::GetHttpProxy()")->GetHttpProxy(host);
}

void HttpClient::CloseUnusedConnections() {
    HttpClientImpl* engine = NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::CloseUnusedConnections()");
    try {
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

// The int argument is not used.
void HttpClient::SetClientCredentialsProvider(const HttpClientCredentials* provider, int) const {
    NUV_IMPL(HttpClientImpl, HttpClient, "HttpClient::SetClientCredentialsProvider()")
        ->SetClientCredentialsProvider(provider);
}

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

// This overload always asks for a stream-based request; the four-argument one lets the caller
// choose.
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

// The IP cache calls go straight to IPCache and do not use this client's engine.
void HttpClient::InsertIntoIPCache(const KaPaxArray::CharArray_t& ip, const KaPaxArray::CharArray_t& host) {
    IPCache::AddToIPCache(ip, host);
}

void HttpClient::DeleteFromIPCache(const KaPaxArray::CharArray_t& host) { IPCache::DeleteFromIPCache(host); }

void HttpClient::ClearIPCache() { IPCache::ClearIPCache(); }

// The check and the build both run under the global mutex, so concurrent first calls build a
// single client.
HttpClient HttpClient::GetGlobalClient() {
    GlobalClient& global = Global();
    KaPaxThread::MutexLock_t guard(global.mutex);
    if (global.client.IsNull()) {
        // The core id comes from CORE_ID in the "sec.core" namespace of the application's resource
        // group; when it is empty, the one-argument constructor gives the engine "unknown".
        const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        const std::string coreId =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("sec.core"), group).Open().GetAttrValue("CORE_ID").Std();
        KaPaxConfig::Configuration_t http =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
        // HARG_ID is set to the resource group in the opened configuration before the client is
        // built from it.
        http.SetAttrValue("HARG_ID", group.c_str());
        HttpClient client = coreId.empty() ? HttpClient(http) : HttpClient(http, coreId.c_str());
        // A configuration with no NUV_SERVER value turns NUV server mode off explicitly.
        if (http.GetAttrValue("NUV_SERVER").IsEmpty()) client.SetNuvServer(false);
        global.client = client;
    }
    return global.client;
}

void HttpClient::SetGlobalClient(const HttpClient& client) {
    GlobalClient& global = Global();
    KaPaxThread::MutexLock_t guard(global.mutex);
    global.client = client;
}

// Never creates the global client: when none is built yet it does nothing.
void CloseGlobalClientUnusedConnections() noexcept {
    try {
        HttpClient client;
        {
            GlobalClient& global = Global();
            KaPaxThread::MutexLock_t guard(global.mutex);
            // The client is taken under the mutex and the lock is released before connections are
            // closed, so GetGlobalClient and SetGlobalClient are not held up meanwhile.
            client = global.client;
        }
        if (!client.IsNull()) client.CloseUnusedConnections();
    } catch (...) {
        // Closing what nobody uses has nothing to report to the caller.
    }
}

}  // namespace KaNuvHttp
