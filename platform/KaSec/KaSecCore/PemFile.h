// Reading certificates and private keys from PEM files, and naming a
// certificate by its subject's common name (a node's core ID).
#pragma once
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include "KaPaxStr/String_t.h"

namespace KaSecCore {

struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

class PemFile {
public:
    // The first certificate of the file; throws SecCoreException when the file cannot
    // be read or holds no certificate.
    static X509Ptr LoadCertificate(const KaPaxStr::String_t& path);
    // The private key of the file, decrypted with `password` when it is encrypted
    // (an empty password for an encrypted key fails). Throws SecCoreException.
    static PKeyPtr LoadPrivateKey(const KaPaxStr::String_t& path, const KaPaxStr::String_t& password);
    // The last common-name entry of the certificate's subject as UTF-8; "" when
    // there is none or `certificate` is null.
    static KaPaxStr::String_t GetCommonName(const X509* certificate);
    // OpenSSL's password call-back (pem_password_cb): copies the password passed as
    // `userdata` (a const std::string*), never more than `size` bytes.
    static int PasswordCallback(char* buffer, int size, int rwflag, void* userdata);
};

}  // namespace KaSecCore
