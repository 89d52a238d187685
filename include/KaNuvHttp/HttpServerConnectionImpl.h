// The server side of one connection. It tells SSL from plain HTTP by the first bytes,
// applies the server's SSL enforcement, runs the handshake, checks the peer's core ID,
// then reads the requests of the kept-alive connection in turn, checks their
// credentials and "Expect" field, and writes the short replies the server gives itself.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include "KaNuvHttp/BufferedConnection.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/InputStreamSequencer.h"
#include "KaNuvHttp/OutputStreamSequencer.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {
class SslServerConnection;
}  // namespace KaSecSsl

namespace KaNuvHttp {

class HttpServerCredentials;
class HttpInputRequestImpl;
class HttpClientConnection;

class HttpServerConnectionImpl : public KaPaxRef::RefCounted_t {
public:
    // The sender of a request that names no "User-Agent".
    static constexpr const char* UnknownClient = "unknown";
    // The rest of a request body that its handler left unread is read away after the answer, so
    // that the next request starts at its first line: at most this many bytes, and for at most
    // this long (and never longer than the request time-out). A rest that does not end within both,
    // that fails, or that breaks its framing ends the connection instead: nothing after it is ever
    // read as a request.
    static constexpr long long MaxBodyDrainBytes = 1024 * 1024;
    static constexpr int MaxBodyDrainMs = 10000;
    // Size of the reads that take that rest away.
    static constexpr int BodyDrainReadBytes = 4096;

    static HttpServerConnection New(const HttpServer& server, const KaPaxIo::Connection_t& socket,
                                    const HttpServerCredentials* credentials);
    HttpServerConnectionImpl(const HttpServer& server, const KaPaxIo::Connection_t& socket,
                             const HttpServerCredentials* credentials);
    ~HttpServerConnectionImpl() override;
    void DestroyThis() override;

    // The next request. A read time-out passes as KaPaxIo::InterruptedIOException_t and
    // leaves the half-read request in place: the next call carries on with it.
    HttpInputRequest ReceiveRequest(bool memoryBased, bool cbMode);
    // A bodiless reply to `request`; "WWW-Authenticate" carries `text` for a 401.
    void SendResponse(const HttpStatus& status, const KaPaxArray::CharArray_t& text, HttpInputRequest& request);
    void SendProxyResponse(const HttpStatus& status);
    // The node's turn-around of a reverse channel, without a request before it: for 200 the
    // status line, then "Content-Length: 0" and the empty line; flushed.
    void SendRcResponse(const HttpStatus& status);
    // The node side of a reverse channel: takes over the client connection (deleted with this
    // object) on which the "RCCOMM" went out, with its TLS session when it has one, so that
    // everything after the handshake stays encrypted; the connection counts as set up.
    void SetConnection(HttpClientConnection* clientConnection);
    // The same with the pieces: the socket, the buffered layer over it, the TLS session over that
    // (empty for a plain channel), the buffered layer over the session that the streams go on
    // reading (with the bytes it holds; empty: a new one), the peer's ID from that session, and
    // what to hold until this object goes.
    void AdoptConnection(const KaPaxNet::Socket_t& socket, const KaPaxIo::Connection_t& socketBuffer,
                         const KaPaxIo::Connection_t& tls, const KaPaxIo::Connection_t& tlsBuffer,
                         const std::string& peerId, std::shared_ptr<void> owned);
    // The buffered layer right over the socket, and the TLS session (empty on plain connections).
    KaPaxIo::Connection_t GetSocketBuffer() const { return socketBuffer_; }
    KaPaxIo::Connection_t GetSslConnection() const { return sslConnection_; }
    void Close();
    void Cleanup();
    void ResetStreams();

    bool IsLocal();
    KaPaxNet::InetAddress_t GetPeerAddress() const;
    KaPaxNet::InetAddress_t GetBindAddress() const;
    int GetPeerPort() const { return socket_.GetPort(); }
    void Renegotiate();
    // Sets the socket's read time-out (ms) and returns the one it replaced.
    int SetSoTimeout(int milliseconds);
    // The longest any read waits for the peer, whatever the socket's time-out (0: the socket's
    // alone). Set to the request time-out once the connection is set up; a connection that goes on
    // as a client's (a reverse channel) waits under the client's time-outs instead.
    void SetReadWaitBound(int milliseconds) noexcept;

    const HttpServer& GetServer() const noexcept { return server_; }
    KaPaxNet::Socket_t GetSocket() const { return socket_; }
    // The topmost layer of the connection (for a socket set's view of buffered input);
    // empty before the set-up.
    KaPaxIo::Connection_t GetConnection() const { return connection_; }
    ServerConfig* GetConfigObject() const;
    void SetCurrentRequest(const HttpInputRequest& request) { currentRequest_ = request; }
    // A request is half read (its head, or the body of a memory-based handler) and resumes at the
    // next call.
    bool HasCurrentRequest() const noexcept { return !currentRequest_.IsNull(); }
    // For a request head that did not arrive in time, once the socket's input has been shut down:
    // writes a bare "408" that closes the connection, when the connection can carry it (plain
    // HTTP, or TLS past its handshake) and nothing of a response is under way.
    void SendRequestTimeout();
    void SetConnKey(const KaPaxArray::CharArray_t& key) { connKey_ = key; }
    const KaPaxArray::CharArray_t& GetConnKey() const noexcept { return connKey_; }
    void SetServerKey(const KaPaxArray::CharArray_t& key) { serverKey_ = key; }
    const KaPaxArray::CharArray_t& GetServerKey() const noexcept { return serverKey_; }
    void SetRcMode(bool on) noexcept { rcMode_ = on; }
    void SetConnectUri(const KaPaxNet::URI_t& uri) { connectUri_ = uri; }
    const KaPaxNet::URI_t& GetConnectUri() const noexcept { return connectUri_; }
    void SetCloseAfterResponse(bool on) noexcept { closeAfterResponse_ = on; }
    void SetInSocketSet(bool on) noexcept { inSocketSet_ = on; }
    // On a socket set's thread while it reads a request head or a memory-based body: reads take
    // only the bytes that have arrived, and one that would wait for the client throws
    // InterruptedIOException_t at once, so the request resumes at the next activity. Off for the
    // handlers' own reads, which wait under the connection's time-out.
    void SetReadWithoutWaiting(bool on) noexcept;
    // From now on no read or write of the connection waits for the client (its server is being
    // removed): a read or write blocked now ends with a failure, and so does a later one that would
    // wait. Any thread.
    void StopWaiting() noexcept;
    // The connection will end with a lingering close (KaPaxNet::Socket_t::LingerOnClose): for a
    // refusal sent while the client may still be sending its body. By the thread that reads the
    // connection, once it reads no more.
    void LingerOnClose() noexcept;
    // Reads `body` (the framing reader of a request's body, over this connection) to its end within
    // MaxBodyDrainBytes and MaxBodyDrainMs; false when it did not end so. By the thread that reads
    // the connection.
    bool DrainBody(KaPaxIo::InputStream_t& body) noexcept;
    // For a socket set's handler when it hands the socket back: tells the top input layer what a new
    // Process could read without new network bytes (BufferedConnectionImpl::PublishBufferedInput),
    // and every buffer of the connection that holds nothing gives its storage back until the next
    // activity, so an idle kept-alive connection costs no input buffer (nor the output buffer of
    // the request kept for the next one).
    void PauseReading(bool inputUsable) noexcept;
    bool IsInSocketSet() const noexcept { return inSocketSet_; }
    // Whether the first bytes have told TLS from plain (a handshake may still be under way).
    bool IsProtocolKnown() const noexcept { return initialised_ || sslHandshake_ != nullptr; }
    // A front end relays requests of several clients on one connection: each new peer is judged
    // local or remote afresh.
    void SetPeerAddress(const KaPaxNet::InetAddress_t& address);
    void SetServerConnection(HttpServerConnection* handle) noexcept { backPointer_ = handle; }
    // For a request of this connection whose last handle went (HttpInputRequestImpl::DestroyThis):
    // kept, emptied, for the next request read here, so that a kept-alive connection does not
    // make its request objects, sub-streams and buffers anew for every request. Any thread.
    void KeepSpareRequest(HttpInputRequestImpl* request) noexcept;
    // Deletes the request kept by KeepSpareRequest, for a connection that waits long for its next
    // request.
    void DropSpareRequest() noexcept;
    // The request kept for the next one, or null (for reports and tests: it may be taken at once).
    const HttpInputRequestImpl* GetSpareRequest() const noexcept {
        return spareRequest_.load(std::memory_order_acquire);
    }
    HttpServerConnection* GetServerConnection() const noexcept { return backPointer_; }
    bool Authenticated() const noexcept { return authenticated_; }
    bool IsOpen() const;
    const char* GetOriginatorID() const noexcept { return originatorId_.c_str(); }
    // A copy for other threads (the status report): the handshake sets the ID while they read.
    std::string GetOriginatorIDCopy() const;
    KaPaxArray::CharArray_t GetClientAppName() const;
    void SetClientAppName(const KaPaxArray::CharArray_t& name);
    // The same; a name equal to the one set is left as it is (the requests of a kept-alive
    // connection mostly come from one client).
    void SetClientAppName(const char* name);
    int GetNonceTimeout() const noexcept { return nonceTimeout_; }

    // Authentication of the current request (true lets it through; false: a 401 or 403
    // went out and the request was reset for the next one).
    bool CheckCredentials();
    bool CheckAuthorizationHeader(const KaPaxArray::CharArray_t& value, const KaPaxArray::CharArray_t& realm,
                                  int schemes, bool& stale);
    void SendUnauthorizedReply(const KaPaxArray::CharArray_t& realm, int schemes, bool stale);
    static KaPaxArray::CharArray_t CreateWWWAuthenticateHeader(const KaPaxArray::CharArray_t& realm,
                                                               const KaPaxArray::CharArray_t& nonce,
                                                               const KaPaxArray::CharArray_t& opaque, bool basicToo,
                                                               bool stale);
    // `time` in seconds since 1970; below 0: now.
    KaPaxArray::CharArray_t CreateNonce(const KaPaxArray::CharArray_t& realm, long long time) const;
    KaPaxArray::CharArray_t CreateOpaque(const KaPaxArray::CharArray_t& realm) const;
    bool CheckNonce(const KaPaxArray::CharArray_t& nonce, const KaPaxArray::CharArray_t& realm) const;
    static KaPaxArray::CharArray_t GetBasicUserName(const KaPaxArray::CharArray_t& decoded);

private:
    // Sets the connection up at its first activity. In a socket set a TLS handshake that waits
    // for the client throws KaPaxIo::InterruptedIOException_t, as a read time-out does, and
    // the next call carries it on.
    void InitConnection();
    // After the SSL test said "not SSL": true when the stream ended before the first bytes said
    // anything (none came, or only the start of a TLS record header).
    bool EndedBeforeProtocolKnown();
    KaSecSsl::SslConnection::Options SslOptions(int handshakeTimeout) const;
    [[noreturn]] void RefuseSslClient(const KaPaxMsg::RuntimeException_t& failure);
    // Takes the TLS connection whose handshake has ended as the connection's own.
    void UseSslConnection(const KaPaxIo::Connection_t& established);
    void NewCurrentRequest();
    // After a 401 or 403: ends the refusal's response and makes the current request ready to
    // read the next request on the same sub-streams.
    void PrepareForNextRequest();
    void DetachRequest() noexcept;
    // The current request is HTTP/1.1 and names no host ("Host" missing or empty).
    bool LacksHost();
    [[noreturn]] void RefuseConnection(const KaPaxMsg::MessageList_t& message);
    KaPaxStr::String_t PeerAddressText() const;
    void LogWarning(const KaPaxMsg::MessageList_t& message) const;

    HttpServer server_;
    HttpInputRequest currentRequest_;
    InputStreamSequencer inputSequencer_;
    OutputStreamSequencer outputSequencer_;
    KaPaxIo::Connection_t connection_;
    // The buffered connection over the socket that the SSL test looks into; kept so that
    // a set-up cut by a time-out starts again from the bytes already buffered.
    BufferedConnection socketBuffer_;
    // The TLS layer under the top buffered connection; empty on plain connections.
    KaPaxIo::Connection_t sslConnection_;
    // A TLS handshake under way in steps (socket sets only); empty otherwise.
    std::unique_ptr<KaSecSsl::SslServerConnection> sslHandshake_;
    KaPaxNet::Socket_t socket_;
    KaPaxNet::InetAddress_t peerAddress_;
    int outputBufferSize_;
    int inputBufferSize_;
    bool open_ = true;
    int nonceTimeout_ = ServerConfig::DefaultNonceTimeoutSeconds;
    const HttpServerCredentials* credentials_;
    HttpOutputResponse currentResponse_;
    KaPaxArray::CharArray_t replyHeader_;
    HttpStatus replyStatus_;
    mutable KaPaxThread::Mutex_t mutex_;
    std::string originatorId_;
    // Guards peerAddress_ and originatorId_, which a status report reads from another thread while
    // the connection's own thread sets them; a leaf lock, held for a copy only.
    mutable KaPaxThread::Mutex_t reportMutex_;
    KaPaxArray::CharArray_t clientAppName_;
    bool authenticated_ = false;
    bool local_ = false;
    bool localKnown_ = false;
    bool initialised_ = false;
    bool inSocketSet_ = false;
    bool readWithoutWaiting_ = false;
    KaPaxArray::CharArray_t connKey_;
    KaPaxArray::CharArray_t serverKey_;
    // Set off by the reverse channel that took the connection over when it goes, on whichever
    // thread drops it (a proxy replacing a node's channel), while the dispatcher's thread that
    // turned the channel may still be ending its request here.
    std::atomic<bool> rcMode_{false};
    // Still in the server's count of open connections.
    bool counted_ = true;
    bool closeAfterResponse_ = false;
    KaPaxNet::URI_t connectUri_;
    HttpServerConnection* backPointer_ = nullptr;
    // The client connection a reverse channel took over; goes with this object.
    std::shared_ptr<void> owned_;
    // The request kept by KeepSpareRequest; taken by NewCurrentRequest, deleted with this object.
    std::atomic<HttpInputRequestImpl*> spareRequest_{nullptr};
    // The layer right above the socket (ServerSocketConnection) under socketBuffer_; empty before
    // the set-up and for an adopted connection. Set under reportMutex_ (StopWaiting reads it from
    // other threads).
    KaPaxIo::Connection_t socketLayer_;
    bool stopWaiting_ = false;
};

}  // namespace KaNuvHttp
