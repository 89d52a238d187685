/*
 * Holds the process-wide trusted-certificates file behind a mutex, the setters of the
 * per-connection Options, the test for a handshake record, and the handle methods, which forward
 * to SslConnectionImpl through Ssl(). Options setters return *this so calls chain, and the int
 * overloads reject values outside their enums.
 */
#include "KaSecSsl/SslConnection.h"

#include <mutex>
#include "KaPaxMsg/Exception_t.h"
#include "KaSecSsl/SslConnectionImpl.h"

namespace KaSecSsl {

namespace {

// Function-local statics are built on first use, so the mutex and the file name exist whenever a
// setter or getter runs, whatever the order of static initialisation.
std::mutex& TrustedMutex() {
    static std::mutex m;
    return m;
}

KaPaxStr::String_t& TrustedFile() {
    static KaPaxStr::String_t file("");
    return file;
}

}  // namespace

SslConnection::Options::Options() = default;
SslConnection::Options::~Options() = default;
SslConnection::Options::Options(const Options&) = default;
SslConnection::Options& SslConnection::Options::operator=(const Options&) = default;

SslConnection::Options& SslConnection::Options::SetOwnCertificate(const KaPaxStr::String_t& certificateFile,
                                                                  const KaPaxStr::String_t& keyFile,
                                                                  const KaPaxStr::String_t& password) {
    certificateFile_ = certificateFile;
    keyFile_ = keyFile;
    password_ = password;
    return *this;
}

SslConnection::Options& SslConnection::Options::SetEncryptionLevel(EncryptionLevel level) {
    return SetEncryptionLevel(static_cast<int>(level));
}

SslConnection::Options& SslConnection::Options::SetEncryptionLevel(int level) {
    // The enum overload funnels here, so values cast into EncryptionLevel are range-checked too;
    // e.g. 5 throws, while 4 (Best) passes.
    if (level < 0 || level > static_cast<int>(EncryptionLevel::Best))
        throw KaPaxMsg::IllegalArgumentError_t("Unknown SSL encryption level");
    level_ = static_cast<EncryptionLevel>(level);
    return *this;
}

SslConnection::Options& SslConnection::Options::SetClientVerificationMode(ClientVerificationMode mode) {
    return SetClientVerificationMode(static_cast<int>(mode));
}

SslConnection::Options& SslConnection::Options::SetClientVerificationMode(int mode) {
    if (mode < 0 || mode > static_cast<int>(ClientVerificationMode::RequireCertificate))
        throw KaPaxMsg::IllegalArgumentError_t("Unknown SSL client verification mode");
    mode_ = static_cast<ClientVerificationMode>(mode);
    return *this;
}

SslConnection::Options& SslConnection::Options::SetKaResourceGroup(const KaPaxStr::String_t& resourceGroup) {
    resourceGroup_ = resourceGroup;
    return *this;
}

SslConnection::Options& SslConnection::Options::SetTrustedCertificatesFilename(const KaPaxStr::String_t& filename) {
    trustedFile_ = filename;
    return *this;
}

SslConnection::Options& SslConnection::Options::SetHandshakeTimeLimit(int milliseconds) {
    // e.g. 0 or -5 gives 60000 ms; any positive value is kept as given.
    handshakeLimit_ = milliseconds > 0 ? milliseconds : DefaultHandshakeTimeLimitMs;
    return *this;
}

SslConnection::SslConnection(SslConnectionImpl* impl) : KaPaxIo::Connection_t(impl) {}

SslConnection::~SslConnection() = default;

bool SslConnection::IsSsl(const KaPaxIo::BufferedInputStream_t& input) {
    unsigned char head[3];
    // Peek leaves the bytes in the buffer, so whatever protocol follows still reads them from the
    // start.
    int n = input.Peek(reinterpret_cast<char*>(head), 3);
    // A TLS record header: handshake content type, then protocol version 3.x.
    return n == 3 && head[0] == 0x16 && head[1] == 0x03 && head[2] <= 0x04;
}

void SslConnection::SetTrustedCertificatesFilename(const KaPaxStr::String_t& filename) {
    std::lock_guard<std::mutex> lock(TrustedMutex());
    TrustedFile() = KaPaxStr::String_t(filename.Std());
}

void SslConnection::SetTrustedCertificatesFilename(const char* filename) {
    SetTrustedCertificatesFilename(KaPaxStr::String_t(filename ? filename : ""));
}

KaPaxStr::String_t SslConnection::GetTrustedCertificatesFilename() {
    std::lock_guard<std::mutex> lock(TrustedMutex());
    // The copy is returned while the lock is held, so a concurrent setter cannot change the text
    // the caller gets.
    return TrustedFile();
}

SslConnection SslConnection::FromConnection(const KaPaxIo::Connection_t& connection) {
    // dynamic_cast yields null for a connection of another kind or an empty one, which gives the
    // empty handle.
    return SslConnection(dynamic_cast<SslConnectionImpl*>(connection.GetImpl()));
}

// The static_cast holds because every implementation of this class comes through the protected
// constructor, which takes an SslConnectionImpl.
SslConnectionImpl* SslConnection::Ssl() const { return static_cast<SslConnectionImpl*>(Checked()); }

KaPaxStr::String_t SslConnection::GetPeerId() const { return Ssl()->GetPeerId(); }
KaPaxStr::String_t SslConnection::GetOwnId() const { return Ssl()->GetOwnId(); }
void SslConnection::Renegotiate() const { Ssl()->Renegotiate(); }
KaPaxStr::String_t SslConnection::GetProtocolVersion() const { return Ssl()->GetProtocolVersion(); }
KaPaxStr::String_t SslConnection::GetCipherName() const { return Ssl()->GetCipherName(); }
bool SslConnection::IsSessionReused() const { return Ssl()->IsSessionReused(); }
int SslConnection::GetPendingCount() const { return Ssl()->GetPendingCount(); }

}  // namespace KaSecSsl
