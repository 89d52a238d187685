/*
 * Runs one TLS session over another connection's streams. The BIO from StreamBio::Create(this)
 * serves the session in both directions: TransportRead hands OpenSSL the bytes that Receive put in
 * received_, and TransportWrite collects its output in unsent_, which SendLocked or SendNowLocked
 * then send. Three locks order the work: readMutex_ admits one reader, writeMutex_ admits one
 * sender, and sslMutex_ guards the SSL object and the shared flags only briefly, never across a
 * blocking read or write of the underlying streams. The handshake runs in the constructor or,
 * stepwise, through ContinueHandshake; Established then records the peer ID and the session.
 */
#include "KaSecSsl/SslConnectionImpl.h"
#include "KaSecSsl/SslContextFactory.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/PemFile.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SecSslIOException.h"
#include "KaSecSsl/SslHandshakeWatchdog.h"
#include "KaSecSsl/SslInputStreamImpl.h"
#include "KaSecSsl/SslOutputStreamImpl.h"
#include "KaSecSsl/StreamBio.h"

namespace KaSecSsl {

namespace {

// Largest plaintext of one TLS record: a write is cut into pieces of this size so
// that each leaves before the next is encrypted.
constexpr size_t MaxRecordPlainBytes = 16384;
// A TLS record header: type, version, length.
constexpr size_t RecordHeaderBytes = 5;

// The host of "host:port", "[v6]:port", a bare IPv6 literal or a bare host name.
std::string PeerHost(const KaPaxStr::String_t& peerName) {
    const std::string& s = peerName.Std();
    // For the bracketed form the host is the text between the brackets; e.g. "[::1]:443" gives
    // "::1", and a missing closing bracket gives an empty host.
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        return close == std::string::npos ? "" : s.substr(1, close - 1);
    }
    size_t colon = s.find(':');
    // More than one colon means a bare IPv6 literal, which is kept whole; e.g. "host:443" gives
    // "host", "fe80::1" stays as is, and a name without a colon is returned unchanged.
    if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return s;
    return s.substr(0, colon);
}

bool IsAddressLiteral(const std::string& host) {
    unsigned char address[16];
    // inet_pton returns 1 only for a complete textual address of its family, so host names take
    // the DNS-name path; 16 bytes fit either family.
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Appends the failure's messages to `list`: an Exception_t contributes its own message list,
// another standard exception its what() text, and a null pointer adds nothing.
void AppendError(KaPaxMsg::MessageList_t& list, const std::exception_ptr& error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const KaPaxMsg::Exception_t& e) {
        list.Add(e.GetMessageList());
    } catch (const std::exception& e) {
        list.Add(KaPaxMsg::Error_t(e.what()));
    } catch (...) {
        list.Add(KaPaxMsg::Error_t("Unknown failure of the underlying connection"));
    }
}

// Every handshake failure leaves as SecSslException, with `text` first and the underlying failure,
// if there is one, after it.
[[noreturn]] void FailHandshake(std::string text, const std::exception_ptr& error) {
    KaPaxMsg::MessageList_t list(KaPaxMsg::Error_t(text.c_str()));
    AppendError(list, error);
    throw SecSslException(list);
}

}  // namespace

SslConnectionImpl::SslConnectionImpl(const KaPaxIo::Connection_t& transport, Role role,
                                     const SslConnection::Options& options, const KaPaxStr::String_t& peerName)
    : transport_(transport) {
    // The deadline is taken before SetUp, so getting the context counts against the handshake's
    // time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.GetHandshakeTimeLimit());
    SetUp(role, options, peerName);
    Handshake(deadline);
}

SslConnectionImpl::SslConnectionImpl(const KaPaxIo::Connection_t& transport, Role role,
                                     const SslConnection::Options& options, const KaPaxStr::String_t& peerName,
                                     Stepwise steps)
    : transport_(transport) {
    // Stepwise construction only sets up and arms the watchdog; the caller then drives the
    // handshake with ContinueHandshake, which uses stepDeadline_ and stepWatch_ across its calls.
    stepDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.GetHandshakeTimeLimit());
    SetUp(role, options, peerName);
    stepWatch_ = std::make_unique<SslHandshakeWatchdog::Scope>(transport_, stepDeadline_, std::move(steps.onTimeLimit));
}

SslConnectionImpl::~SslConnectionImpl() = default;

void SslConnectionImpl::SetUp(Role role, const SslConnection::Options& options, const KaPaxStr::String_t& peerName) {
    // A null transport is refused before any stream or SSL state is made.
    if (transport_.IsNull()) throw SecSslException("An SSL connection needs an open connection to run over");
    in_ = transport_.GetInputStream();
    out_ = transport_.GetOutputStream();
    context_ = SslContextCache::Get(role == Role::Server, options);
    ssl_.reset(SSL_new(context_->ctx.get()));
    if (!ssl_) throw SecSslException(KaSecCore::OpenSslError::Describe("Cannot create the SSL session").c_str());
    BIO* bio = StreamBio::Create(this);
    if (!bio) throw SecSslException(KaSecCore::OpenSslError::Describe("Cannot create the SSL transport").c_str());
    // The same BIO is set for reading and writing, and SSL_set_bio gives the session ownership of
    // it.
    SSL_set_bio(ssl_.get(), bio, bio);
    if (role == Role::Client) {
        peerHost_ = PeerHost(peerName);
        // peerHost_ is a member, so the pointer stored as app data stays valid for as long as the
        // session exists.
        SSL_set_app_data(ssl_.get(), &peerHost_);
        const bool literal = IsAddressLiteral(peerHost_);
        // Server name indication goes only with a DNS name: never for an address literal, an empty
        // host or one longer than MaxServerNameBytes.
        if (!peerHost_.empty() && !literal && peerHost_.size() <= MaxServerNameBytes)
            SSL_set_tlsext_host_name(ssl_.get(), peerHost_.c_str());
        // Only a context on the system's trust store sets a host or an address here for OpenSSL to
        // check during verification.
        if (context_->systemStore) {
            if (peerHost_.empty())
                throw SecSslException("The server's host name is needed to verify it against the system's trust store");
            // With NO_PARTIAL_WILDCARDS a wildcard must be a whole label; e.g. "*.host.test"
            // matches "a.host.test", but "w*.host.test" matches nothing.
            SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // An address literal is compared with the certificate's IP names, and a name with its
            // DNS names.
            int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), peerHost_.c_str())
                              : SSL_set1_host(ssl_.get(), peerHost_.c_str());
            if (set != 1) throw SecSslException(("Cannot check the host name '" + peerHost_ + "'").c_str());
        }
        // Resumes a session of the peer exactly as named (host and port), and keeps the
        // sessions this one brings.
        session_.peer = peerName.Std();
        context_->sessions.Attach(ssl_.get(), session_);
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_accept_state(ssl_.get());
    }
}

// Runs one step of the handshake: OpenSSL advances as far as the received bytes allow, whatever
// that produced is sent, and the result is true once the handshake is complete. WANT_READ is the
// only outcome that continues; any other builds the failure text from the verify result and the
// error queue while the lock is still held.
bool SslConnectionImpl::HandshakeRound(const SslHandshakeWatchdog::Scope& watch) {
    int r = 0;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_.get());
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
        if (r != 1 && err != SSL_ERROR_WANT_READ) {
            failure = "The SSL handshake failed";
            long verify = SSL_get_verify_result(ssl_.get());
            if (verify != X509_V_OK)
                failure += std::string(": certificate verification: ") + X509_verify_cert_error_string(verify);
            std::string queue = KaSecCore::OpenSslError::Take();
            if (!queue.empty()) failure += " (" + queue + ")";
        }
    }
    // Handshake messages, and the alert of a failure, leave before anything is waited for.
    try {
        std::lock_guard<std::mutex> writing(writeMutex_);
        SendLocked(true);
    } catch (...) {
        // A send error counts only when the round itself did not fail; otherwise the handshake
        // failure below is reported instead, after the alert was tried.
        if (failure.empty()) {
            // When the watchdog has fired it has closed the transport, which is why the send
            // failed, so this is reported as a time-out.
            FailHandshake(watch.Fired() ? "The SSL handshake timed out" : "The SSL handshake could not be sent",
                          std::current_exception());
        }
    }
    if (!failure.empty()) FailHandshake(failure, nullptr);
    return r == 1;
}

// The blocking handshake alternates rounds with Receive until a round completes. The watchdog
// closes the transport at the deadline, so a Receive blocked in the underlying read ends then and
// is reported as a time-out.
void SslConnectionImpl::Handshake(std::chrono::steady_clock::time_point deadline) {
    SslHandshakeWatchdog::Scope watch(transport_, deadline);
    while (!HandshakeRound(watch)) {
        // The check runs before every Receive, so a peer that trickles bytes cannot stretch the
        // handshake past the deadline, even when each read returns in time.
        if (std::chrono::steady_clock::now() >= deadline || watch.Fired())
            FailHandshake("The SSL handshake timed out: its time limit was reached", nullptr);
        try {
            Receive();
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            FailHandshake("The SSL handshake timed out", std::current_exception());
        } catch (...) {
            FailHandshake(
                watch.Fired() ? "The SSL handshake timed out: its time limit was reached" : "The SSL handshake failed",
                std::current_exception());
        }
    }
    Established();
}

// Runs once per handshake under sslMutex_. It marks the session usable, takes the peer ID only
// from a certificate that verified, lets the session cache settle, and arms the TLS 1.3 server
// tickets for the first write.
void SslConnectionImpl::Established() {
    std::lock_guard<std::mutex> lock(sslMutex_);
    handshakeDone_ = true;
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    // A certificate that did not verify (a server in Anonymous mode) leaves peerId_ empty.
    if (peer && SSL_get_verify_result(ssl_.get()) == X509_V_OK) peerId_ = KaSecCore::PemFile::GetCommonName(peer);
    if (session_.cache) session_.cache->Settle(ssl_.get(), session_);
    ticketsDue_ = SSL_is_server(ssl_.get()) == 1 && SSL_version(ssl_.get()) == TLS1_3_VERSION;
    // Data may already sit behind the handshake's last record in received_, so the waiting count
    // is refreshed for HasBufferedInput.
    CountWaiting();
}

void SslConnectionImpl::TicketsWithFirstWrite() {
    // Called with sslMutex_ held, right before SSL_write_ex; ticketsDue_ makes it act only on the
    // first write of a TLS 1.3 server.
    if (!ticketsDue_) return;
    ticketsDue_ = false;
    // Queued here, the tickets are sealed by the SSL_write that follows, ahead of its data, and
    // leave in the same send. A client that leaves right after the handshake (a probe, a
    // handshake-only load) costs no ticket, no cached session, no send into a closed connection.
    for (size_t i = 0; i < SslContextFactory::TicketsPerHandshake; ++i)
        if (SSL_new_session_ticket(ssl_.get()) != 1) break;
}

// Stepwise handshake for callers that must not block. Each call runs rounds while the underlying
// stream holds bytes and throws InterruptedIOException_t when it has to wait for the peer, keeping
// the state for the next call. Any other failure is final: stepFailed_ is set, the watchdog is
// dropped and the transport closed, so later calls throw at once. Holding readMutex_ keeps reads
// from interleaving with the handshake.
void SslConnectionImpl::ContinueHandshake() {
    std::lock_guard<std::mutex> reading(readMutex_);
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        // Once the handshake is done a call returns at once, so callers may make one before every
        // read.
        if (handshakeDone_) return;
    }
    if (stepFailed_ || !stepWatch_) throw SecSslException("The SSL handshake failed earlier");
    try {
        // Each round takes what the underlying stream holds, so the rounds end when the peer
        // stops sending, and the deadline bounds a peer that never stops.
        for (;;) {
            if (std::chrono::steady_clock::now() >= stepDeadline_ || stepWatch_->Fired())
                FailHandshake("The SSL handshake timed out: its time limit was reached", nullptr);
            if (HandshakeRound(*stepWatch_)) break;
            // Available decides whether a Receive would block: 0 means wait (throw
            // InterruptedIOException_t and keep the state), and a negative value means the peer
            // closed.
            int ready = 0;
            try {
                ready = in_.Available();
            } catch (...) {
                FailHandshake("The SSL handshake failed", std::current_exception());
            }
            if (ready < 0) FailHandshake("The SSL handshake failed: the peer closed the connection", nullptr);
            if (ready == 0) throw KaPaxIo::InterruptedIOException_t("The SSL handshake waits for the peer");
            try {
                Receive();
            } catch (const KaPaxIo::InterruptedIOException_t&) {
                // A time-out of the underlying read is a wait too, not a failure.
                throw;
            } catch (...) {
                FailHandshake("The SSL handshake failed", std::current_exception());
            }
        }
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        // Waiting is not failure, so the watchdog and the state stay for the next call.
        throw;
    } catch (...) {
        stepFailed_ = true;
        stepWatch_.reset();
        try {
            // Closing the transport ends any further peer I/O and shows the failure to the other
            // side.
            transport_.Close();
        } catch (...) {
            // The failure below is what the caller needs to know.
        }
        throw;
    }
    // The watchdog is dropped before Established, so it cannot close a connection that is now in
    // use.
    stepWatch_.reset();
    Established();
}

// Every stream made here works through this object, so all of them share its state and locks.
KaPaxIo::InputStream_t SslConnectionImpl::GetInputStream() {
    return KaPaxIo::InputStream_t(new SslInputStreamImpl(this));
}

KaPaxIo::OutputStream_t SslConnectionImpl::GetOutputStream() {
    return KaPaxIo::OutputStream_t(new SslOutputStreamImpl(this));
}

// Called with sslMutex_ held. It marks the whole session broken, so later reads and writes throw
// at once, and throws with the OpenSSL error queue described.
void SslConnectionImpl::FailIo(const char* what) {
    broken_ = true;
    throw SecSslIOException(KaSecCore::OpenSslError::Describe(what).c_str());
}

// Moves one chunk of up to TransportChunkBytes from the underlying input into received_, where
// TransportRead hands it to OpenSSL. The blocking read runs without sslMutex_, so writers and
// Available are not held up meanwhile. Returns false at the end of the underlying stream, after
// recording receiveEnded_.
bool SslConnectionImpl::Receive() {
    char chunk[TransportChunkBytes];
    int n = 0;
    try {
        n = in_.Read(chunk, TransportChunkBytes);
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        // A time-out: what arrived of a record stays, and the next read continues it.
        throw;
    } catch (...) {
        // A failure after Close is the close itself: it is reported as such and does not mark the
        // session broken.
        if (closed_.load()) throw KaPaxIo::IOException_t("Read on a closed SSL connection");
        std::lock_guard<std::mutex> lock(sslMutex_);
        broken_ = true;
        throw;
    }
    std::lock_guard<std::mutex> lock(sslMutex_);
    // Zero or less from the underlying read is its end of stream; once received_ is used up,
    // TransportRead then returns 0 instead of -2.
    if (n <= 0) {
        receiveEnded_ = true;
        return false;
    }
    received_.append(chunk, static_cast<size_t>(n));
    CountWaiting();
    return true;
}

// Estimates, for HasBufferedInput (which takes no lock of this object), how much a read could
// return without waiting: the decrypted bytes OpenSSL holds, plus all unread received bytes once
// they hold at least one whole record. Called under sslMutex_ after anything that changes
// received_ or the SSL buffers.
void SslConnectionImpl::CountWaiting() {
    size_t unread = received_.size() - receivedPos_;
    bool wholeRecord = false;
    if (unread >= RecordHeaderBytes) {
        const auto* head = reinterpret_cast<const unsigned char*>(received_.data() + receivedPos_);
        // Bytes 3 and 4 of the header are the record length, big-endian; e.g. a header ending in
        // 0x01 0x00 needs 5 + 256 = 261 unread bytes.
        wholeRecord = unread >= RecordHeaderBytes + ((static_cast<size_t>(head[3]) << 8) | head[4]);
    }
    int pending = SSL_pending(ssl_.get());
    // The raw count is capped at 1 << 20 so the int cannot overflow, and HasBufferedInput only
    // tests it against zero.
    waiting_.store(pending + (wholeRecord ? static_cast<int>(std::min<size_t>(unread, 1 << 20)) : 0));
}

// Returns decrypted bytes, or -1 at the end of input, and waits for the network only when OpenSSL
// needs more. Receive runs outside sslMutex_ but inside readMutex_, so one reader at a time pulls
// records while writers go on.
int SslConnectionImpl::Read(char* buffer, int length) {
    if (length < 0 || (length > 0 && !buffer)) throw KaPaxIo::IOException_t("Read with an invalid buffer");
    // A zero-length read returns 0 without touching the session, even before the handshake or
    // after Close.
    if (length == 0) return 0;
    std::lock_guard<std::mutex> reading(readMutex_);
    for (;;) {
        int result = 0;
        bool needInput = false;
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            if (closed_.load()) throw KaPaxIo::IOException_t("Read on a closed SSL connection");
            if (!handshakeDone_) throw KaPaxIo::IOException_t("Read before the SSL handshake ended");
            if (inputEnded_) return -1;
            if (broken_) throw SecSslIOException("The SSL connection failed earlier and cannot be read");
            ERR_clear_error();
            size_t n = 0;
            int ok = SSL_read_ex(ssl_.get(), buffer, static_cast<size_t>(length), &n);
            int err = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ok);
            CountWaiting();
            if (ok == 1) {
                result = static_cast<int>(n);
            } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
                       (err == SSL_ERROR_WANT_READ && receiveEnded_)) {
                // The end of input is a closing alert (ZERO_RETURN), an end without an alert and
                // with no queued error (SYSCALL), or a need for more after the underlying stream
                // ended. Once it is set, every later read returns -1.
                inputEnded_ = true;
                result = -1;
            } else if (err == SSL_ERROR_WANT_READ) {
                needInput = true;
            } else {
                FailIo("Reading from the SSL connection failed");
            }
        }
        // A read may have answered the peer (a key update): that answer leaves now.
        if (HasUnsent()) SendIfFree();
        if (!needInput) return result;
        // Receive blocks under the underlying stream's time-out; its InterruptedIOException_t
        // passes to the caller, and the partial record stays in received_.
        Receive();
    }
}

// Seals the data in pieces of at most MaxRecordPlainBytes and sends each piece's records before
// sealing the next, so unsent_ holds about one record at most. The state checks run again before
// each piece, so a Close or a failure in another thread stops a long write between pieces. A
// zero-length write checks the state once and then only passes on what is left unsent.
void SslConnectionImpl::Write(const char* data, int length) {
    if (length < 0 || (length > 0 && !data)) throw KaPaxIo::IOException_t("Write with an invalid buffer");
    std::unique_lock<std::mutex> writing(writeMutex_);
    size_t done = 0;
    const size_t total = static_cast<size_t>(length);
    do {
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            if (closed_.load() || outputClosed_) throw KaPaxIo::IOException_t("Write on a closed SSL connection");
            if (!handshakeDone_) throw KaPaxIo::IOException_t("Write before the SSL handshake ended");
            if (broken_ || writeBroken_)
                throw SecSslIOException("The SSL connection failed earlier and cannot be written");
            if (done == total) break;
            ERR_clear_error();
            TicketsWithFirstWrite();
            size_t n = 0;
            // e.g. 40000 bytes are sealed as 16384, 16384 and 7232.
            if (SSL_write_ex(ssl_.get(), data + done, std::min(total - done, MaxRecordPlainBytes), &n) != 1)
                FailIo("Writing to the SSL connection failed");
            done += n;
        }
        // No flush here: flushing the underlying stream is left to Flush.
        SendLocked(false);
    } while (done < total);
    writing.unlock();
    // A reader may have sealed an answer (a key update) while this write held writeMutex_; now
    // that the lock is free, SendIfFree sends it.
    if (HasUnsent()) SendIfFree();
}

// The caller holds writeMutex_. It empties unsent_ into the underlying stream, swapping it out
// under sslMutex_ so OpenSSL can keep appending while the blocking write runs, and loops until
// nothing is left. In no-wait mode it makes one non-blocking try instead, and the leftover stays
// queued.
void SslConnectionImpl::SendLocked(bool flush) {
    if (noWait_.load()) {
        SendNowLocked();
        return;
    }
    SenderScope sending(sender_);
    try {
        for (;;) {
            std::string chunk;
            {
                std::lock_guard<std::mutex> lock(sslMutex_);
                chunk.swap(unsent_);
            }
            if (chunk.empty()) break;
            out_.Write(chunk.data(), static_cast<int>(chunk.size()));
        }
        if (flush) out_.Flush();
    } catch (...) {
        // A record may be half written: nothing more can be sent, but what the peer sent before
        // (an answer to what did go out) can still be read.
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            writeBroken_ = true;
        }
        // After Close, the failure is the closed connection, and it is reported as a plain
        // IOException_t.
        if (closed_.load()) throw KaPaxIo::IOException_t("Write on a closed SSL connection");
        throw;
    }
}

// The caller holds writeMutex_. It sends unsent_ through the transport's WriteNow without waiting:
// the result is true when everything left and false when the transport took only part, with the
// rest put back at the front of unsent_. Any failure marks the whole session broken.
bool SslConnectionImpl::SendNowLocked() {
    try {
        for (;;) {
            std::string chunk;
            {
                std::lock_guard<std::mutex> lock(sslMutex_);
                if (broken_ || writeBroken_)
                    throw SecSslIOException("The SSL connection failed earlier and cannot be written");
                chunk.swap(unsent_);
            }
            if (chunk.empty()) return true;
            size_t sent = 0;
            while (sent < chunk.size()) {
                // Each call is capped at 1 << 30 bytes, so the length fits an int.
                const int n = transport_->WriteNow(chunk.data() + sent,
                                                   static_cast<int>(std::min<size_t>(chunk.size() - sent, 1 << 30)));
                // n <= 0 means the transport takes nothing more now; e.g. with 100 bytes sealed
                // and 60 sent, the other 40 go back to the front of unsent_.
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            if (sent < chunk.size()) {
                // The rest of the record goes first next time, ahead of anything sealed since.
                std::lock_guard<std::mutex> lock(sslMutex_);
                unsent_.insert(0, chunk, sent, std::string::npos);
                return false;
            }
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            broken_ = true;
        }
        if (closed_.load()) throw KaPaxIo::IOException_t("Write on a closed SSL connection");
        throw;
    }
}

// Non-blocking write. It sets noWait_, which nothing here clears, first sends older unsent bytes
// and seals at most one record's worth. It returns the plaintext bytes accepted, or 0 when older
// bytes are still waiting, in which case nothing new is sealed. Sealed bytes count as written even
// when part of them stays queued for the next WriteNow or FlushNow.
int SslConnectionImpl::WriteNow(const char* data, int length) {
    if (length < 0 || (length > 0 && !data)) throw KaPaxIo::IOException_t("Write with an invalid buffer");
    noWait_.store(true);
    std::lock_guard<std::mutex> writing(writeMutex_);
    // Sealing nothing while older records wait keeps unsent_ from growing without bound when the
    // peer reads nothing; a zero length only sends what is queued.
    if (!SendNowLocked() || length == 0) return 0;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (closed_.load() || outputClosed_) throw KaPaxIo::IOException_t("Write on a closed SSL connection");
        if (!handshakeDone_) throw KaPaxIo::IOException_t("Write before the SSL handshake ended");
        if (broken_ || writeBroken_) throw SecSslIOException("The SSL connection failed earlier and cannot be written");
        ERR_clear_error();
        TicketsWithFirstWrite();
        if (SSL_write_ex(ssl_.get(), data, std::min(static_cast<size_t>(length), MaxRecordPlainBytes), &n) != 1)
            FailIo("Writing to the SSL connection failed");
    }
    // The result is not needed: the data is sealed and counted, and any leftover stays in unsent_.
    SendNowLocked();
    return static_cast<int>(n);
}

// Non-blocking flush: one try to send what is queued, true when nothing is left.
bool SslConnectionImpl::FlushNow() {
    noWait_.store(true);
    std::lock_guard<std::mutex> writing(writeMutex_);
    return SendNowLocked();
}

bool SslConnectionImpl::HasUnsent() {
    std::lock_guard<std::mutex> lock(sslMutex_);
    return !unsent_.empty();
}

// Never throws and never waits for writeMutex_. Readers call it, and so do writers after they let
// go of the lock, to push out what another thread sealed.
void SslConnectionImpl::SendIfFree() noexcept {
    // This thread is the sender, reading within its own wait for the network (a write watch): the
    // loop of that send takes what the read left.
    if (sender_.load() == std::this_thread::get_id()) return;
    // The holder of writeMutex_ looks for unsent bytes again after letting go, so
    // bytes left here by a failed try are never stranded.
    for (;;) {
        {
            std::unique_lock<std::mutex> writing(writeMutex_, std::try_to_lock);
            if (!writing.owns_lock()) return;
            try {
                // Without waiting, one try: what the peer does not take now stays for the next
                // WriteNow or FlushNow. Trying again until it leaves would hold a reader (and its
                // thread) for as long as the peer reads nothing, maybe for good while it waits
                // for the very bytes that reader would take.
                if (noWait_.load()) {
                    SendNowLocked();
                    return;
                }
                SendLocked(true);
            } catch (...) {
                return;  // the session is marked broken; the next read or write reports it
            }
        }
        // Another thread may have sealed more after the send above let go of the lock, so it loops
        // while anything is left and the lock can be had.
        if (!HasUnsent()) return;
    }
}

// Sends everything queued, flushes the underlying stream, then lets SendIfFree pick up anything
// sealed meanwhile. It does nothing after Close or CloseOutput.
void SslConnectionImpl::Flush() {
    if (closed_.load()) return;
    {
        std::lock_guard<std::mutex> writing(writeMutex_);
        {
            std::lock_guard<std::mutex> lock(sslMutex_);
            if (outputClosed_) return;
        }
        SendLocked(true);
    }
    if (HasUnsent()) SendIfFree();
}

// Half close: on a healthy session past its handshake it sends a close_notify alert, then closes
// the underlying output, while reading stays possible. Repeated calls, and calls after Close, do
// nothing.
void SslConnectionImpl::CloseOutput() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (closed_.load() || outputClosed_) return;
        outputClosed_ = true;
        if (!broken_ && !writeBroken_ && handshakeDone_) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
        }
    }
    try {
        SendLocked(true);
    } catch (...) {
        // The closing alert is a courtesy; the end of the stream below follows anyway.
    }
    out_.Close();
}

// Ends reading locally only: later reads return -1 and the waiting count is cleared, but nothing
// is sent to the peer.
void SslConnectionImpl::CloseInput() {
    std::lock_guard<std::mutex> lock(sslMutex_);
    inputEnded_ = true;
    waiting_.store(0);
}

// Closes once: exchange makes later and concurrent calls return at once. It marks both directions
// ended under sslMutex_, sends the closing alert only if writeMutex_ is free, and then closes the
// transport, which ends any read or write blocked on it.
void SslConnectionImpl::Close() {
    if (closed_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        // No alert after CloseOutput (which sent one already), on a broken session, or before the
        // handshake ended.
        if (!outputClosed_ && !broken_ && !writeBroken_ && handshakeDone_) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
        }
        outputClosed_ = true;
        inputEnded_ = true;
        waiting_.store(0);
    }
    {
        // A writer blocked on the network keeps the alert from leaving: closing the
        // connection below must not wait for it.
        std::unique_lock<std::mutex> writing(writeMutex_, std::try_to_lock);
        if (writing.owns_lock()) {
            try {
                SendLocked(true);
            } catch (...) {
                // Closing goes on without the alert.
            }
        }
    }
    transport_.Close();
}

// Returns the decrypted bytes a read could get without waiting, 0 when there are none yet, and -1
// at the end of input, after Close or on failure. It never blocks on the network: it receives only
// when the underlying stream already holds bytes and no reader holds readMutex_, then peeks one
// byte so that OpenSSL processes the next record.
int SslConnectionImpl::Available() {
    if (closed_.load()) return -1;
    {
        // A stepwise handshake still under way: reading here would run it out of turn.
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (!handshakeDone_) return 0;
    }
    try {
        // Without a reader at work, take what the underlying stream already holds (a
        // closing alert, a session ticket, data) without waiting for more.
        std::unique_lock<std::mutex> reading(readMutex_, std::try_to_lock);
        if (reading.owns_lock()) {
            int below = in_.Available();
            if (below > 0) {
                Receive();
            } else if (below < 0) {
                std::lock_guard<std::mutex> lock(sslMutex_);
                receiveEnded_ = true;
            }
        }
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (inputEnded_ || broken_) return -1;
        int pending = SSL_pending(ssl_.get());
        if (pending > 0) return pending;
        ERR_clear_error();
        char c;
        size_t n = 0;
        // The peek processes the next record (a ticket, an alert or data) without consuming data;
        // e.g. a record holding only a session ticket leaves WANT_READ, which gives 0.
        int ok = SSL_peek_ex(ssl_.get(), &c, 1, &n);
        int err = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ok);
        ERR_clear_error();
        CountWaiting();
        // A successful peek means at least one byte is readable, even if SSL_pending reports 0.
        if (ok == 1) return std::max(1, SSL_pending(ssl_.get()));
        if (err == SSL_ERROR_WANT_READ && !receiveEnded_) return 0;
        // WANT_READ after the underlying stream ended, a closing alert and any error all give -1.
        return -1;
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        // A time-out of the underlying stream counts as nothing available yet.
        return 0;
    } catch (...) {
        return -1;
    }
}

// Counts only what OpenSSL has already decrypted; encrypted bytes still in received_ are not
// counted.
int SslConnectionImpl::GetPendingCount() {
    std::lock_guard<std::mutex> lock(sslMutex_);
    if (closed_.load() || inputEnded_) return 0;
    return SSL_pending(ssl_.get());
}

// Readiness test for socket sets: it reads only atomics of this object and then asks the
// connection below, so it never waits behind a blocked reader or writer here.
bool SslConnectionImpl::HasBufferedInput() {
    if (closed_.load()) return false;
    if (waiting_.load() > 0) return true;
    KaPaxIo::ConnectionImpl_t* below = transport_.GetImpl();
    return below && below->HasBufferedInput();
}

// Holds writeMutex_ across sealing and sending, so the key update leaves ahead of later data; on
// TLS 1.2 it returns before anything is sealed.
void SslConnectionImpl::Renegotiate() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    {
        std::lock_guard<std::mutex> lock(sslMutex_);
        if (closed_.load() || outputClosed_) throw KaPaxIo::IOException_t("Renegotiate on a closed SSL connection");
        if (broken_ || writeBroken_) throw SecSslIOException("The SSL connection failed earlier");
        if (SSL_version(ssl_.get()) < TLS1_3_VERSION) return;
        ERR_clear_error();
        if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1) FailIo("The SSL key update failed");
        // SSL_do_handshake after SSL_key_update seals the KeyUpdate message into unsent_, and
        // SendLocked then sends and flushes it.
        if (SSL_do_handshake(ssl_.get()) != 1) FailIo("The SSL key update could not be sent");
    }
    SendLocked(true);
}

bool SslConnectionImpl::IsSessionReused() {
    std::lock_guard<std::mutex> lock(sslMutex_);
    return handshakeDone_ && SSL_session_reused(ssl_.get()) == 1;
}

KaPaxStr::String_t SslConnectionImpl::GetProtocolVersion() const {
    return KaPaxStr::String_t(SSL_get_version(ssl_.get()));
}

KaPaxStr::String_t SslConnectionImpl::GetCipherName() const {
    const char* name = SSL_get_cipher_name(ssl_.get());
    return KaPaxStr::String_t(name ? name : "");
}

// OpenSSL's read side, called from within SSL calls: it copies from received_ and returns the
// count, 0 once the underlying stream has ended, and -2 while nothing is buffered yet but more may
// come.
int SslConnectionImpl::TransportRead(char* buffer, int length) {
    size_t unread = received_.size() - receivedPos_;
    if (unread == 0) return receiveEnded_ ? 0 : -2;
    size_t n = std::min(unread, static_cast<size_t>(length));
    std::memcpy(buffer, received_.data() + receivedPos_, n);
    receivedPos_ += n;
    if (receivedPos_ == received_.size()) {
        // Once everything is consumed the buffer is emptied, and a buffer grown past
        // RetainedBufferBytes is released so a burst of large records does not keep its memory.
        receivedPos_ = 0;
        if (received_.capacity() > RetainedBufferBytes)
            std::string().swap(received_);
        else
            received_.clear();
    }
    return static_cast<int>(n);
}

// OpenSSL's write side only appends the sealed bytes to unsent_ and reports all of them taken, so
// no SSL call blocks on the network; SendLocked or SendNowLocked send them later.
int SslConnectionImpl::TransportWrite(const char* data, int length) {
    unsent_.append(data, static_cast<size_t>(length));
    return length;
}

}  // namespace KaSecSsl
