// Looks at the TLS files a server's settings name when the server starts listening, so that
// an operator hears of a certificate or key that cannot be used before the first client does.
#pragma once
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxMsg/MessageList_t.h"

namespace KaNuvHttp {

class TlsSettingsCheck {
public:
    TlsSettingsCheck() = delete;

    // The files named by SSL_OWN_CERTIFICATE_FILENAME, SSL_PRIVATE_KEY_FILENAME and
    // SSL_CA_CERTIFICATE_FILENAME: each must be a readable regular file holding what the
    // setting says (the key opened with SSL_PRIVATE_KEY_PASSWORD and belonging to the
    // certificate). `errors` receives an error message for each file that cannot be used,
    // `warnings` one for a private key that users other than its owner may read.
    static void Check(const ServerConfig& settings, KaPaxMsg::MessageList_t& errors, KaPaxMsg::MessageList_t& warnings);
};

}  // namespace KaNuvHttp
