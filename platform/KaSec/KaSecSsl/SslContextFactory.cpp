#include "KaSecSsl/SslContextFactory.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/PemFile.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SslSessionCache.h"
#include "KaSecCore/OpenSslThreads.h"

namespace KaSecSsl {

namespace {

using Level = SslConnection::EncryptionLevel;
using Mode = SslConnection::ClientVerificationMode;

// Lowest OpenSSL security level for every connection: 112-bit keys, no SHA-1 signatures.
constexpr int SecurityLevel = 2;

constexpr const char* FullCiphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:ECDHE+AES:DHE+AES:"
    "!aNULL:!eNULL:!MD5:!RC4:!3DES:!DSS:!PSK:!SRP:!CAMELLIA:!ARIA";
constexpr const char* BestCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
constexpr const char* BestSuites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

[[noreturn]] void Fail(const std::string& what) {
    throw SecSslException(KaSecCore::OpenSslError::Describe(what.c_str()).c_str());
}

void WarnOnce(Level level) {
    static std::atomic<bool> warned[2] = {false, false};
    int i = level == Level::None ? 0 : 1;
    if (warned[i].exchange(true)) return;
    KaPaxLog::Log(KaPaxMsg::MessageList_t(KaPaxMsg::CreateWarn_t(
        level == Level::None ? "SSL encryption level None is no longer supported; the connections use level Full."
                             : "SSL encryption level Export is no longer supported; the connections use level Full.")));
}

// Accepts any client chain so that an Anonymous server still talks to clients whose
// certificate does not verify; their result is kept and GetPeerId stays empty.
int AcceptAndRecord(int, X509_STORE_CTX*) { return 1; }

struct NamesFree {
    void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
};

bool NamesAHost(X509* certificate) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        int type = sk_GENERAL_NAME_value(names.get(), i)->type;
        if (type == GEN_DNS || type == GEN_IPADD) return true;
    }
    return false;
}

// The chain's own verdict stands; on a good server certificate that names hosts, the
// session's host must be one of them.
int VerifyNamedHost(int ok, X509_STORE_CTX* store) {
    if (ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* host = ssl ? static_cast<const std::string*>(SSL_get_app_data(ssl)) : nullptr;
    if (!certificate || !NamesAHost(certificate)) return ok;
    if (host && SslContextFactory::MatchesNamedHost(certificate, *host)) return ok;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

}  // namespace

bool SslContextFactory::MatchesNamedHost(X509* certificate, const std::string& host) {
    if (host.empty()) return false;
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
        return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    return X509_check_host(certificate, host.data(), host.size(),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

void SslContextFactory::ApplyLevel(SSL_CTX* ctx, Level level) {
    if (level == Level::None || level == Level::Export) WarnOnce(level);
    const bool best = level == Level::Best;
    if (SSL_CTX_set_cipher_list(ctx, best ? BestCiphers : FullCiphers) != 1) Fail("Cannot set the SSL cipher list");
    if (best && SSL_CTX_set_ciphersuites(ctx, BestSuites) != 1) Fail("Cannot set the TLS 1.3 cipher suites");
}

void SslContextFactory::LoadOwnCertificate(SSL_CTX* ctx, const KaPaxStr::String_t& certificateFile,
                                           const KaPaxStr::String_t& keyFile, const KaPaxStr::String_t& password) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1)
        Fail("Cannot use the own certificate file '" + certificateFile.Std() + "'");
    std::string secret = password.Std();
    SSL_CTX_set_default_passwd_cb(ctx, &KaSecCore::PemFile::PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &secret);
    int ok = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (ok != 1) Fail("Cannot use the private key file '" + keyFile.Std() + "' (wrong password or not a PEM key)");
    if (SSL_CTX_check_private_key(ctx) != 1)
        Fail("The private key in '" + keyFile.Std() + "' does not belong to the certificate in '" +
             certificateFile.Std() + "'");
}

void SslContextFactory::ApplyTrust(SSL_CTX* ctx, const Settings& settings) {
    const KaPaxStr::String_t& trusted = settings.trustedFile;
    SSL_CTX_set_verify_depth(ctx, MaxVerifyDepth);

    if (!trusted.IsEmpty() && SSL_CTX_load_verify_locations(ctx, trusted.c_str(), nullptr) != 1)
        Fail("Cannot load the trusted certificates file '" + trusted.Std() + "'");

    if (!settings.server) {
        if (trusted.IsEmpty()) {
            // The system's store vouches for any public name: each session sets its host
            // for OpenSSL's own host-name check.
            if (SSL_CTX_set_default_verify_paths(ctx) != 1) Fail("Cannot load the system's trusted certificates");
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyNamedHost);
        }
        return;
    }

    const bool require = settings.mode == Mode::RequireCertificate;
    if (trusted.IsEmpty()) {
        if (require) throw SecSslException("Client certificates are required, but no trusted certificates file is set");
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return;
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(trusted.c_str());
    if (!names) Fail("No CA certificate in the trusted certificates file '" + trusted.Std() + "'");
    SSL_CTX_set_client_CA_list(ctx, names);
    if (require)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    else
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &AcceptAndRecord);
}

void SslContextFactory::BuildOwnChain(SSL_CTX* ctx) {
    // A certificate file that brings its chain is sent as it is.
    STACK_OF(X509)* given = nullptr;
    if (SSL_CTX_get0_chain_certs(ctx, &given) == 1 && given && sk_X509_num(given) > 0) return;
    // Otherwise OpenSSL would build the chain from the trusted certificates on every
    // handshake, verifying the own certificate each time, and send the self-signed root
    // along, which a peer must trust already and only decodes in vain. Built once here,
    // without that root, the chain is the same for every session of the context. Where
    // it cannot be built (a chain certificate below the security level), each handshake
    // goes on as before and fails as it did.
    if (SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR) <= 0)
        SSL_CTX_clear_chain_certs(ctx);
    ERR_clear_error();
}

void SslContextFactory::EnableResumption(SSL_CTX* ctx, const Settings& settings) {
    // A session resumes only in the context that made it: the session cache and the
    // ticket keys belong to the context, so other settings (certificate, trust, level,
    // verification mode), or the same ones after a changed file rebuilt the context,
    // never resume it; the session ID context, a digest of the settings, is checked at
    // every resumption too. A resumed session brings the peer's certificate and its
    // verification result along, so the peer ID, and every check made on it, is the
    // one of the full handshake.
    SSL_CTX_set_timeout(ctx, SessionLifetimeSeconds);
    if (settings.server) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        SSL_CTX_sess_set_cache_size(ctx, MaxCachedSessions);
        // None at the end of the handshake: each connection queues its tickets with its
        // first write (SslConnectionImpl), so they ride along with the first response.
        SSL_CTX_set_num_tickets(ctx, 0);
        // A ticket names a session of that cache: OpenSSL would otherwise serialize the
        // session into each ticket and decode it again, the client's certificate with it,
        // which costs a sixth of a whole handshake with a client certificate.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    } else {
        // Each context's SslSessionCache keeps its sessions per peer.
        SslSessionCache::Enable(ctx);
    }
    std::string identity(settings.server ? "S" : "C");
    for (const KaPaxStr::String_t* field : {&settings.certificateFile, &settings.keyFile, &settings.trustedFile}) {
        identity += std::to_string(field->Std().size()) + ':' + field->Std();
    }
    identity +=
        std::to_string(static_cast<int>(settings.level)) + ':' + std::to_string(static_cast<int>(settings.mode));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        SSL_CTX_set_session_id_context(ctx, digest, std::min<unsigned int>(length, SSL_MAX_SID_CTX_LENGTH)) != 1)
        Fail("Cannot set the SSL session context");
}

SslContextFactory::CtxPtr SslContextFactory::Create(const Settings& settings, KaPaxStr::String_t& ownId) {
    KaSecCore::OpenSslThreads::ReleaseStateAtThreadEnd();
    ERR_clear_error();
    CtxPtr ctx(SSL_CTX_new(settings.server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) Fail("Cannot create the SSL context");
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) Fail("Cannot set the lowest TLS version");
    SSL_CTX_set_security_level(ctx.get(), SecurityLevel);
    // No renegotiation (a DoS lever), no compression (CRIME), and a peer that ends
    // without a closing alert ends the stream: message framing above detects truncated
    // bodies.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                       SSL_OP_IGNORE_UNEXPECTED_EOF);
    EnableResumption(ctx.get(), settings);
    // Idle connections give their record buffers back: a server holds many of them.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    ApplyLevel(ctx.get(), settings.level);

    if (!settings.certificateFile.IsEmpty())
        LoadOwnCertificate(ctx.get(), settings.certificateFile, settings.keyFile, settings.password);
    else if (settings.server)
        throw SecSslException("No own certificate is configured for the SSL server");
    ownId = KaSecCore::PemFile::GetCommonName(SSL_CTX_get0_certificate(ctx.get()));
    ApplyTrust(ctx.get(), settings);
    if (!settings.certificateFile.IsEmpty()) BuildOwnChain(ctx.get());
    return ctx;
}

}  // namespace KaSecSsl
