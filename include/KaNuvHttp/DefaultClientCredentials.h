// In-memory client credentials provider: realms by target and one user per
// realm. Safe to use from several connections and threads at once.
#pragma once
#include <memory>
#include "KaNuvHttp/HttpClientCredentials.h"

namespace KaNuvHttp {

class DefaultClientCredentials : public HttpClientCredentials {
public:
    DefaultClientCredentials();
    ~DefaultClientCredentials() override;
    DefaultClientCredentials(const DefaultClientCredentials&) = delete;
    DefaultClientCredentials& operator=(const DefaultClientCredentials&) = delete;

    KaPaxArray::CharArray_t CreateCredentials(E scheme, const char* user, const char* password,
                                              const char* realm) const override;
    // The realm of the longest registered target that is the request's target or
    // one of its parents below the root (a realm set for "/" protects "/" only).
    bool GetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target,
                        KaPaxArray::CharArray_t& realm) const override;
    // The user of the realm (matched case-sensitively).
    bool GetCredentials(const char* realm, KaPaxArray::CharArray_t& user, E& schemes,
                        KaPaxArray::CharArray_t& credentials) const override;

    void SetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target, const char* realm);
    // Replaces any earlier user of the realm.
    void SetUserCredentials(const char* user, const char* realm, E schemes, const KaPaxArray::CharArray_t& credentials);

private:
    struct State;
    State& GetState(const char* member) const;

    std::unique_ptr<State> state_;
};

}  // namespace KaNuvHttp
