/*
 * Builds the credential text for an HTTP scheme from a user, a password and a realm, reading any
 * null argument as empty. Basic gives the Base64 of "user:password", Digest gives the MD5 of
 * "user:realm:password", and any other scheme gives an empty array.
 */
#include "KaNuvHttp/HttpCredentials.h"
#include <string>
#include "KaNuvHttp/Encode.h"

namespace KaNuvHttp {

HttpCredentials::~HttpCredentials() = default;

KaPaxArray::CharArray_t HttpCredentials::CreateCredentials(E scheme, const char* user, const char* password,
                                                           const char* realm) const {
    std::string text(user ? user : "");
    switch (scheme) {
        case Basic:
            text.append(":").append(password ? password : "");
            return Encode::Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
        case Digest:
            text.append(":").append(realm ? realm : "").append(":").append(password ? password : "");
            return Encode::MD5Encode(reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
        default: return KaPaxArray::CharArray_t();
    }
}

}  // namespace KaNuvHttp
