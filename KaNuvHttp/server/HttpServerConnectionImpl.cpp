#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include <openssl/crypto.h>
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include "KaNuvCore/ExceptionTracer.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/BadRequestException.h"
#include "KaNuvHttp/message/BufferedConnectionImpl.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "KaNuvHttp/message/InputStreamSequencerImpl.h"
#include "KaNuvHttp/message/OutputStreamSequencerImpl.h"
#include "KaNuvHttp/DefaultServerCredentials.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HeaderParser.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvHttp/HttpServerCredentials.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvHttp/message/RcTurnAround.h"
#include "KaNuvHttp/server/ServerSocketConnection.h"
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaSecSsl/SslServerConnection.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;
using KaPaxArray::CharArray_t;
using Key = HttpHeaderKeyTable;

using KaNuvCore::Quietly;

namespace {

bool SameText(const char* a, const char* b) { return a && b && KaPaxStr::Compare(a, b, true) == 0; }

}  // namespace

HttpServerConnection HttpServerConnectionImpl::New(const HttpServer& server, const KaPaxIo::Connection_t& socket,
                                                   const HttpServerCredentials* credentials) {
    return HttpServerConnection(new HttpServerConnectionImpl(server, socket, credentials));
}

HttpServerConnectionImpl::HttpServerConnectionImpl(const HttpServer& server, const KaPaxIo::Connection_t& socket,
                                                   const HttpServerCredentials* credentials)
    : server_(server),
      socket_(socket),
      outputBufferSize_(server->GetConfigObject()->GetOutputBufferSize()),
      inputBufferSize_(server->GetConfigObject()->GetInputBufferSize()),
      credentials_(credentials) {
    server_->IncreaseConnectionCounter();
}

HttpServerConnectionImpl::~HttpServerConnectionImpl() {
    if (!currentRequest_.IsNull()) Quietly([this] { currentRequest_->Cleanup(); });
    // The connection ends: a request it dropped part-way (a body that stalled or whose client left)
    // may still hold its turn, and nobody will pass it on. Waiting for it would hold this thread,
    // maybe a socket set's, for the sequencers' whole close time; the turns are given up instead.
    if (!inputSequencer_.IsNull())
        Quietly([this] {
            inputSequencer_->Abandon();
            inputSequencer_.Close();
        });
    if (!outputSequencer_.IsNull())
        Quietly([this] {
            outputSequencer_->Abandon();
            outputSequencer_.Close();
        });
    if (!connection_.IsNull()) Quietly([this] { connection_.Close(); });
    if (!socket_.IsNull()) Quietly([this] { socket_.Close(); });
    Cleanup();
    backPointer_ = nullptr;
    delete spareRequest_.exchange(nullptr, std::memory_order_acq_rel);
}

void HttpServerConnectionImpl::KeepSpareRequest(HttpInputRequestImpl* request) noexcept {
    delete spareRequest_.exchange(request, std::memory_order_acq_rel);
}

void HttpServerConnectionImpl::DropSpareRequest() noexcept {
    delete spareRequest_.exchange(nullptr, std::memory_order_acq_rel);
}

void HttpServerConnectionImpl::DestroyThis() {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServerConnectionImpl::DestroyThis()");
    delete this;
}

ServerConfig* HttpServerConnectionImpl::GetConfigObject() const { return server_->GetConfigObject(); }

bool HttpServerConnectionImpl::IsOpen() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return open_;
}

KaPaxStr::String_t HttpServerConnectionImpl::PeerAddressText() const { return GetPeerAddress().GetHostAddress(); }

KaPaxNet::InetAddress_t HttpServerConnectionImpl::GetPeerAddress() const {
    // An empty override means none: its host name would cost a reverse lookup.
    {
        KaPaxThread::MutexLock_t lock(reportMutex_);
        if (!peerAddress_.IsEmpty()) return peerAddress_;
    }
    return socket_.GetInetAddress();
}

void HttpServerConnectionImpl::SetPeerAddress(const KaPaxNet::InetAddress_t& address) {
    // mutex_ before reportMutex_, as IsLocal takes them.
    KaPaxThread::MutexLock_t lock(mutex_);
    localKnown_ = false;
    KaPaxThread::MutexLock_t report(reportMutex_);
    peerAddress_ = address;
}

std::string HttpServerConnectionImpl::GetOriginatorIDCopy() const {
    KaPaxThread::MutexLock_t lock(reportMutex_);
    return originatorId_;
}

KaPaxNet::InetAddress_t HttpServerConnectionImpl::GetBindAddress() const {
    return KaPaxNet::InetAddress_t(KaPaxStr::String_t(server_->GetBindAddress()));
}

void HttpServerConnectionImpl::StopWaiting() noexcept {
    KaPaxIo::Connection_t layer;
    {
        KaPaxThread::MutexLock_t lock(reportMutex_);
        stopWaiting_ = true;
        layer = socketLayer_;
    }
    if (!layer.IsNull()) {
        static_cast<ServerSocketConnection*>(layer.GetImpl())->StopWaiting();
        return;
    }
    // Not set up yet, or a connection adopted with its layers: reads that wait end all the same.
    Quietly([this] { socket_.ShutdownInput(); });
}

void HttpServerConnectionImpl::SetReadWaitBound(int milliseconds) noexcept {
    KaPaxIo::Connection_t layer;
    {
        KaPaxThread::MutexLock_t lock(reportMutex_);
        layer = socketLayer_;
    }
    if (!layer.IsNull()) static_cast<ServerSocketConnection*>(layer.GetImpl())->SetReadWaitBound(milliseconds);
}

void HttpServerConnectionImpl::LingerOnClose() noexcept {
    // A reverse channel outlives the refusal of one request on it, and other threads read it.
    if (!rcMode_ && !socket_.IsNull()) Quietly([this] { socket_.LingerOnClose(); });
}

bool HttpServerConnectionImpl::DrainBody(KaPaxIo::InputStream_t& body) noexcept {
    if (body.IsNull()) return true;
    using Clock = std::chrono::steady_clock;
    // The rest is waited for as a handler's read would wait, not only taken from what has arrived.
    const bool withoutWaiting = readWithoutWaiting_;
    if (withoutWaiting) SetReadWithoutWaiting(false);
    const ServerConfig* config = server_.IsNull() ? nullptr : GetConfigObject();
    const int limitMs = config ? std::min(MaxBodyDrainMs, config->GetReadWaitBound()) : MaxBodyDrainMs;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int own = 0;
    bool swapped = false;
    bool ended = false;
    try {
        own = socket_.IsNull() ? 0 : socket_.GetSoTimeout();
        char scratch[BodyDrainReadBytes];
        long long taken = 0;
        while (taken <= MaxBodyDrainBytes) {
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            // Each wait is the request time-out's, whatever shorter or longer one a caller swapped in,
            // and ends at the deadline of the whole: a client that sends a byte now and then does not
            // keep the connection longer.
            const int wait = static_cast<int>(std::min<long long>(left, limitMs));
            if (!socket_.IsNull() && wait != own) {
                socket_.SetSoTimeout(wait);
                swapped = true;
            }
            const int n = body.Read(scratch, static_cast<int>(sizeof scratch));
            if (n < 0) {
                ended = true;
                break;
            }
            taken += n;
        }
    } catch (...) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServerConnectionImpl: the rest of the body could not be read away");
    }
    if (swapped) Quietly([&] { socket_.SetSoTimeout(own); });
    if (withoutWaiting) SetReadWithoutWaiting(true);
    return ended;
}

int HttpServerConnectionImpl::SetSoTimeout(int milliseconds) {
    const int previous = socket_.GetSoTimeout();
    socket_.SetSoTimeout(milliseconds);
    return previous;
}

void HttpServerConnectionImpl::SetReadWithoutWaiting(bool on) noexcept {
    readWithoutWaiting_ = on;
    // The layer right above the socket: under TLS the bytes of a cut record must still be taken
    // in, or the socket would stay ready while nothing can be read.
    if (auto* buffered = static_cast<BufferedConnectionImpl*>(socketBuffer_.GetImpl())) buffered->SetWaitForInput(!on);
}

void HttpServerConnectionImpl::PauseReading(bool inputUsable) noexcept {
    if (auto* top = static_cast<BufferedConnectionImpl*>(connection_.GetImpl())) top->PublishBufferedInput(inputUsable);
    // Under TLS the buffer above the socket is a layer of its own; before the set-up it is the only one.
    if (socketBuffer_.GetImpl() != connection_.GetImpl())
        if (auto* below = static_cast<BufferedConnectionImpl*>(socketBuffer_.GetImpl()))
            below->PublishBufferedInput(inputUsable);
    // Taken out while its storage goes: a request ending on another thread may hand in another.
    if (HttpInputRequestImpl* spare = spareRequest_.exchange(nullptr, std::memory_order_acq_rel)) {
        spare->ReleaseIdleStorage();
        KeepSpareRequest(spare);
    }
}

void HttpServerConnectionImpl::Renegotiate() {
    KaSecSsl::SslConnection ssl = KaSecSsl::SslConnection::FromConnection(sslConnection_);
    if (!ssl.IsNull()) ssl.Renegotiate();
}

KaPaxArray::CharArray_t HttpServerConnectionImpl::GetClientAppName() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return clientAppName_;
}

void HttpServerConnectionImpl::SetClientAppName(const CharArray_t& name) {
    KaPaxThread::MutexLock_t lock(mutex_);
    clientAppName_ = name;
}

void HttpServerConnectionImpl::SetClientAppName(const char* name) {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (clientAppName_.View() == name) return;
    clientAppName_ = CharArray_t(name);
}

bool HttpServerConnectionImpl::IsLocal() {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (localKnown_) return local_;
    const CharArray_t bind = server_->GetBindAddress();
    if (SameText(bind.c_str(), "localhost") || SameText(bind.c_str(), "127.0.0.1")) {
        local_ = true;
    } else {
        const KaPaxStr::String_t peer = PeerAddressText();
        local_ = SameText(peer.c_str(), "localhost") || SameText(peer.c_str(), "127.0.0.1") ||
                 SameText(peer.c_str(), IPCache::GetHostAddress().c_str()) ||
                 SameText(peer.c_str(), "0:0:0:0:0:0:0:1") || SameText(peer.c_str(), "::1");
    }
    localKnown_ = true;
    return local_;
}

void HttpServerConnectionImpl::LogWarning(const KaPaxMsg::MessageList_t& message) const { ServerLog::Log(message); }

void HttpServerConnectionImpl::RefuseConnection(const KaPaxMsg::MessageList_t& message) {
    KaNuvCore::ExceptionTracer::TraceThrow(KaNuvCore::ExceptionTracer::HttpServer, "KaPaxIo::IOException_t",
                                           message.Get(0), __FILE__, __LINE__);
    throw KaPaxIo::IOException_t(message);
}

void HttpServerConnectionImpl::InitConnection() {
    int inputSize = 0;
    int outputSize = 0;
    int requestTimeout = 0;
    int handshakeTimeout = 0;
    ServerConfig::SslEnforcement enforcement = ServerConfig::NONE;
    GetConfigObject()->GetConnectionSettings(nonceTimeout_, inputSize, outputSize, requestTimeout, handshakeTimeout,
                                             enforcement);
    outputBufferSize_ = outputSize;
    inputBufferSize_ = inputSize;
    // A shorter read time-out the caller set (a dispatcher's) still bounds the reads after
    // the set-up, so that a slow first request gives the thread back too.
    const int callerTimeout = socket_.GetSoTimeout();
    const bool callerShorter = callerTimeout > 0 && callerTimeout < requestTimeout;
    if (!sslHandshake_) {
        // In a socket set the caller's time-out also bounds the look at the first bytes: a
        // client that sent fewer than three gives the set thread back like a partial request
        // (at once when reads take only what has arrived).
        socket_.SetSoTimeout(inSocketSet_ && callerTimeout > 0 && callerTimeout < handshakeTimeout ? callerTimeout
                                                                                                   : handshakeTimeout);
        if (socketBuffer_.IsNull()) {
            // Every wait for the client is bounded, writes by the server's write time-out too, and the
            // removal of the server ends them (StopWaiting).
            const KaPaxIo::Connection_t layer(
                new ServerSocketConnection(socket_, GetConfigObject()->GetWriteTimeout(), inSocketSet_));
            bool stopped = false;
            {
                KaPaxThread::MutexLock_t lock(reportMutex_);
                socketLayer_ = layer;
                stopped = stopWaiting_;
            }
            if (stopped) static_cast<ServerSocketConnection*>(layer.GetImpl())->StopWaiting();
            socketBuffer_ = BufferedConnection(layer, inputSize, 0);
            SetReadWithoutWaiting(readWithoutWaiting_);
        }
        // A time-out here leaves the connection not set up: the next call looks again at the
        // bytes already buffered.
        const bool ssl = KaSecSsl::SslConnection::IsSsl(socketBuffer_.GetBufferedInputStream());
        if (!ssl) {
            initialised_ = true;
            // A peer that left first (a TLS client stopped before or within its first record's
            // header, a connection cut as the server stops) refused nothing: no warning.
            if (EndedBeforeProtocolKnown())
                NUV_THROW(KaPaxIo::EOFException_t, HttpServer,
                          Messages::Error(Messages::EndedBeforeProtocolKnown) << PeerAddressText());
            if (enforcement == ServerConfig::ALL || (enforcement == ServerConfig::REMOTE && !IsLocal())) {
                KaPaxMsg::Message_t m = Messages::Warn(Messages::PlainClientRefused) << PeerAddressText();
                LogWarning(m);
                RefuseConnection(m);
            }
            connection_ = socketBuffer_;
        } else if (!inSocketSet_) {
            initialised_ = true;
            KaPaxIo::Connection_t established;
            try {
                established = KaSecSsl::SslServerConnection(socketBuffer_, SslOptions(handshakeTimeout));
            } catch (const KaPaxMsg::RuntimeException_t& e) {
                RefuseSslClient(e);
            }
            UseSslConnection(established);
        } else {
            // A socket set's thread never waits for a client's handshake bytes: the
            // handshake goes on at each activity of the connection, and at its time limit the
            // interrupted socket brings the connection back to a thread that ends it.
            try {
                sslHandshake_ = std::make_unique<KaSecSsl::SslServerConnection>(
                    socketBuffer_, SslOptions(handshakeTimeout), KaSecSsl::SslServerConnection::Stepwise{},
                    [socket = socket_] { socket.Interrupt(); });
            } catch (const KaPaxMsg::RuntimeException_t& e) {
                initialised_ = true;
                RefuseSslClient(e);
            }
        }
    }
    if (sslHandshake_) {
        try {
            sslHandshake_->ContinueHandshake();
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            socket_.SetSoTimeout(callerTimeout);
            throw;
        } catch (const KaPaxMsg::RuntimeException_t& e) {
            initialised_ = true;
            sslHandshake_.reset();
            RefuseSslClient(e);
        }
        const KaSecSsl::SslServerConnection established = *sslHandshake_;
        sslHandshake_.reset();
        initialised_ = true;
        UseSslConnection(established);
    }
    socket_.SetSoTimeout(callerShorter ? callerTimeout : requestTimeout);
    // Set up: whatever time-out a handler sets later (SERVER_READ_TIMEOUT, none), each of its reads
    // of a body waits for the client at most the request time-out.
    SetReadWaitBound(GetConfigObject()->GetReadWaitBound());
    inputSequencer_ = InputStreamSequencer(connection_.GetInputStream());
    outputSequencer_ = OutputStreamSequencer(connection_.GetOutputStream());
}

bool HttpServerConnectionImpl::EndedBeforeProtocolKnown() {
    unsigned char head[3] = {};
    // The bytes the SSL test looked at are still buffered; the stream has ended when fewer come.
    const int n = socketBuffer_.GetBufferedInputStream().Peek(reinterpret_cast<char*>(head), 3);
    if (n >= 3) return false;
    // Nothing, or the start of a TLS record: the content type of a handshake, then the major version.
    return n <= 0 || (head[0] == 0x16 && (n < 2 || head[1] == 0x03));
}

KaSecSsl::SslConnection::Options HttpServerConnectionImpl::SslOptions(int handshakeTimeout) const {
    CharArray_t certificate, key, password, ca, group, senderId;
    KaSecSsl::SslConnection::EncryptionLevel level;
    KaSecSsl::SslConnection::ClientVerificationMode mode;
    bool coreIdsActive = false;
    GetConfigObject()->GetSslSettings(certificate, key, password, ca, level, mode, group, senderId, coreIdsActive);
    KaSecSsl::SslConnection::Options options;
    if (!certificate.IsEmpty() && !key.IsEmpty() && !ca.IsEmpty()) {
        options.SetOwnCertificate(KaPaxStr::String_t(certificate), KaPaxStr::String_t(key),
                                  KaPaxStr::String_t(password));
        // Per connection: a process-wide trust setting would change the client's trust too.
        options.SetTrustedCertificatesFilename(KaPaxStr::String_t(ca));
    }
    options.SetEncryptionLevel(level);
    options.SetClientVerificationMode(mode);
    options.SetKaResourceGroup(KaPaxStr::String_t(group));
    // The whole handshake is bounded, whatever a slow peer does within each read.
    options.SetHandshakeTimeLimit(handshakeTimeout);
    return options;
}

void HttpServerConnectionImpl::RefuseSslClient(const KaPaxMsg::RuntimeException_t& failure) {
    KaPaxMsg::MessageList_t list(Messages::Warn(Messages::SslClientFailed) << PeerAddressText());
    list.Add(failure.GetMessageList());
    if (GetConfigObject()->GetLogSslWarning()) LogWarning(list);
    RefuseConnection(list);
}

void HttpServerConnectionImpl::UseSslConnection(const KaPaxIo::Connection_t& established) {
    CharArray_t certificate, key, password, ca, group, senderId;
    KaSecSsl::SslConnection::EncryptionLevel level;
    KaSecSsl::SslConnection::ClientVerificationMode mode;
    bool coreIdsActive = false;
    ServerConfig* config = GetConfigObject();
    config->GetSslSettings(certificate, key, password, ca, level, mode, group, senderId, coreIdsActive);
    const KaSecSsl::SslConnection ssl = KaSecSsl::SslConnection::FromConnection(established);
    if (senderId.IsEmpty()) config->SetSenderID(ssl.GetOwnId().ToCharArray());
    {
        KaPaxThread::MutexLock_t lock(reportMutex_);
        originatorId_ = ssl.GetPeerId().Std();
    }
    authenticated_ = true;
    sslConnection_ = ssl;
    connection_ = BufferedConnection(ssl, inputBufferSize_, 0);
    if (coreIdsActive && !config->IsCoreIdAccepted(KaPaxStr::String_t(originatorId_))) {
        KaPaxMsg::Message_t m = Messages::Warn(Messages::CoreIdRefused) << originatorId_ << PeerAddressText();
        LogWarning(m);
        RefuseConnection(m);
    }
}

void HttpServerConnectionImpl::NewCurrentRequest() {
    if (HttpInputRequestImpl* spare = spareRequest_.exchange(nullptr, std::memory_order_acq_rel)) {
        // Owned by the handle from here on: a failure below hands it back or deletes it.
        HttpInputRequest request(spare);
        spare->Reopen(HttpServerConnection(this), inputSequencer_, outputSequencer_, outputBufferSize_);
        currentRequest_ = request;
        return;
    }
    currentRequest_ =
        HttpInputRequestImpl::New(HttpServerConnection(this), inputSequencer_, outputSequencer_, outputBufferSize_);
}

bool HttpServerConnectionImpl::LacksHost() { return currentRequest_->LacksHost(); }

void HttpServerConnectionImpl::DetachRequest() noexcept {
    if (!currentRequest_.IsNull()) Quietly([this] { currentRequest_->RemoveConnectionRef(); });
}

HttpInputRequest HttpServerConnectionImpl::ReceiveRequest(bool memoryBased, bool cbMode) {
    if (!IsOpen()) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                  Messages::Error(Messages::ReceiveAfterClose) << "HttpServerConnection");
    }
    if (!initialised_) InitConnection();
    if (currentRequest_.IsNull()) NewCurrentRequest();
    for (;;) {
        currentRequest_->SetServerConnection(HttpServerConnection(this));
        replyHeader_.Clear();
        try {
            currentRequest_->Receive(cbMode);
        } catch (const ProtocolException&) {
            Quietly([this] {
                SendResponse(HttpStatus(HttpStatusTable::HttpVersionNotSupported), CharArray_t(), currentRequest_);
            });
            DetachRequest();
            Cleanup();
            NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::InvalidClientRequest));
        } catch (const BadRequestException&) {
            Quietly([this] { SendResponse(HttpStatus(HttpStatusTable::BadRequest), CharArray_t(), currentRequest_); });
            DetachRequest();
            Cleanup();
            throw;
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            // The half-read request stays current: the next call resumes it.
            DetachRequest();
            throw;
        } catch (...) {
            DetachRequest();
            Cleanup();
            throw;
        }
        if (cbMode) break;
        if (LacksHost()) {
            // An HTTP/1.1 request must name its host: one that does not is malformed, and whatever
            // a front end made of it is unknown.
            Quietly([this] { SendResponse(HttpStatus(HttpStatusTable::BadRequest), CharArray_t(), currentRequest_); });
            DetachRequest();
            Cleanup();
            NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::RequestWithoutHost));
        }
        if (credentials_ && !CheckCredentials()) continue;
        const char* expect = currentRequest_->GetHeader(HttpHeaderKey(Key::Expect));
        if (!expect || !*expect || SameText(expect, "100-continue")) break;
        NUV_TRACE(
            GetHttpServerTracer, 9,
            "HttpServerConnection: Do not understand expectation '" << expect << "', sending '417 Expectation failed");
        const std::string expectation = expect;
        replyStatus_ = HttpStatus(HttpStatusTable::ExpectationFailed);
        try {
            SendResponse(replyStatus_, CharArray_t(), currentRequest_);
        } catch (...) {
            DetachRequest();
            Cleanup();
            throw;
        }
        // The body that came with the unmet expectation is not read: the 417 closes the
        // connection, so nothing of it can pass for a request.
        DetachRequest();
        Cleanup();
        NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                  Messages::Error(Messages::ExpectationRefused) << expectation.c_str());
    }
    if (memoryBased) {
        try {
            currentRequest_->ReceiveWholeBody();
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            DetachRequest();
            throw;
        } catch (...) {
            Cleanup();
            throw;
        }
    }
    HttpInputRequest result = currentRequest_;
    currentRequest_ = HttpInputRequest();
    // The replies written for this request are done; holding them would tie the request
    // (and through it this connection) to this object.
    currentResponse_ = HttpOutputResponse();
    result->SetServerConnection(HttpServerConnection(this));
    return result;
}

void HttpServerConnectionImpl::SendResponse(const HttpStatus& status, const CharArray_t& text,
                                            HttpInputRequest& request) {
    const bool bodyWaiting = request->IsBodyWaitingForContinue();
    currentResponse_ = request->CreateResponse(status);
    HttpOutputResponseImpl* response = currentResponse_.operator->();
    if (closeAfterResponse_) response->SetConnectionClose();
    if (status != HttpStatusTable::Continue) request->LockPreResponse();
    if (status == HttpStatusTable::Unauthorized) {
        response->SetHeader(HttpHeaderKey(Key::WWWAuthenticate), text.c_str());
    } else if (status == HttpStatusTable::HttpVersionNotSupported || status == HttpStatusTable::BadRequest ||
               status == HttpStatusTable::ExpectationFailed) {
        // Refusals that end the connection: what follows on it cannot be trusted. A body may
        // follow; it is read away after the answer, not answered with a reset (LingerOnClose).
        if (!closeAfterResponse_) response->SetConnectionClose();
        LingerOnClose();
        response->SetBodyLength(0);
        response->Close();
        return;
    }
    if (response->OpensTunnel()) {
        // The tunnel's bytes follow on this connection: neither HTTP/1.0 nor "close" ends it.
        response->Flush();
        return;
    }
    // A client that asked to close gets its refusal and then the end of the connection,
    // instead of a wait for a request that will not come.
    const bool clientCloses = SameText(request->GetHeader(HttpHeaderKey(Key::Connection)), "close");
    // A body still held back for "100 Continue" may come late or never: the connection ends
    // after the reply rather than wait for it.
    if ((clientCloses || bodyWaiting) && !closeAfterResponse_) response->SetConnectionClose();
    response->SetBodyLength(0);
    response->Flush();
    if (SameText(request->GetProtocolVersion(), "HTTP/1.0")) {
        Cleanup();
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::Http10ReplyClose));
    }
    if (clientCloses || bodyWaiting) {
        Cleanup();
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::ClientClosesAfterReply));
    }
}

void HttpServerConnectionImpl::SendRequestTimeout() {
    KaPaxIo::OutputStream_t out;
    if (initialised_ && !connection_.IsNull()) {
        out = connection_.GetOutputStream();
    } else if (!socketBuffer_.IsNull() && !sslHandshake_) {
        // Set-up still open: a client whose first byte already rules TLS out speaks plain HTTP.
        // The input is shut down, so this look never waits.
        char first = 0;
        if (socketBuffer_.GetBufferedInputStream().Peek(&first, 1) == 1 && first != '\x16')
            out = socketBuffer_.GetOutputStream();
    }
    if (out.IsNull()) return;
    const HttpStatus status(HttpStatusTable::RequestTimeOut);
    const std::string reply =
        std::string("HTTP/1.1 408 ") + status.GetMsg() + "\r\nconnection: close\r\ncontent-length: 0\r\n\r\n";
    out.Write(reply.data(), static_cast<int>(reply.size()));
    out.Flush();
}

void HttpServerConnectionImpl::SendProxyResponse(const HttpStatus& status) {
    if (!IsOpen()) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                  Messages::Error(Messages::ReceiveAfterClose) << "HttpServerConnection");
    }
    if (currentRequest_.IsNull()) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServerConnectionImpl::SendProxyResponse NULL");
    } else {
        try {
            SendResponse(status, CharArray_t(), currentRequest_);
            // The answer goes out whole now, also for a request that a memory-based handler got
            // (its response writes only when closed): the peer waits for it before it speaks.
            if (!currentResponse_.IsNull()) currentResponse_.Close();
        } catch (const KaPaxIo::IOException_t&) {
            if (!socket_.IsNull()) Quietly([this] { socket_.Close(); });
            socket_ = KaPaxNet::Socket_t();
            ResetStreams();
            Cleanup();
            throw;
        }
    }
    ResetStreams();
}

void HttpServerConnectionImpl::AdoptConnection(const KaPaxNet::Socket_t& socket,
                                               const KaPaxIo::Connection_t& socketBuffer,
                                               const KaPaxIo::Connection_t& tls, const KaPaxIo::Connection_t& tlsBuffer,
                                               const std::string& peerId, std::shared_ptr<void> owned) {
    owned_ = std::move(owned);
    socket_ = socket;
    socketBuffer_ = BufferedConnection::FromConnection(socketBuffer);
    sslConnection_ = tls;
    if (tls.IsNull())
        connection_ = socketBuffer_;
    else if (!BufferedConnection::FromConnection(tlsBuffer).IsNull())
        connection_ = tlsBuffer;
    else
        connection_ = BufferedConnection(tls, inputBufferSize_, 0);
    {
        KaPaxThread::MutexLock_t lock(reportMutex_);
        originatorId_ = tls.IsNull() ? std::string() : peerId;
    }
    authenticated_ = !tls.IsNull();
    // The session is the one of the handshake: it is not detected or negotiated again.
    initialised_ = true;
    inputSequencer_ = InputStreamSequencer(connection_.GetInputStream());
    outputSequencer_ = OutputStreamSequencer(connection_.GetOutputStream());
}

void HttpServerConnectionImpl::SendRcResponse(const HttpStatus& status) {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServerConnectionImpl::Sending Response()");
    if (outputSequencer_.IsNull())
        NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                  Messages::Error(Messages::ReceiveAfterClose) << "HttpServerConnection");
    // A turn of the output of its own: the first answer of the node follows on the next one.
    KaPaxIo::OutputStream_t out = outputSequencer_.Create();
    RcTurnAround::Write(out, status == HttpStatusTable::OK);
    Quietly([&out] { out.Close(); });
}

void HttpServerConnectionImpl::Close() {
    KaPaxIo::Connection_t toClose;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (!open_) return;
        // A connection in reverse-channel mode stays open when it is closed here and may be closed
        // again later: it leaves the server's count once, or the count would drift below zero and
        // MAX_CONNECTIONS would admit more connections than it allows.
        if (counted_ && !server_.IsNull()) Quietly([this] { server_->DecreaseConnectionCounter(); });
        counted_ = false;
        if (rcMode_) return;
        open_ = false;
        if (connection_.IsNull() && inSocketSet_) {
            // Not set up yet (a handshake under way): the socket is shut down, as its layers would do.
            Quietly([this] { socket_.Interrupt(); });
            return;
        }
        toClose = connection_.IsNull() ? KaPaxIo::Connection_t(socket_) : connection_;
    }
    // The peer sees the end at once (a body without length ends here), not when the
    // last handle on this object goes. Outside the lock: an SSL close writes.
    if (!toClose.IsNull()) Quietly([&toClose] { toClose.Close(); });
}

void HttpServerConnectionImpl::Cleanup() {
    Quietly([this] { Close(); });
    if (rcMode_) return;
    DetachRequest();
    currentResponse_ = HttpOutputResponse();
    currentRequest_ = HttpInputRequest();
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
}

void HttpServerConnectionImpl::ResetStreams() {
    currentResponse_ = HttpOutputResponse();
    currentRequest_ = HttpInputRequest();
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
}

// Authentication.

void HttpServerConnectionImpl::PrepareForNextRequest() {
    // The refusal is complete on the wire. Its response must end without closing the output
    // it shares with the next request read on this object, as dropping an open one would.
    if (!currentResponse_.IsNull()) currentResponse_->Done();
    currentResponse_ = HttpOutputResponse();
    // The refused request's body is read past here, not resumed later: a reader that times
    // out part-way cannot tell where it stopped. In a socket set it may wait the connection's
    // read time-out for the rest, as a handler reading a body does.
    const bool withoutWaiting = readWithoutWaiting_;
    if (withoutWaiting) SetReadWithoutWaiting(false);
    try {
        currentRequest_->Reset();
    } catch (const KaPaxMsg::Exception_t&) {
        if (withoutWaiting) SetReadWithoutWaiting(true);
        DetachRequest();
        Cleanup();
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::ClientClosesAfterReply));
    }
    if (withoutWaiting) SetReadWithoutWaiting(true);
}

bool HttpServerConnectionImpl::CheckCredentials() {
    HttpInputRequestImpl* request = currentRequest_.operator->();
    const KaPaxNet::URI_t target = request->GetTargetURI();
    CharArray_t realm;
    int schemes = 0;
    auto refusalMessage = [&](const Messages::Entry& entry) {
        return Messages::Warn(entry) << PeerAddressText() << request->GetOriginatorID() << request->GetURI().ToString()
                                     << request->GetMethod().GetName();
    };
    auto reply = [&](auto&& send) {
        try {
            send();
        } catch (const KaPaxIo::IOException_t&) {
            Cleanup();
            throw;
        }
        PrepareForNextRequest();
        return false;
    };
    if (!credentials_->GetTargetRealm(request->GetMethod(), target, realm, schemes)) {
        NUV_TRACE(GetHttpServerTracer, 9,
                  "HttpServerConnection: No realm available "
                      << "for this object => 403 Forbidden");
        replyStatus_ = HttpStatus(HttpStatusTable::Forbidden);
        replyHeader_.Clear();
        LogWarning(refusalMessage(Messages::PrivatePathRefused));
        return reply([&] { SendResponse(replyStatus_, replyHeader_, currentRequest_); });
    }
    if (SameText(realm.c_str(), DefaultServerCredentials::AnonymousRealm)) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpServerConnection: Path is open for anonymous access");
        return true;
    }
    const char* authorization = request->GetHeader(HttpHeaderKey(Key::Authorization));
    if (!authorization || !*authorization) {
        NUV_TRACE(GetHttpServerTracer, 9,
                  "HttpServerConnection: Client hasn't send any "
                      << "credentials. Responding with 'Unauthorized'");
        return reply([&] { SendUnauthorizedReply(realm, schemes, false); });
    }
    bool stale = false;
    if (!CheckAuthorizationHeader(CharArray_t(authorization), realm, schemes, stale)) {
        NUV_TRACE(GetHttpServerTracer, 9,
                  "HttpServerConnection: Wrong credentials, "
                      << "cannot authorize");
        LogWarning(refusalMessage(Messages::WrongCredentials));
        return reply([&] { SendUnauthorizedReply(realm, schemes, stale); });
    }
    NUV_TRACE(GetHttpServerTracer, 9, "HttpServerConnection: Client is authorized");
    return true;
}

bool HttpServerConnectionImpl::CheckAuthorizationHeader(const CharArray_t& value, const CharArray_t& realm, int schemes,
                                                        bool& stale) {
    stale = false;
    HttpInputRequestImpl* request = currentRequest_.operator->();
    HeaderParser parser;
    parser.Parse(value);
    CharArray_t user;
    CharArray_t token;
    CharArray_t nonce;
    HttpCredentials::E kind;
    if (parser.IsBasic()) {
        if (schemes != 1 && schemes != 3) return false;
        token = parser.GetHeaderPart("Basic");
        user = GetBasicUserName(Encode::Base64Decode(token.c_str()));
        kind = HttpCredentials::Basic;
    } else if (parser.IsDigest()) {
        if (schemes != 2 && schemes != 3) return false;
        user = parser.GetHeaderPart("username");
        nonce = parser.GetHeaderPart("nonce");
        if (parser.GetHeaderPart("opaque") != CreateOpaque(realm) || !CheckNonce(nonce, realm)) {
            stale = true;
            return false;
        }
        if (parser.GetHeaderPart("realm") != realm) return false;
        // The answer must be for this request's path (the query is not compared).
        const std::string uri = parser.GetHeaderPart("uri").ToStdString();
        if (uri.substr(0, uri.find('?')) != request->GetURI().GetPath().Std()) return false;
        kind = HttpCredentials::Digest;
    } else {
        return false;
    }
    CharArray_t stored;
    const HttpServerCredentials::Status status =
        credentials_->GetCredentials(request->GetMethod(), request->GetTargetURI(), user.c_str(), kind, stored);
    if (status == HttpServerCredentials::NoRealm || status == HttpServerCredentials::UnknownUser) return false;
    if (kind == HttpCredentials::Basic) {
        return stored.GetLength() == token.GetLength() &&
               CRYPTO_memcmp(stored.GetData(), token.GetData(), static_cast<size_t>(token.GetLength())) == 0;
    }
    const std::string ha2 =
        Encode::MD5Encode(
            (std::string(request->GetMethod().GetName()) + ":" + parser.GetHeaderPart("uri").ToStdString()).c_str())
            .ToStdString();
    std::string text = stored.ToStdString();
    for (const char* part : {"nonce", "nc", "cnonce", "qop"}) {
        text += ':';
        text += parser.GetHeaderPart(part).View();
    }
    text += ':';
    text += ha2;
    const CharArray_t expected = Encode::MD5Encode(text.c_str());
    const CharArray_t response = parser.GetHeaderPart("response");
    if (!SameText(expected.c_str(), response.c_str())) return false;
    // The same answer again is a replay: it is refused as stale, so an honest client
    // answers the fresh challenge.
    std::string seen = nonce.ToStdString() + ":" + response.ToStdString();
    for (char& c : seen) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!server_->AcceptDigestAnswer(seen, nonceTimeout_)) {
        stale = true;
        return false;
    }
    return true;
}

void HttpServerConnectionImpl::SendUnauthorizedReply(const CharArray_t& realm, int schemes, bool stale) {
    CharArray_t nonce;
    CharArray_t opaque;
    if (schemes == 2 || schemes == 3) {
        nonce = CreateNonce(realm, -1);
        opaque = CreateOpaque(realm);
    }
    replyHeader_ = CreateWWWAuthenticateHeader(realm, nonce, opaque, schemes == 3, stale);
    replyStatus_ = HttpStatus(HttpStatusTable::Unauthorized);
    SendResponse(replyStatus_, replyHeader_, currentRequest_);
}

CharArray_t HttpServerConnectionImpl::CreateWWWAuthenticateHeader(const CharArray_t& realm, const CharArray_t& nonce,
                                                                  const CharArray_t& opaque, bool basicToo,
                                                                  bool stale) {
    std::string text;
    if (!nonce.IsEmpty() && !opaque.IsEmpty()) {
        if (basicToo) text += "Basic, ";
        text += "Digest realm=\"";
        text += HeaderFieldRules::QuotedText(realm.View());
        text += "\", qop=\"auth\", nonce=\"";
        text += nonce.View();
        text += "\", opaque=\"";
        text += opaque.View();
        text += "\"";
        if (stale) text += ", stale=\"true\"";
    } else {
        text = "Basic realm=\"";
        text += HeaderFieldRules::QuotedText(realm.View());
        text += "\"";
    }
    return CharArray_t(text);
}

CharArray_t HttpServerConnectionImpl::CreateNonce(const CharArray_t& realm, long long time) const {
    const std::int32_t t = static_cast<std::int32_t>(time < 0 ? std::time(nullptr) : time);
    const std::string stamp = std::to_string(t);
    const CharArray_t secret = Encode::MD5Encode(GetConfigObject()->GetNoncePrivateValue().c_str());
    const CharArray_t h = Encode::MD5Encode((stamp + ":" + secret.ToStdString() + ":" + realm.ToStdString()).c_str());
    return Encode::Base64Encode((stamp + ":" + h.ToStdString()).c_str());
}

CharArray_t HttpServerConnectionImpl::CreateOpaque(const CharArray_t& realm) const {
    const CharArray_t secret = Encode::MD5Encode(GetConfigObject()->GetNoncePrivateValue().c_str());
    return Encode::Base64Encode((realm.ToStdString() + ":" + secret.ToStdString()).c_str());
}

bool HttpServerConnectionImpl::CheckNonce(const CharArray_t& nonce, const CharArray_t& realm) const {
    const std::string decoded = Encode::Base64Decode(nonce.c_str()).ToStdString();
    const long long stamp = std::strtoll(decoded.substr(0, decoded.find(':')).c_str(), nullptr, 10);
    const long long now = static_cast<long long>(std::time(nullptr));
    // A nonce dated in the future was not made by this server's clock: stale.
    if (now - stamp > nonceTimeout_ || stamp > now) return false;
    return CreateNonce(realm, stamp) == nonce;
}

CharArray_t HttpServerConnectionImpl::GetBasicUserName(const CharArray_t& decoded) {
    const std::string text = decoded.ToStdString();
    return CharArray_t(text.substr(0, text.find(':')));
}

}  // namespace KaNuvHttp
