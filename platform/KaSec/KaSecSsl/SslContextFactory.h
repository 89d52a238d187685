// Builds the OpenSSL context of one connection from its options and the
// process-wide trusted certificates, applying the layer's safety rules.
#pragma once
#include <openssl/ssl.h>
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {

class SslContextFactory {
public:
    // Longest certificate chain accepted from a peer (certificates above the peer's own); longer ones fail
    // verification.
    static constexpr int MaxVerifyDepth = 10;
    // A new context (owned by the caller); `ownId` receives the common name of the own
    // certificate, "" without one. Throws SecSslException.
    static SSL_CTX* Create(bool server, const SslConnection::Options& options, KaPaxStr::String_t& ownId);

private:
    static void ApplyLevel(SSL_CTX* ctx, SslConnection::EncryptionLevel level);
    static void LoadOwnCertificate(SSL_CTX* ctx, const KaPaxStr::String_t& certificateFile,
                                   const KaPaxStr::String_t& keyFile, const KaPaxStr::String_t& password);
    static void ApplyTrust(SSL_CTX* ctx, bool server, const SslConnection::Options& options);
};

}  // namespace KaSecSsl
