// The older file-transfer client, kept in the HTTP namespace for applications written against
// it: transfers through an HTTP client of its own, one connection per transfer, and reports the
// raw HTTP status of the last reply. One transfer at a time per client.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/HttpClientCredentials.h"
#include "KaNuvHttp/HttpProxyInformation.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class FxClientImpl;

class FxClient : public KaNuvCore::Object {
public:
    // What happens to the destination of a transfer (the values of KaNuvFx::FxClient::FxMode).
    enum F1 : int { Overwrite = 0, Create = 1, Append = 2, Resume = 3 };

    FxClient() = default;
    // `identity` is the core ID the client uses when the configuration names none.
    FxClient(const KaPaxConfig::Configuration_t& config, const HttpClientCredentials* credentials,
             const char* identity);
    ~FxClient() override;

    HttpStatus GetFile(const KaPaxStr::String_t& localFile, KaPaxNet::URI_t uri, const KaPaxStr::String_t& remoteName,
                       F1 mode) const;
    HttpStatus GetFile(const KaPaxStr::String_t& localFile, KaPaxNet::URI_t uri, const KaPaxStr::String_t& remoteName,
                       int firstByte, int lastByte, F1 mode) const;
    HttpStatus PutFile(KaPaxNet::URI_t uri, const KaPaxStr::String_t& localFile, const KaPaxStr::String_t& remoteName,
                       F1 mode) const;
    HttpStatus PutFile(KaPaxNet::URI_t uri, const KaPaxStr::String_t& localFile, const KaPaxStr::String_t& remoteName,
                       int firstByte, int lastByte, F1 mode) const;
    void SetProxyInformationProvider(const HttpProxyInformation* provider) const;
    // The originator ID of the last reply ("" before the first).
    const char* GetOriginatorID() const;
    // Whether the last reply came from an authenticated server.
    bool Authenticated() const;
    // The engine; null for an empty handle.
    FxClientImpl* operator->() const;
};

}  // namespace KaNuvHttp
