/*
 * Default credential provider: the destructor does nothing, and both lookups return false without
 * filling any output, so no realm and no credentials are supplied.
 */
#include "KaNuvHttp/HttpClientCredentials.h"

namespace KaNuvHttp {

HttpClientCredentials::~HttpClientCredentials() = default;

bool HttpClientCredentials::GetTargetRealm(const HttpMethod&, const KaPaxNet::URI_t&, KaPaxArray::CharArray_t&) const {
    return false;
}

bool HttpClientCredentials::GetCredentials(const char*, KaPaxArray::CharArray_t&, E&, KaPaxArray::CharArray_t&) const {
    return false;
}

}  // namespace KaNuvHttp
