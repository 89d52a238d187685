/*
 * Holds the three SSL file settings taken from a configuration and answers questions about them,
 * loading the PEM files through PemFile anew on each call. The default constructor and
 * ForResourceGroup open namespace "nuv.http" and delegate to the configuration constructor.
 * IsPrivateKeyEntry builds on IsCertEntry and then pairs the certificate with the key. Both entry
 * checks turn loader exceptions into false, while GetOwnId lets them through.
 */
#include "KaSecCore/KeyStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaSecCore/PemFile.h"

namespace KaSecCore {

namespace {

constexpr const char* Namespace = "nuv.http";

KaPaxConfig::Configuration_t OpenStore(const KaPaxStr::String_t& resourceGroup) {
    // An empty group name is passed on as null.
    return KaPaxConfig::ConfigNamespace_t(Namespace, resourceGroup.IsEmpty() ? nullptr : resourceGroup.c_str()).Open();
}

}  // namespace

KeyStore::KeyStore() : KeyStore(OpenStore(KaPaxRuntime::App_t::GetKAResourceGroup())) {}

KeyStore::KeyStore(const KaPaxConfig::Configuration_t& configuration)
    : certificateFile_(configuration.GetAttrValue("SSL_OWN_CERTIFICATE_FILENAME")),
      privateKeyFile_(configuration.GetAttrValue("SSL_PRIVATE_KEY_FILENAME")),
      privateKeyPassword_(configuration.GetAttrValue("SSL_PRIVATE_KEY_PASSWORD")) {}

KeyStore KeyStore::ForResourceGroup(const char* resourceGroup) {
    return KeyStore(OpenStore(KaPaxStr::String_t(resourceGroup ? resourceGroup : "")));
}

KeyStore::KeyStore(const KaPaxStr::String_t& certificateFile, const KaPaxStr::String_t& privateKeyFile,
                   const KaPaxStr::String_t& privateKeyPassword)
    : certificateFile_(certificateFile), privateKeyFile_(privateKeyFile), privateKeyPassword_(privateKeyPassword) {}

KeyStore::~KeyStore() = default;

bool KeyStore::IsCertEntry(const char* alias) const {
    // A null or empty alias, or no configured certificate file, answers false without opening any
    // file.
    if (!alias || !*alias || certificateFile_.IsEmpty()) return false;
    try {
        // The alias is compared with the last common-name entry of the subject, as
        // PemFile::GetCommonName picks it.
        return PemFile::GetCommonName(PemFile::LoadCertificate(certificateFile_).get()) == alias;
    } catch (const KaPaxMsg::Exception_t&) {
        return false;
    }
}

bool KeyStore::IsPrivateKeyEntry(const char* alias) const {
    // The certificate is read twice: once inside IsCertEntry and once more here.
    if (!IsCertEntry(alias) || privateKeyFile_.IsEmpty()) return false;
    try {
        X509Ptr cert = PemFile::LoadCertificate(certificateFile_);
        PKeyPtr key = PemFile::LoadPrivateKey(privateKeyFile_, privateKeyPassword_);
        bool match = X509_check_private_key(cert.get(), key.get()) == 1;
        // A key mismatch leaves reasons in the thread's error queue; clearing them keeps a later
        // OpenSslError::Describe from reporting them.
        ERR_clear_error();
        return match;
    } catch (const KaPaxMsg::Exception_t&) {
        return false;
    }
}

KaPaxStr::String_t KeyStore::GetOwnId() const {
    // There is no empty check here: with no certificate file configured, LoadCertificate throws,
    // and a certificate without a common name gives "".
    return PemFile::GetCommonName(PemFile::LoadCertificate(certificateFile_).get());
}

}  // namespace KaSecCore
