// Base of the HTTP credential providers: turns a user's password into the
// credentials text that providers hold and hand out instead of the password.
#pragma once
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class HttpCredentials {
public:
    // Authentication schemes; used as bits (3 both) where a set of schemes is meant.
    enum E { Basic = 1, Digest = 2 };

    HttpCredentials() = default;
    virtual ~HttpCredentials();

    // Basic: Base64 of "user:password" (the realm is not used). Digest: lower-case
    // hexadecimal MD5 of "user:realm:password". Any other scheme value: "".
    // A null text counts as the empty text.
    virtual KaPaxArray::CharArray_t CreateCredentials(E scheme, const char* user, const char* password,
                                                      const char* realm) const;
};

}  // namespace KaNuvHttp
