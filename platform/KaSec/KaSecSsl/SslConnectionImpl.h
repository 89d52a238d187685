// The TLS state of one SslConnection: an OpenSSL session whose records pass
// through two buffers of this object, filled from and drained to the underlying
// connection's streams (never its file descriptor), so bytes already buffered in
// front of it, e.g. those IsSsl looked at, reach the handshake.
//
// Locking: `sslMutex_` guards the session and both buffers and is never held while
// the network is waited for. One reader at a time moves bytes in (`readMutex_`), one
// writer at a time moves bytes out (`writeMutex_`), each outside `sslMutex_`; so one
// thread reads while another writes, and Close ends a blocked read or write at once
// by closing the underlying connection.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <openssl/ssl.h>
#include "KaPaxIo/ConnectionImpl_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaSecSsl/SslConnection.h"
#include "KaSecSsl/SslContextCache.h"
#include "KaSecSsl/SslHandshakeWatchdog.h"

namespace KaSecSsl {

class SslConnectionImpl : public KaPaxIo::ConnectionImpl_t {
public:
    // Longest DNS name sent for server name indication; a longer peer name is not sent.
    static constexpr size_t MaxServerNameBytes = 253;
    // Bytes taken from the underlying stream in one read: a whole TLS record with its header.
    static constexpr int TransportChunkBytes = 16384 + 2048;
    // An emptied record buffer keeps at most this much storage (idle connections stay small).
    static constexpr size_t RetainedBufferBytes = 2048;
    enum class Role { Client, Server };
    // A handshake left to ContinueHandshake. `onTimeLimit` is run by the watchdog's thread when
    // the time limit passes between two steps; empty, the underlying connection is closed.
    struct Stepwise {
        std::function<void()> onTimeLimit;
    };

    // Runs the whole handshake; throws SecSslException when it fails or times out.
    // `peerName` ("host:port", "[v6]:port" or a bare host) is only used by a client:
    // its host is sent for server name indication and checked against the server's
    // certificate.
    SslConnectionImpl(const KaPaxIo::Connection_t& transport, Role role, const SslConnection::Options& options,
                      const KaPaxStr::String_t& peerName);
    // Sets the session up without reading: the handshake runs in ContinueHandshake. The time
    // limit counts from here.
    SslConnectionImpl(const KaPaxIo::Connection_t& transport, Role role, const SslConnection::Options& options,
                      const KaPaxStr::String_t& peerName, Stepwise steps);
    ~SslConnectionImpl() override;
    SslConnectionImpl(const SslConnectionImpl&) = delete;
    SslConnectionImpl& operator=(const SslConnectionImpl&) = delete;

    KaPaxIo::InputStream_t GetInputStream() override;
    KaPaxIo::OutputStream_t GetOutputStream() override;
    // Moves a stepwise handshake on with the bytes the underlying connection already holds,
    // never waiting for the peer: returns once the handshake has ended (at once when it had),
    // throws KaPaxIo::InterruptedIOException_t, as a read time-out would, while it waits for
    // more bytes, and SecSslException when it failed or its time limit passed; the underlying
    // connection is closed then, and every later call throws too.
    void ContinueHandshake();
    // Sends the closing alert unless a writer is blocked (failures ignored), then closes
    // the underlying connection, which ends blocked reads and writes at once.
    void Close() override;

    // Application data: the count read, or -1 at the end of the session.
    int Read(char* buffer, int length);
    void Write(const char* data, int length);
    void Flush();
    // Writing without waiting (ConnectionImpl_t): WriteNow seals at most one record of `data`
    // and returns the bytes sealed, 0 while a record sealed earlier is still partly unsent (the
    // rest of it leaves first, as it was). From the first WriteNow on, the connection never
    // waits for the network to send its own records either (answers a read produces): what the
    // underlying connection does not take now waits for the next WriteNow or FlushNow.
    int WriteNow(const char* data, int length) override;
    bool FlushNow() override;
    // Ends the writing side: closing alert, then the underlying output stream is closed.
    void CloseOutput();
    void CloseInput();
    // Never blocks: decrypted bytes ready, 0 when none, -1 once the peer sent its
    // closing alert or closed the underlying connection (or this side closed).
    int Available();
    int GetPendingCount();
    // Readiness for socket sets, from a count kept by the reader: decrypted or
    // received bytes wait in this layer, or the underlying connection has some.
    bool HasBufferedInput() override;

    const KaPaxStr::String_t& GetPeerId() const noexcept { return peerId_; }
    const KaPaxStr::String_t& GetOwnId() const noexcept { return context_->ownId; }
    void Renegotiate();
    // The handshake resumed an earlier session.
    bool IsSessionReused();
    KaPaxStr::String_t GetProtocolVersion() const;
    KaPaxStr::String_t GetCipherName() const;

    // The BIO's side, called by OpenSSL under `sslMutex_`: records come from the
    // received buffer (-2: none yet, 0: the underlying stream ended) and go to the
    // buffer of bytes to send.
    int TransportRead(char* buffer, int length);
    int TransportWrite(const char* data, int length);

private:
    struct SslFree {
        void operator()(SSL* p) const noexcept { SSL_free(p); }
    };

    void SetUp(Role role, const SslConnection::Options& options, const KaPaxStr::String_t& peerName);
    void Handshake(std::chrono::steady_clock::time_point deadline);
    // One call into OpenSSL's handshake, its output sent: true once the handshake has ended.
    // Throws SecSslException when it failed.
    bool HandshakeRound(const SslHandshakeWatchdog::Scope& watch);
    // The handshake has ended: the peer's ID, and what waits to be read.
    void Established();
    // Under `sslMutex_`, before a write: a TLS 1.3 server's session tickets, once, so that they
    // go out with the first bytes written rather than alone after the handshake.
    void TicketsWithFirstWrite();
    // Reads once from the underlying stream into the received buffer (blocking, with
    // `readMutex_` held by the caller). Returns false at the end of the stream.
    bool Receive();
    // With `writeMutex_` held: writes what waits to be sent.
    void SendLocked(bool flush);
    // With `writeMutex_` held: sends what the underlying connection takes now; true when
    // nothing is left unsent.
    bool SendNowLocked();
    // Sends without waiting for another writer: that writer sends it instead. Once writing never
    // waits (WriteNow), one try: what the peer does not take now stays for the next WriteNow.
    void SendIfFree() noexcept;
    bool HasUnsent();
    // Under `sslMutex_`: publishes the bytes that a read would take without the network.
    void CountWaiting();
    [[noreturn]] void FailIo(const char* what);

    KaPaxIo::Connection_t transport_;
    KaPaxIo::InputStream_t in_;
    KaPaxIo::OutputStream_t out_;
    std::shared_ptr<const SslContextCache::Context> context_;
    // A client's peer for its context's session cache; outlives ssl_, whose callback reads it.
    SslSessionCache::Binding session_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string peerHost_;  // read by the verification callback through the session's app data

    std::mutex readMutex_;
    std::mutex writeMutex_;
    std::mutex sslMutex_;
    // Guarded by sslMutex_.
    std::string received_;
    size_t receivedPos_ = 0;
    bool receiveEnded_ = false;
    std::string unsent_;
    bool handshakeDone_ = false;
    bool inputEnded_ = false;
    bool outputClosed_ = false;
    bool broken_ = false;
    // A record could not be sent whole: nothing more goes out, but what the peer sent before (its
    // answer to what did go out) can still be read.
    bool writeBroken_ = false;
    // A TLS 1.3 server has not yet queued its session tickets (TicketsWithFirstWrite).
    bool ticketsDue_ = false;

    // A stepwise handshake under way (guarded by readMutex_): its deadline and its watch.
    std::chrono::steady_clock::time_point stepDeadline_;
    std::unique_ptr<SslHandshakeWatchdog::Scope> stepWatch_;
    bool stepFailed_ = false;

    std::atomic<bool> closed_{false};
    // Set by the first WriteNow: sending never waits for the network any more.
    std::atomic<bool> noWait_{false};
    // The thread in SendLocked (with writeMutex_ held), so that a read that thread makes while its
    // send waits does not try to send as well.
    std::atomic<std::thread::id> sender_{};
    struct SenderScope {
        explicit SenderScope(std::atomic<std::thread::id>& sender) noexcept : sender_(sender) {
            sender_.store(std::this_thread::get_id());
        }
        ~SenderScope() { sender_.store(std::thread::id()); }
        SenderScope(const SenderScope&) = delete;
        SenderScope& operator=(const SenderScope&) = delete;
        std::atomic<std::thread::id>& sender_;
    };
    std::atomic<int> waiting_{0};
    KaPaxStr::String_t peerId_;
};

}  // namespace KaSecSsl
