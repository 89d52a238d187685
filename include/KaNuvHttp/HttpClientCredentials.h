// Client-side credentials provider: which realm protects a target, and which
// user and credentials text answer a realm's challenge. Applications derive
// from it or use DefaultClientCredentials.
#pragma once
#include "KaNuvHttp/HttpCredentials.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpClientCredentials : public HttpCredentials {
public:
    ~HttpClientCredentials() override;

    // True with the realm when one protects the target. This default knows none
    // and leaves the output untouched.
    virtual bool GetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target,
                                KaPaxArray::CharArray_t& realm) const;
    // True with the user, the schemes it may answer with and its credentials text
    // (as CreateCredentials makes it). This default knows none and leaves the outputs untouched.
    virtual bool GetCredentials(const char* realm, KaPaxArray::CharArray_t& user, E& schemes,
                                KaPaxArray::CharArray_t& credentials) const;
};

}  // namespace KaNuvHttp
