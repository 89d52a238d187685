/*
 * Default credential hooks for the server: unless overridden, no target realm is found and every
 * credential request answers NoRealm, so realm and credential output arguments are left untouched.
 */
#include "KaNuvHttp/HttpServerCredentials.h"

namespace KaNuvHttp {

HttpServerCredentials::~HttpServerCredentials() = default;

bool HttpServerCredentials::GetTargetRealm(const HttpMethod&, const KaPaxNet::URI_t&, KaPaxArray::CharArray_t&,
                                           int&) const {
    return false;
}

HttpServerCredentials::Status HttpServerCredentials::GetCredentials(const HttpMethod&, const KaPaxNet::URI_t&,
                                                                    const char*, E, KaPaxArray::CharArray_t&) const {
    return NoRealm;
}

}  // namespace KaNuvHttp
