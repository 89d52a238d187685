// The older file-transfer client's engine: its own HTTP client, the configured tries and block
// sizes, and what it keeps of the last reply.
#pragma once
#include "KaNuvFx/HttpFxClient.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvHttp {

class FxClientImpl : public KaPaxRef::RefCounted_t {
public:
    // Tries of a transfer and block sizes in bytes when the configuration sets none.
    static constexpr int DefaultMaxRetries = 3;
    static constexpr int DefaultBufferBytes = 1024;

    FxClientImpl(const KaPaxConfig::Configuration_t& config, const HttpClientCredentials* credentials,
                 const char* identity);
    ~FxClientImpl() override;
    void DestroyThis() override { delete this; }

    HttpStatus GetFile(const KaPaxStr::String_t& localFile, const KaPaxNet::URI_t& uri,
                       const KaPaxStr::String_t& remoteName, int firstByte, int lastByte, FxClient::F1 mode);
    HttpStatus PutFile(const KaPaxNet::URI_t& uri, const KaPaxStr::String_t& localFile,
                       const KaPaxStr::String_t& remoteName, int firstByte, int lastByte, FxClient::F1 mode);
    void SetProxyInformationProvider(const HttpProxyInformation* provider) const;
    const char* GetOriginatorID() const { return originatorId_.c_str(); }
    bool Authenticated() const { return authenticated_; }
    int GetMaximumRetries() const { return maxRetries_; }
    int GetOutputBufferSize() const { return outputBufferBytes_; }
    int GetInputBufferSize() const { return inputBufferBytes_; }
    // Keeps the originator ID and the authenticated flag of a reply.
    void Received(const HttpInputResponse& reply);

private:
    int maxRetries_ = DefaultMaxRetries;
    int outputBufferBytes_ = DefaultBufferBytes;
    int inputBufferBytes_ = DefaultBufferBytes;
    bool authenticated_ = false;
    KaPaxArray::CharArray_t originatorId_;
    HttpClient client_;
};

}  // namespace KaNuvHttp
