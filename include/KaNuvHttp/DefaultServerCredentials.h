// In-memory server credentials provider: realm and allowed schemes by target,
// and credentials texts by realm and user. Safe to use from several
// connections and threads at once.
#pragma once
#include <memory>
#include "KaNuvHttp/HttpServerCredentials.h"

namespace KaNuvHttp {

class DefaultServerCredentials : public HttpServerCredentials {
public:
    // The realm of targets that pass without credentials.
    static constexpr const char* AnonymousRealm = "anonymousNUVInternal";

    DefaultServerCredentials();
    ~DefaultServerCredentials() override;
    DefaultServerCredentials(const DefaultServerCredentials&) = delete;
    DefaultServerCredentials& operator=(const DefaultServerCredentials&) = delete;

    KaPaxArray::CharArray_t CreateCredentials(E scheme, const char* user, const char* password,
                                              const char* realm) const override;
    // The realm of the longest registered target that is the request's target or
    // one of its parents, "/" last.
    bool GetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target, KaPaxArray::CharArray_t& realm,
                        int& schemes) const override;
    // The scheme takes no part in the lookup.
    Status GetCredentials(const HttpMethod& method, const KaPaxNet::URI_t& target, const char* user, E scheme,
                          KaPaxArray::CharArray_t& credentials) const override;

    void SetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target, int schemes, const char* realm);
    // The target passes without credentials (realm AnonymousRealm, schemes 0).
    void SetUnprotectedTarget(const HttpMethod& method, const KaPaxNet::URI_t& target);
    // Empty credentials change nothing; the scheme takes no part.
    void SetUserCredentials(const char* user, const char* realm, E scheme, const KaPaxArray::CharArray_t& credentials);

private:
    struct State;
    State& GetState(const char* member) const;
    bool FindTarget(State& s, const HttpMethod& method, const KaPaxNet::URI_t& target, std::string& realm,
                    int& schemes) const;

    std::unique_ptr<State> state_;
};

}  // namespace KaNuvHttp
