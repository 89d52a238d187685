/*
 * Builds a throw-away PKI with OpenSSL for tests. The constructor makes a temporary directory and
 * generates P-256 keys for two unrelated self-signed root CAs and an intermediate CA signed by the
 * first root, then writes their PEM certificates. Issue uses one of those authorities to sign a
 * new leaf certificate and writes its certificate and key files, named after the common name, into
 * the same directory. Every OpenSSL failure is turned into a std::runtime_error by Check. The
 * unique_ptr deleters free OpenSSL objects even when Check throws, and the destructor deletes the
 * directory.
 */
#include "platform/KaSec/TestPki.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace KaSecTest {

namespace {

// Deleters that let unique_ptr free OpenSSL objects and close files on every path, including when
// Check throws partway through.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Throws with a "TestPki: " prefix, so a failed OpenSSL call stops the test instead of returning a
// broken object.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TestPki: ") + what);
}

PKeyPtr NewKey() {
    // EVP_EC_gen yields null on failure, which Check turns into an exception.
    PKeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

// Parses OpenSSL configuration text such as "critical,CA:TRUE" into an extension; the context
// carries the subject certificate so that "hash" can be computed from its public key.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // No configuration database is set, so the value text cannot refer to configuration sections.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so the parsed extension is freed here.
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed; ca selects the CA or leaf extension set, and
// expired moves the validity window into the past.
X509Ptr MakeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        bool expired, const std::string& altNames) {
    X509Ptr cert(X509_new());
    Check(cert != nullptr, "certificate");
    // Version field 2 is X.509 v3, which is the version that can carry the extensions added below.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER serial positive: for example, a first byte of 0xC3
    // becomes 0x43.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    const long day = 24L * 3600;
    // An expired certificate is valid from ten days ago until one day ago; otherwise it is valid
    // from one day ago until thirty days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -10 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 30 * day);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("KaSec Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // The issuer name is copied from the signer's subject, and this must follow the subject
    // entries above, because for a root the signer is this certificate itself.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // A CA gets keyCertSign and cRLSign. A leaf gets digitalSignature and keyAgreement, plus
    // serverAuth and clientAuth, so a single node certificate serves both ends of a connection.
    AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyAgreement");
    // "hash" derives the identifier from the public key set above, so X509_set_pubkey must come
    // first.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!ca) AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    // altNames is comma-separated "DNS:" and "IP:" text as built by Issue; an empty string adds no
    // extension.
    if (!altNames.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    // Signing comes last because the signature covers every field set above; a self-signed
    // certificate uses its own key.
    Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void WriteCertificate(const std::string& path, X509* cert) {
    // The file is closed by FileClose when f leaves scope, after the write and before the function
    // returns or throws.
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
    Check(f && PEM_write_X509(f.get(), cert) == 1, "writing a certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key, const std::string& password) {
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
    // An empty password writes an unencrypted PEM key; otherwise the key is encrypted with
    // AES-256-CBC and the password as passphrase.
    const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
    auto* pass = password.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()));
    Check(
        f && PEM_write_PrivateKey(f.get(), key, cipher, pass, static_cast<int>(password.size()), nullptr, nullptr) == 1,
        "writing a key");
    // As a key should be kept: a server warns about one that others can read.
    Check(::chmod(path.c_str(), 0600) == 0, "restricting a key file to its owner");
}

}  // namespace

// Keeps each CA's private key next to its certificate so that Issue can sign with it.
struct TestPki::Authority {
    PKeyPtr key;
    X509Ptr cert;
};

TestPki::TestPki() {
    char pattern[] = "/tmp/kasec-pki-XXXXXX";
    // mkdtemp replaces the XXXXXX with unique characters and creates the directory; dir_ must be
    // set before the file getters are used, because they build paths from it.
    Check(mkdtemp(pattern) != nullptr, "temporary directory");
    dir_ = pattern;
    auto makeCa = [](const char* name) {
        auto a = std::make_unique<Authority>();
        a->key = NewKey();
        a->cert = MakeCertificate(name, a->key.get(), nullptr, nullptr, true, false, "");
        return a;
    };
    ca_ = makeCa("KaSec Test CA");
    // A second independent root: certificates it signs do not chain to ca.pem.
    otherCa_ = makeCa("KaSec Other CA");
    intermediate_ = std::make_unique<Authority>();
    intermediate_->key = NewKey();
    // The intermediate is signed by the first root's key, so its chain goes up to ca.pem.
    intermediate_->cert = MakeCertificate("KaSec Intermediate CA", intermediate_->key.get(), ca_->cert.get(),
                                          ca_->key.get(), true, false, "");
    WriteCertificate(GetCaFile(), ca_->cert.get());
    WriteCertificate(GetOtherCaFile(), otherCa_->cert.get());
    WriteCertificate(GetIntermediateFile(), intermediate_->cert.get());
    // Concatenates the root and then the intermediate into one PEM file.
    std::unique_ptr<std::FILE, FileClose> both(std::fopen(GetCaAndIntermediateFile().c_str(), "wb"));
    Check(both && PEM_write_X509(both.get(), ca_->cert.get()) == 1 &&
              PEM_write_X509(both.get(), intermediate_->cert.get()) == 1,
          "writing the CA file with the intermediate");
}

TestPki::~TestPki() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(dir_, ignored);
}

TestPki::Node TestPki::Issue(const NodeSpec& spec) {
    // Any issuer other than Ca or OtherCa falls to the intermediate.
    Authority* issuer = spec.issuer == Issuer::Ca        ? ca_.get()
                        : spec.issuer == Issuer::OtherCa ? otherCa_.get()
                                                         : intermediate_.get();
    std::string alt;
    for (const auto& d : spec.dnsNames) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ipAddresses) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
    PKeyPtr key = NewKey();
    X509Ptr cert =
        MakeCertificate(spec.commonName, key.get(), issuer->cert.get(), issuer->key.get(), false, spec.expired, alt);
    // Paths come from the common name alone, so issuing the same name twice overwrites the earlier
    // files.
    Node node{dir_ + "/" + spec.commonName + ".pem", dir_ + "/" + spec.commonName + ".key", spec.password};
    WriteCertificate(node.certificateFile, cert.get());
    WriteKey(node.keyFile, key.get(), spec.password);
    return node;
}

}  // namespace KaSecTest
