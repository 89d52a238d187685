// An SSL/TLS connection over another connection (a socket's, usually buffered):
// after the handshake its streams carry the application data. Base handle of
// SslClientConnection and SslServerConnection, with the process-wide settings and
// the test whether a connection's first bytes begin a handshake.
//
// Safety rules of this layer: TLS 1.2 is the lowest version; a client always
// verifies the server's chain (the trusted-certificates file when one is set, else
// the system's trust store) and its host names (SslClientConnection); peer IDs come
// only from verified certificates. One thread may read while another writes, and
// Close from any thread ends a blocked read or write at once.
// Destroying the last handle frees the TLS state without writing anything or
// closing the underlying connection; Close() ends the session and closes it.
#pragma once
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaPaxStr/String_t.h"

namespace KaSecSsl {

class SslConnectionImpl;

class SslConnection : public KaPaxIo::Connection_t {
public:
    // Unset (0) means Full. None and Export are not offered any more: they run as
    // Full, with a warning in the application log. Best keeps only forward-secret
    // AEAD cipher suites.
    enum class EncryptionLevel : int { Unset = 0, None = 1, Export = 2, Full = 3, Best = 4 };
    // Server side only. Unset (0) means Anonymous: a client certificate is asked for
    // when trusted certificates are set, and gives a peer ID only when it verifies.
    // RequireCertificate: the handshake fails without a client certificate that
    // verifies against the trusted-certificates file.
    enum class ClientVerificationMode : int { Unset = 0, Anonymous = 1, RequireCertificate = 2 };

    // Settings of one connection, copied by the constructors.
    class Options {
    public:
        static constexpr int DefaultHandshakeTimeLimitMs = 60000;

        Options();
        ~Options();
        Options(const Options&);
        Options& operator=(const Options&);

        // Own certificate (PEM, may hold the chain after it), private key (PEM) and the
        // key's password ("" for a key that is not encrypted). The password is never
        // traced or logged.
        Options& SetOwnCertificate(const KaPaxStr::String_t& certificateFile, const KaPaxStr::String_t& keyFile,
                                   const KaPaxStr::String_t& password);
        Options& SetEncryptionLevel(EncryptionLevel level);
        // 0 to 4 as EncryptionLevel; other values throw KaPaxMsg::IllegalArgumentError_t.
        Options& SetEncryptionLevel(int level);
        Options& SetClientVerificationMode(ClientVerificationMode mode);
        Options& SetClientVerificationMode(int mode);
        // The resource group whose key store ("nuv.http" SSL keys) a server uses when
        // no own certificate is set.
        Options& SetKaResourceGroup(const KaPaxStr::String_t& resourceGroup);
        // Trusted certificates (PEM) for this connection only; "" (the default) uses
        // the process-wide file of SslConnection::SetTrustedCertificatesFilename.
        Options& SetTrustedCertificatesFilename(const KaPaxStr::String_t& filename);
        // Bound of the whole handshake in milliseconds, whatever the underlying stream's
        // time-out (each read is also bounded by that); at the limit a handshake still
        // waiting closes the underlying connection and throws SecSslException. 0 or
        // less gives DefaultHandshakeTimeLimitMs.
        Options& SetHandshakeTimeLimit(int milliseconds);

        const KaPaxStr::String_t& GetCertificateFilename() const noexcept { return certificateFile_; }
        const KaPaxStr::String_t& GetKeyFilename() const noexcept { return keyFile_; }
        const KaPaxStr::String_t& GetKeyPassword() const noexcept { return password_; }
        EncryptionLevel GetEncryptionLevel() const noexcept { return level_; }
        ClientVerificationMode GetClientVerificationMode() const noexcept { return mode_; }
        const KaPaxStr::String_t& GetKaResourceGroup() const noexcept { return resourceGroup_; }
        const KaPaxStr::String_t& GetTrustedCertificatesFilename() const noexcept { return trustedFile_; }
        int GetHandshakeTimeLimit() const noexcept { return handshakeLimit_; }

    private:
        KaPaxStr::String_t certificateFile_;
        KaPaxStr::String_t keyFile_;
        KaPaxStr::String_t password_;
        EncryptionLevel level_ = EncryptionLevel::Unset;
        ClientVerificationMode mode_ = ClientVerificationMode::Unset;
        KaPaxStr::String_t resourceGroup_;
        KaPaxStr::String_t trustedFile_;
        int handshakeLimit_ = DefaultHandshakeTimeLimitMs;
    };

    SslConnection() = default;
    ~SslConnection() override;

    // True when the bytes waiting in `input` begin a TLS handshake record (0x16 0x03
    // 0x00..0x04). Reads into the buffer as needed (blocking under the stream's
    // time-out, whose exception passes) and consumes nothing.
    static bool IsSsl(const KaPaxIo::BufferedInputStream_t& input);

    // The process-wide trusted certificates (PEM file of CA certificates) for verifying
    // peers. With "" a client verifies servers against the system's trust store, and a
    // server asks for no client certificate (RequireCertificate then fails).
    static void SetTrustedCertificatesFilename(const KaPaxStr::String_t& filename);
    static void SetTrustedCertificatesFilename(const char* filename);
    static KaPaxStr::String_t GetTrustedCertificatesFilename();

    // The same connection as an SslConnection handle when `connection` is one, an empty
    // handle otherwise.
    static SslConnection FromConnection(const KaPaxIo::Connection_t& connection);

    // Common name of the peer's verified certificate (its core ID); "" when the peer
    // sent none or it did not verify (server in Anonymous mode).
    KaPaxStr::String_t GetPeerId() const;
    // Common name of the own certificate; "" when none was used.
    KaPaxStr::String_t GetOwnId() const;
    // TLS 1.3 has no renegotiation: this sends a key update that asks the peer to
    // update too, so both directions get fresh traffic keys. On TLS 1.2 connections
    // (renegotiation is disabled) it does nothing. Throws SecSslIOException or the
    // underlying stream's IOException_t when the update cannot be sent.
    void Renegotiate() const;
    // "TLSv1.3", "TLSv1.2".
    KaPaxStr::String_t GetProtocolVersion() const;
    KaPaxStr::String_t GetCipherName() const;
    // True when the handshake resumed a session of an earlier connection to the same
    // peer (a client keeps them per peer): no certificates were exchanged, and the peer
    // ID is the one verified then.
    bool IsSessionReused() const;
    // Decrypted bytes that a read returns without touching the underlying stream.
    // (Socket sets learn readiness through the implementation's HasBufferedInput, which
    // never waits for a lock.)
    int GetPendingCount() const;

protected:
    explicit SslConnection(SslConnectionImpl* impl);
    SslConnectionImpl* Ssl() const;
};

}  // namespace KaSecSsl
