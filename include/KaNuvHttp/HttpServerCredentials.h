// Server-side credentials provider: which realm and schemes protect a target,
// and the stored credentials text of a user in that realm. Applications derive
// from it or use DefaultServerCredentials.
#pragma once
#include "KaNuvHttp/HttpCredentials.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpServerCredentials : public HttpCredentials {
public:
    enum Status {
        CredentialsFound = 0,
        // No realm protects the target.
        NoRealm = 1,
        // A realm protects the target but holds no credentials for the user.
        UnknownUser = 2,
    };

    ~HttpServerCredentials() override;

    // True with the realm and the allowed schemes (bits of E) when one protects
    // the target. This default knows none and leaves the outputs untouched.
    virtual bool GetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target, KaPaxArray::CharArray_t& realm,
                                int& schemes) const;
    // The credentials text stored for the user in the target's realm. This default
    // answers NoRealm and leaves the output untouched.
    virtual Status GetCredentials(const HttpMethod& method, const KaPaxNet::URI_t& target, const char* user, E scheme,
                                  KaPaxArray::CharArray_t& credentials) const;
};

}  // namespace KaNuvHttp
