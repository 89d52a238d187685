// The TLS state of one SslConnection: an OpenSSL session that reads and writes
// through the underlying connection's streams (never its file descriptor), so
// bytes already buffered in front of it, e.g. those IsSsl looked at, reach the
// handshake. Reads and writes are serialised by one mutex.
#pragma once
#include <chrono>
#include <exception>
#include <mutex>
#include <openssl/ssl.h>
#include "KaPaxIo/ConnectionImpl_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {

class SslConnectionImpl : public KaPaxIo::ConnectionImpl_t {
public:
    // OpenSSL calls that make no progress without a transport failure are retried at
    // most this often; our transport blocks, so this only bounds a misbehaving library.
    static constexpr int MaxStalledRounds = 64;
    // Longest DNS name sent for server name indication; a longer peer name is not sent.
    static constexpr size_t MaxServerNameBytes = 253;
    enum class Role { Client, Server };

    // Runs the whole handshake; throws SecSslException when it fails or times out.
    // `peerName` ("host:port") is only used by a client, for the server name indication.
    SslConnectionImpl(const KaPaxIo::Connection_t& transport, Role role, const SslConnection::Options& options,
                      const KaPaxStr::String_t& peerName);
    ~SslConnectionImpl() override;
    SslConnectionImpl(const SslConnectionImpl&) = delete;
    SslConnectionImpl& operator=(const SslConnectionImpl&) = delete;

    KaPaxIo::InputStream_t GetInputStream() override;
    KaPaxIo::OutputStream_t GetOutputStream() override;
    // Sends the closing alert (failures ignored), then closes the underlying connection.
    void Close() override;

    // Application data: the count read, or -1 at the end of the session.
    int Read(char* buffer, int length);
    void Write(const char* data, int length);
    void Flush();
    // Ends the writing side: closing alert, then the underlying output stream is closed.
    void CloseOutput();
    void CloseInput();
    int Available();
    int GetPendingCount();
    // Readiness for socket sets: decrypted bytes wait inside OpenSSL, or the
    // underlying connection has bytes buffered. Never blocks: while a reader holds
    // the session it answers false (that reader takes the bytes).
    bool HasBufferedInput() override;

    const KaPaxStr::String_t& GetPeerId() const noexcept { return peerId_; }
    const KaPaxStr::String_t& GetOwnId() const noexcept { return ownId_; }
    void Renegotiate();
    KaPaxStr::String_t GetProtocolVersion() const;
    KaPaxStr::String_t GetCipherName() const;

    // The custom BIO's side: transfers between OpenSSL and the underlying streams.
    // They never throw; a failure is kept for the caller of the OpenSSL function.
    int TransportRead(char* buffer, int length);
    int TransportWrite(const char* data, int length);
    bool TransportFlush();

private:
    struct CtxFree {
        void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
    };
    struct SslFree {
        void operator()(SSL* p) const noexcept { SSL_free(p); }
    };

    void Handshake(Role role);
    void SendCloseNotify();
    [[noreturn]] void FailIo(const char* what);

    KaPaxIo::Connection_t transport_;
    KaPaxIo::InputStream_t in_;
    KaPaxIo::OutputStream_t out_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::mutex mutex_;
    std::exception_ptr transportError_;
    bool transportTimedOut_ = false;
    bool handshaking_ = false;
    std::chrono::steady_clock::time_point handshakeDeadline_;
    bool inputEnded_ = false;
    bool outputClosed_ = false;
    bool broken_ = false;
    bool closed_ = false;
    KaPaxStr::String_t peerId_;
    KaPaxStr::String_t ownId_;
};

}  // namespace KaSecSsl
