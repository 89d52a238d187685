#include "KaSecSsl/SslConnectionImpl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/PemFile.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SecSslIOException.h"
#include "KaSecSsl/SslContextFactory.h"
#include "KaSecSsl/SslInputStreamImpl.h"
#include "KaSecSsl/SslOutputStreamImpl.h"
#include "KaSecSsl/StreamBio.h"

namespace KaSecSsl {

namespace {

// The host part of "host:port" when it is a DNS name (server name indication is
// not sent for addresses); "" otherwise.
std::string SniHost(const KaPaxStr::String_t& peerName) {
    std::string host = peerName.Std();
    if (!host.empty() && host.front() == '[') return "";
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) host.resize(colon);
    if (host.empty() || host.size() > SslConnectionImpl::MaxServerNameBytes || host.find(':') != std::string::npos)
        return "";
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) return "";
    return host;
}

void AppendTransportError(KaPaxMsg::MessageList_t& list, const std::exception_ptr& error) {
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

}  // namespace

SslConnectionImpl::SslConnectionImpl(const KaPaxIo::Connection_t& transport, Role role,
                                     const SslConnection::Options& options, const KaPaxStr::String_t& peerName)
    : transport_(transport) {
    if (transport_.IsNull()) throw SecSslException("An SSL connection needs an open connection to run over");
    in_ = transport_.GetInputStream();
    out_ = transport_.GetOutputStream();
    ctx_.reset(SslContextFactory::Create(role == Role::Server, options, ownId_));
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) throw SecSslException(KaSecCore::OpenSslError::Describe("Cannot create the SSL session").c_str());
    BIO* bio = StreamBio::Create(this);
    if (!bio) throw SecSslException(KaSecCore::OpenSslError::Describe("Cannot create the SSL transport").c_str());
    SSL_set_bio(ssl_.get(), bio, bio);
    if (role == Role::Client) {
        std::string host = SniHost(peerName);
        if (!host.empty()) SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    }
    handshakeDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.GetHandshakeTimeLimit());
    Handshake(role);
}

SslConnectionImpl::~SslConnectionImpl() = default;

void SslConnectionImpl::Handshake(Role role) {
    std::lock_guard<std::mutex> lock(mutex_);
    handshaking_ = true;
    for (int round = 0;; ++round) {
        ERR_clear_error();
        transportError_ = nullptr;
        transportTimedOut_ = false;
        int r = role == Role::Client ? SSL_connect(ssl_.get()) : SSL_accept(ssl_.get());
        if (r == 1) break;
        int err = SSL_get_error(ssl_.get(), r);
        bool stalled = (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !transportError_;
        if (stalled && round < MaxStalledRounds) continue;

        std::string text = transportTimedOut_ ? "The SSL handshake timed out" : "The SSL handshake failed";
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK)
            text += std::string(": certificate verification: ") + X509_verify_cert_error_string(verify);
        std::string queue = KaSecCore::OpenSslError::Take();
        if (!queue.empty()) text += " (" + queue + ")";
        KaPaxMsg::MessageList_t list(KaPaxMsg::Error_t(text.c_str()));
        AppendTransportError(list, transportError_);
        throw SecSslException(list);
    }
    handshaking_ = false;
    transportError_ = nullptr;

    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    if (peer && SSL_get_verify_result(ssl_.get()) == X509_V_OK) peerId_ = KaSecCore::PemFile::GetCommonName(peer);
    if (!TransportFlush()) {
        KaPaxMsg::MessageList_t list(KaPaxMsg::Error_t("The SSL handshake could not be sent"));
        AppendTransportError(list, transportError_);
        throw SecSslException(list);
    }
}

KaPaxIo::InputStream_t SslConnectionImpl::GetInputStream() {
    return KaPaxIo::InputStream_t(new SslInputStreamImpl(this));
}

KaPaxIo::OutputStream_t SslConnectionImpl::GetOutputStream() {
    return KaPaxIo::OutputStream_t(new SslOutputStreamImpl(this));
}

void SslConnectionImpl::FailIo(const char* what) {
    broken_ = true;
    KaPaxMsg::MessageList_t list(KaPaxMsg::Error_t(KaSecCore::OpenSslError::Describe(what).c_str()));
    AppendTransportError(list, transportError_);
    throw SecSslIOException(list);
}

int SslConnectionImpl::Read(char* buffer, int length) {
    if (length < 0 || (length > 0 && !buffer)) throw KaPaxIo::IOException_t("Read with an invalid buffer");
    if (length == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw KaPaxIo::IOException_t("Read on a closed SSL connection");
    if (inputEnded_) return -1;
    if (broken_) throw SecSslIOException("The SSL connection failed earlier and cannot be read");
    for (int round = 0; round < MaxStalledRounds; ++round) {
        ERR_clear_error();
        transportError_ = nullptr;
        transportTimedOut_ = false;
        size_t n = 0;
        if (SSL_read_ex(ssl_.get(), buffer, static_cast<size_t>(length), &n) == 1) return static_cast<int>(n);
        int err = SSL_get_error(ssl_.get(), 0);
        if (err == SSL_ERROR_ZERO_RETURN) {
            inputEnded_ = true;
            return -1;
        }
        // A time-out of the underlying read: OpenSSL keeps what it has of the record,
        // and the next Read continues from there.
        if (transportTimedOut_) std::rethrow_exception(transportError_);
        if (transportError_) {
            broken_ = true;
            std::rethrow_exception(transportError_);
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            inputEnded_ = true;
            return -1;
        }
        FailIo("Reading from the SSL connection failed");
    }
    FailIo("Reading from the SSL connection made no progress");
}

void SslConnectionImpl::Write(const char* data, int length) {
    if (length < 0 || (length > 0 && !data)) throw KaPaxIo::IOException_t("Write with an invalid buffer");
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || outputClosed_) throw KaPaxIo::IOException_t("Write on a closed SSL connection");
    if (broken_) throw SecSslIOException("The SSL connection failed earlier and cannot be written");
    size_t done = 0;
    const size_t total = static_cast<size_t>(length);
    while (done < total) {
        ERR_clear_error();
        transportError_ = nullptr;
        size_t n = 0;
        if (SSL_write_ex(ssl_.get(), data + done, total - done, &n) == 1) {
            done += n;
            continue;
        }
        // A record may be half written: the session cannot go on.
        broken_ = true;
        if (transportError_) std::rethrow_exception(transportError_);
        FailIo("Writing to the SSL connection failed");
    }
}

void SslConnectionImpl::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || outputClosed_) return;
    out_.Flush();
}

void SslConnectionImpl::SendCloseNotify() {
    if (broken_ || handshaking_) return;
    ERR_clear_error();
    transportError_ = nullptr;
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    TransportFlush();
    transportError_ = nullptr;
}

void SslConnectionImpl::CloseOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || outputClosed_) return;
    outputClosed_ = true;
    SendCloseNotify();
    out_.Close();
}

void SslConnectionImpl::CloseInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    inputEnded_ = true;
}

void SslConnectionImpl::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (!outputClosed_) SendCloseNotify();
    outputClosed_ = true;
    inputEnded_ = true;
    transport_.Close();
}

int SslConnectionImpl::Available() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    if (inputEnded_ || closed_) return -1;
    return SSL_pending(ssl_.get());
}

int SslConnectionImpl::GetPendingCount() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || closed_ || inputEnded_) return 0;
    return SSL_pending(ssl_.get());
}

bool SslConnectionImpl::HasBufferedInput() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || closed_ || inputEnded_) return false;
    if (SSL_pending(ssl_.get()) > 0) return true;
    KaPaxIo::ConnectionImpl_t* below = transport_.GetImpl();
    return below && below->HasBufferedInput();
}

void SslConnectionImpl::Renegotiate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || outputClosed_) throw KaPaxIo::IOException_t("Renegotiate on a closed SSL connection");
    if (broken_) throw SecSslIOException("The SSL connection failed earlier");
    if (SSL_version(ssl_.get()) < TLS1_3_VERSION) return;
    ERR_clear_error();
    transportError_ = nullptr;
    if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1) FailIo("The SSL key update failed");
    if (SSL_do_handshake(ssl_.get()) != 1) {
        broken_ = true;
        if (transportError_) std::rethrow_exception(transportError_);
        FailIo("The SSL key update could not be sent");
    }
    out_.Flush();
}

KaPaxStr::String_t SslConnectionImpl::GetProtocolVersion() const {
    return KaPaxStr::String_t(SSL_get_version(ssl_.get()));
}

KaPaxStr::String_t SslConnectionImpl::GetCipherName() const {
    const char* name = SSL_get_cipher_name(ssl_.get());
    return KaPaxStr::String_t(name ? name : "");
}

int SslConnectionImpl::TransportRead(char* buffer, int length) {
    if (handshaking_ && std::chrono::steady_clock::now() >= handshakeDeadline_) {
        transportTimedOut_ = true;
        transportError_ =
            std::make_exception_ptr(KaPaxIo::InterruptedIOException_t("The SSL handshake time limit was reached"));
        return -2;
    }
    try {
        int r = in_.Read(buffer, length);
        return r > 0 ? r : 0;
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        transportTimedOut_ = true;
        transportError_ = std::current_exception();
        return -2;
    } catch (...) {
        transportError_ = std::current_exception();
        return -1;
    }
}

int SslConnectionImpl::TransportWrite(const char* data, int length) {
    try {
        out_.Write(data, length);
        return length;
    } catch (...) {
        transportError_ = std::current_exception();
        return -1;
    }
}

bool SslConnectionImpl::TransportFlush() {
    try {
        out_.Flush();
        return true;
    } catch (...) {
        transportError_ = std::current_exception();
        return false;
    }
}

}  // namespace KaSecSsl
