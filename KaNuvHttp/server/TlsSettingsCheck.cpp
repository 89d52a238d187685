/*
 * Checks the certificate, private-key and CA files that the server's TLS settings name, and adds
 * one error for each file that cannot be used. It also adds a warning for a key file that its
 * group or other users may read. Each file is first tested for existence, regular type and
 * readability, then parsed as PEM. The certificate from the first check is kept so the key can be
 * matched against it. Settings that are empty are skipped.
 */
#include "KaNuvHttp/server/TlsSettingsCheck.h"
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaSecCore/PemFile.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;
using KaPaxArray::CharArray_t;

namespace {

// Why the file cannot be read at all, "" when it can.
std::string Unreadable(const std::string& path, struct stat& info) {
    // stat fills info, whose mode bits the key check reuses; a missing path, or a path with a part
    // that is not a directory, counts as not existing.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "the file does not exist";
        return std::string("the file cannot be looked at (") + std::strerror(errno) + ")";
    }
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    // Opening the file and closing it at once shows that this process may read it, without reading
    // any content.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::string("the file cannot be read (") + std::strerror(errno) + ")";
    std::fclose(file);
    return "";
}

// Why the file cannot serve as a certificate, "" when it can; the certificate goes to `certificate`.
std::string CertificateUnusable(const CharArray_t& file, KaSecCore::X509Ptr& certificate) {
    struct stat info {};
    const std::string reason = Unreadable(file.ToStdString(), info);
    if (!reason.empty()) return reason;
    try {
        // Any KaPaxMsg exception from the loader is reported as the file holding no PEM
        // certificate.
        certificate = KaSecCore::PemFile::LoadCertificate(KaPaxStr::String_t(file));
    } catch (const KaPaxMsg::Exception_t&) {
        return "it holds no PEM certificate";
    }
    return "";
}

}  // namespace

void TlsSettingsCheck::Check(const ServerConfig& settings, KaPaxMsg::MessageList_t& errors,
                             KaPaxMsg::MessageList_t& warnings) {
    CharArray_t certificateFile, keyFile, password, caFile, group, senderId;
    KaSecSsl::SslConnection::EncryptionLevel level;
    KaSecSsl::SslConnection::ClientVerificationMode mode;
    bool coreIdsActive = false;
    settings.GetSslSettings(certificateFile, keyFile, password, caFile, level, mode, group, senderId, coreIdsActive);
    auto refuse = [&errors](const char* setting, const CharArray_t& file, const std::string& reason) {
        errors.Add(Messages::Error(Messages::TlsFileUnusable) << setting << file << reason.c_str());
    };

    KaSecCore::X509Ptr certificate;
    if (!certificateFile.IsEmpty()) {
        const std::string reason = CertificateUnusable(certificateFile, certificate);
        if (!reason.empty()) refuse("SSL_OWN_CERTIFICATE_FILENAME", certificateFile, reason);
    }
    if (!keyFile.IsEmpty()) {
        struct stat info {};
        std::string reason = Unreadable(keyFile.ToStdString(), info);
        // This warns but does not refuse: mode 0644 has S_IROTH set and is shown as "0644", while
        // 0600 passes silently; eight chars hold four octal digits and the terminator.
        if (reason.empty() && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            warnings.Add(Messages::Warn(Messages::TlsKeyReadableByOthers) << keyFile << shown);
        }
        if (reason.empty()) {
            try {
                const KaSecCore::PKeyPtr key =
                    KaSecCore::PemFile::LoadPrivateKey(KaPaxStr::String_t(keyFile), KaPaxStr::String_t(password));
                // The match is tested only when a certificate loaded; if the certificate file is
                // empty or unusable, the key is judged alone. OpenSSL's X509_check_private_key
                // returns 1 on a match.
                if (certificate && X509_check_private_key(certificate.get(), key.get()) != 1) {
                    reason = "the key does not belong to the certificate in '" + certificateFile.ToStdString() + "'";
                }
            } catch (const KaPaxMsg::Exception_t&) {
                reason = "it holds no PEM private key that SSL_PRIVATE_KEY_PASSWORD opens";
            }
        }
        if (!reason.empty()) refuse("SSL_PRIVATE_KEY_FILENAME", keyFile, reason);
    }
    if (!caFile.IsEmpty()) {
        // The CA certificate is loaded only to prove that it parses, then dropped.
        KaSecCore::X509Ptr ca;
        const std::string reason = CertificateUnusable(caFile, ca);
        if (!reason.empty()) refuse("SSL_CA_CERTIFICATE_FILENAME", caFile, reason);
    }
}

}  // namespace KaNuvHttp
