#include "KaSecSsl/SslContextFactory.h"

#include <atomic>
#include <memory>
#include <string>
#include <openssl/err.h>
#include <openssl/x509.h>
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaSecCore/KeyStore.h"
#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/PemFile.h"
#include "KaSecSsl/SecSslException.h"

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

struct CtxFree {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};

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

KaSecCore::KeyStore ReadKeyStore(const KaPaxStr::String_t& group) {
    try {
        return KaSecCore::KeyStore::ForResourceGroup(group.c_str());
    } catch (const KaPaxMsg::Exception_t& e) {
        KaPaxMsg::MessageList_t list(KaPaxMsg::Error_t("Cannot read the key store of the resource group"));
        list.Add(e.GetMessageList());
        throw SecSslException(list);
    }
}

}  // namespace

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

void SslContextFactory::ApplyTrust(SSL_CTX* ctx, bool server, const SslConnection::Options& options) {
    KaPaxStr::String_t trusted = options.GetTrustedCertificatesFilename();
    if (trusted.IsEmpty()) trusted = SslConnection::GetTrustedCertificatesFilename();
    SSL_CTX_set_verify_depth(ctx, MaxVerifyDepth);

    if (!trusted.IsEmpty() && SSL_CTX_load_verify_locations(ctx, trusted.c_str(), nullptr) != 1)
        Fail("Cannot load the trusted certificates file '" + trusted.Std() + "'");

    if (!server) {
        if (trusted.IsEmpty() && SSL_CTX_set_default_verify_paths(ctx) != 1)
            Fail("Cannot load the system's trusted certificates");
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        return;
    }

    const bool require = options.GetClientVerificationMode() == Mode::RequireCertificate;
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

SSL_CTX* SslContextFactory::Create(bool server, const SslConnection::Options& options, KaPaxStr::String_t& ownId) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) Fail("Cannot create the SSL context");
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) Fail("Cannot set the lowest TLS version");
    SSL_CTX_set_security_level(ctx.get(), SecurityLevel);
    // No renegotiation (a DoS lever), no compression (CRIME), no session resumption
    // (nothing is cached), and a peer that ends without a closing alert ends the
    // stream: message framing above detects truncated bodies.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    ApplyLevel(ctx.get(), options.GetEncryptionLevel());

    if (!options.GetCertificateFilename().IsEmpty()) {
        LoadOwnCertificate(ctx.get(), options.GetCertificateFilename(), options.GetKeyFilename(),
                           options.GetKeyPassword());
    } else if (server) {
        KaPaxStr::String_t group = options.GetKaResourceGroup();
        if (group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
        KaSecCore::KeyStore store = ReadKeyStore(group);
        if (!store.IsConfigured()) throw SecSslException("No own certificate is configured for the SSL server");
        LoadOwnCertificate(ctx.get(), store.GetCertificateFilename(), store.GetPrivateKeyFilename(),
                           store.GetPrivateKeyPassword());
    }
    ownId = KaSecCore::PemFile::GetCommonName(SSL_CTX_get0_certificate(ctx.get()));
    ApplyTrust(ctx.get(), server, options);
    return ctx.release();
}

}  // namespace KaSecSsl
