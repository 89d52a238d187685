// Builds an OpenSSL context from resolved settings (own certificate, trust and
// level), applying the layer's safety rules. SslContextCache decides when one is built.
#pragma once
#include <openssl/ssl.h>
#include <memory>
#include <string>
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {

class SslContextFactory {
public:
    // Longest certificate chain accepted from a peer (certificates above the peer's own); longer ones fail
    // verification.
    static constexpr int MaxVerifyDepth = 10;
    // A server context keeps at most this many sessions for resumption by session ID or by
    // a TLS 1.3 ticket, which names a cached session; the oldest go first.
    static constexpr long MaxCachedSessions = 1024;
    // A session (cached or in a ticket) resumes at most this long after its full handshake.
    static constexpr long SessionLifetimeSeconds = 300;
    // Tickets a TLS 1.3 server sends on a connection, with the first bytes it writes there.
    static constexpr size_t TicketsPerHandshake = 1;

    struct CtxFree {
        void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
    };
    using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

    // Everything a context depends on, with the process-wide and key-store defaults
    // already put in.
    struct Settings {
        bool server = false;
        KaPaxStr::String_t certificateFile;  // "" : no own certificate
        KaPaxStr::String_t keyFile;
        KaPaxStr::String_t password;
        KaPaxStr::String_t trustedFile;  // "" : the system's trust store (client), no client certificates (server)
        SslConnection::EncryptionLevel level = SslConnection::EncryptionLevel::Unset;
        SslConnection::ClientVerificationMode mode = SslConnection::ClientVerificationMode::Unset;
    };

    // A new context; `ownId` receives the common name of the own certificate, ""
    // without one. Throws SecSslException.
    static CtxPtr Create(const Settings& settings, KaPaxStr::String_t& ownId);

    // A client that trusts a configured file checks a server certificate that names
    // hosts (DNS or IP subject alternative names) against the host the session is made
    // with: the SSL object's app data, a `const std::string*`. Certificates without
    // such names pass on their chain alone (node certificates name a core ID instead).
    static bool MatchesNamedHost(X509* certificate, const std::string& host);

private:
    static void ApplyLevel(SSL_CTX* ctx, SslConnection::EncryptionLevel level);
    static void LoadOwnCertificate(SSL_CTX* ctx, const KaPaxStr::String_t& certificateFile,
                                   const KaPaxStr::String_t& keyFile, const KaPaxStr::String_t& password);
    static void ApplyTrust(SSL_CTX* ctx, const Settings& settings);
    static void BuildOwnChain(SSL_CTX* ctx);
    static void EnableResumption(SSL_CTX* ctx, const Settings& settings);
};

}  // namespace KaSecSsl
