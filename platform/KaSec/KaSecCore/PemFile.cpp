/*
 * Opens PEM files with stdio and reads a certificate or a possibly encrypted private key through
 * OpenSSL, holding file and objects in owning pointers so they are freed on every path. Failures
 * throw SecCoreException with the path and the drained OpenSSL reasons. The queue is cleared
 * before each read, so only that read's reasons appear. GetCommonName picks the subject's common
 * name as UTF-8, and PasswordCallback hands the password to OpenSSL through `userdata`.
 */
#include "KaSecCore/PemFile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <openssl/err.h>
#include <openssl/pem.h>
#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/SecCoreException.h"

namespace KaSecCore {

namespace {

struct FileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

FilePtr Open(const KaPaxStr::String_t& path, const char* what) {
    // An empty path is refused before fopen is tried.
    if (path.IsEmpty()) throw SecCoreException((std::string("No ") + what + " file given").c_str());
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) throw SecCoreException((std::string("Cannot open the ") + what + " file '" + path.Std() + "'").c_str());
    return f;
}

}  // namespace

X509Ptr PemFile::LoadCertificate(const KaPaxStr::String_t& path) {
    FilePtr f = Open(path, "certificate");
    ERR_clear_error();
    X509Ptr cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        std::string what = "No PEM certificate in '" + path.Std() + "'";
        throw SecCoreException(OpenSslError::Describe(what.c_str()).c_str());
    }
    return cert;
}

PKeyPtr PemFile::LoadPrivateKey(const KaPaxStr::String_t& path, const KaPaxStr::String_t& password) {
    FilePtr f = Open(path, "private key");
    // The password is copied into a std::string so its address can travel as `userdata`; the copy
    // is wiped right after the read.
    std::string secret = password.Std();
    ERR_clear_error();
    PKeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, &PemFile::PasswordCallback, &secret));
    // The wipe comes before the success check, so it happens on both paths.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!key) {
        // The reason may say "bad decrypt" but never repeats the password.
        std::string what = "Cannot read the private key in '" + path.Std() + "' (wrong password or not a PEM key)";
        throw SecCoreException(OpenSslError::Describe(what.c_str()).c_str());
    }
    return key;
}

KaPaxStr::String_t PemFile::GetCommonName(const X509* certificate) {
    if (!certificate) return KaPaxStr::String_t("");
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) return KaPaxStr::String_t("");
    int index = -1;
    // The loop walks every common-name entry and keeps the last index: with entries at 2 and 5,
    // `index` ends as 5.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
        index = i;
    if (index < 0) return KaPaxStr::String_t("");
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // A negative length means the conversion failed. On success OpenSSL allocated `utf8`, which is
    // freed once copied.
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return KaPaxStr::String_t("");
    KaPaxStr::String_t name(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return name;
}

int PemFile::PasswordCallback(char* buffer, int size, int, void* userdata) {
    const auto* password = static_cast<const std::string*>(userdata);
    if (!password || !buffer || size <= 0) return 0;
    // A password longer than the buffer is refused with 0 rather than cut short, so the read fails
    // instead of trying a prefix.
    if (password->size() > static_cast<size_t>(size)) return 0;
    std::memcpy(buffer, password->data(), password->size());
    // The count excludes any terminator; OpenSSL takes the returned byte count.
    return static_cast<int>(password->size());
}

}  // namespace KaSecCore
