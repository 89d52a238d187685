// The HTTP client: sends requests over pooled kept-alive connections. Copies
// share one engine, which lives until the last copy (and its requests) let go.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/HttpClientCredentials.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpProxyInformation.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpClientImpl;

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
