// The node's key store: its own certificate and private key files as configured,
// with entries named by the certificate subject's common name (the core ID).
//
// Configuration keys (as the HTTP layer uses them): SSL_OWN_CERTIFICATE_FILENAME,
// SSL_PRIVATE_KEY_FILENAME and SSL_PRIVATE_KEY_PASSWORD. The default store reads
// them from namespace "nuv.http" of the application's resource group.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"

namespace KaSecCore {

class KeyStore {
public:
    // The store of namespace "nuv.http" in the application's resource group.
    KeyStore();
    // The store named by the SSL keys of `configuration` (e.g. a server's configuration).
    explicit KeyStore(const KaPaxConfig::Configuration_t& configuration);
    // The store of namespace "nuv.http" in `resourceGroup` ("" or null: the default group).
    static KeyStore ForResourceGroup(const char* resourceGroup);
    KeyStore(const KaPaxStr::String_t& certificateFile, const KaPaxStr::String_t& privateKeyFile,
             const KaPaxStr::String_t& privateKeyPassword);
    ~KeyStore();
    KeyStore(const KeyStore&) = default;
    KeyStore& operator=(const KeyStore&) = default;

    // True when the certificate file can be read and its certificate's common name is `alias`.
    // Never throws for unreadable files; the answer is then false.
    bool IsCertEntry(const char* alias) const;
    bool IsCertEntry(const KaPaxStr::String_t& alias) const { return IsCertEntry(alias.c_str()); }
    bool IsCertEntry(const KaPaxArray::CharArray_t& alias) const { return IsCertEntry(alias.c_str()); }
    // True when IsCertEntry(alias) holds and the private key file (decrypted with the
    // configured password) holds the key of that certificate.
    bool IsPrivateKeyEntry(const char* alias) const;
    bool IsPrivateKeyEntry(const KaPaxStr::String_t& alias) const { return IsPrivateKeyEntry(alias.c_str()); }
    bool IsPrivateKeyEntry(const KaPaxArray::CharArray_t& alias) const { return IsPrivateKeyEntry(alias.c_str()); }

    // The common name of the own certificate; throws SecCoreException when it cannot be read.
    KaPaxStr::String_t GetOwnId() const;

    // Whether both files are configured (not whether they can be read).
    bool IsConfigured() const noexcept { return !certificateFile_.IsEmpty() && !privateKeyFile_.IsEmpty(); }
    const KaPaxStr::String_t& GetCertificateFilename() const noexcept { return certificateFile_; }
    const KaPaxStr::String_t& GetPrivateKeyFilename() const noexcept { return privateKeyFile_; }
    // For handing on to the SSL layer only; never trace or log it.
    const KaPaxStr::String_t& GetPrivateKeyPassword() const noexcept { return privateKeyPassword_; }

private:
    KaPaxStr::String_t certificateFile_;
    KaPaxStr::String_t privateKeyFile_;
    KaPaxStr::String_t privateKeyPassword_;
};

}  // namespace KaSecCore
