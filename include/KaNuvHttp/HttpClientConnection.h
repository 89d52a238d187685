// One connection of the client side: the socket (plain or SSL), the sequencers
// through which the requests on it take turns, and the bookkeeping that decides
// at the end of each response whether it goes back to the pool or is deleted.
// Owned by the client engine through plain pointers; not reference-counted.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/InputStreamSequencer.h"
#include "KaNuvHttp/OutputStreamSequencer.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class HttpClientImpl;
class HttpServerConnection;

class HttpClientConnection {
public:
    // The direct form: to the URI's host at `port`.
    HttpClientConnection(HttpClientImpl& engine, const KaPaxNet::URI_t& uri, int port);
    // The proxy form: the URI's port (or its host's broker port), through the proxy
    // that the caller passes to CreateSocketConnection.
    HttpClientConnection(HttpClientImpl& engine, const KaPaxNet::URI_t& uri, const char* proxy);
    ~HttpClientConnection();
    HttpClientConnection(const HttpClientConnection&) = delete;
    HttpClientConnection& operator=(const HttpClientConnection&) = delete;

    // Opens the socket (directly, or to the proxy that applies to the host), sets the
    // read time-out, wraps it in a buffered connection, sets SSL up when the protocol
    // or the configuration asks for it, and creates the sequencers. Through a proxy
    // without SECURE_PROXY_COMM, SSL waits for the tunnel (InitProxyStreams).
    void CreateSocketConnection(const char* proxy, KaPaxArray::CharArray_t protocol);
    // A literal IPv4 or IPv6 address.
    static bool IsIPAddress(const KaPaxArray::CharArray_t& text);
    // The port after the last colon of a proxy text ("host:port"); a colon only at
    // the start, or none, gives MalformedURIException_t (message 48).
    static int GetProxyPort(const KaPaxArray::CharArray_t& text);
    // How many 412 answers to CONNECT are answered with a new CONNECT before the
    // tunnel fails (message 47).
    static constexpr int MaxProxyPreconditionRetries = 3;

    HttpOutputRequest CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri, bool nuvServer,
                                    bool memoryBased, KaPaxStr::String_t targetId);
    void CreateRequestStreams(KaPaxIo::InputStream_t& input, KaPaxIo::OutputStream_t& output,
                              const KaPaxNet::URI_t& uri);

    // The end of one request's response: gives the connection back to the pool, keeps
    // it, or deletes it. `close`: the response asked to close the connection. The caller
    // must not touch the connection afterwards.
    void CheckConnectionShutdown(const KaPaxArray::CharArray_t& version, bool close = false);
    void CheckAddConnection();
    bool ReturnToPool();
    void RemoveFromPool();

    // Closes the streams and the socket and marks the connection closing; the caller
    // deletes it (see Abandon).
    void Shutdown();
    // Marks the connection closing, leaving the streams open.
    void PrepareForClose();
    // The same for a connection the engine has already taken out of its pool; takes no lock.
    void MarkClosing() { closing_ = true; }
    // Shutdown, then the end of one request's use: the connection is deleted once no
    // other request still uses it. The caller must not touch it afterwards.
    void Abandon();
    void Cleanup();
    void ReInitializeStreams();

    // Reverse channels.
    // How long the proxy waits for a node's turn-around, in milliseconds.
    static constexpr int TurnAroundWaitMs = 30000;
    // The proxy side: takes over the connection on which a node's "RCCOMM" arrived (its socket
    // and its topmost layer, so that a TLS session goes on), with the peer's ID and application
    // name, and holds the server connection until this object goes.
    void SetConnection(const HttpServerConnection& connection);
    // The same with the pieces: `socketBuffer` is the buffered layer over the socket, `top` the
    // layer the streams read (a buffered connection over the TLS session `tls`, or `socketBuffer`
    // with `tls` empty); `associated` is held until this object goes.
    void Adopt(const KaPaxNet::Socket_t& socket, const KaPaxIo::Connection_t& socketBuffer,
               const KaPaxIo::Connection_t& top, const KaPaxIo::Connection_t& tls,
               const KaPaxArray::CharArray_t& peerId, const KaPaxArray::CharArray_t& appName,
               std::shared_ptr<void> associated);
    // Reads the node's turn-around (RcTurnAround) as the answer to a request never sent, within
    // TurnAroundWaitMs; throws ProtocolException for anything else.
    HttpInputResponse ReceiveRcResponse(const KaPaxNet::URI_t& uri);
    // Files the connection in its engine's pool (the reverse-connection pool for its key): whether
    // it is pooled now (a peer that holds its share of the pool already gets no more, unless
    // `reservedFor` names the peer whose place was held for this channel).
    bool AddToReversePool(const std::string* reservedFor = nullptr);
    // The node side, once its "RCCOMM" was answered 200: the connection leaves every pool and its
    // engine, and its sequencers go; a server connection carries it on from here.
    void HandOver();
    // The buffered layer right over the socket.
    KaPaxIo::Connection_t GetSocketBuffer() const;

    // Whether the peer has not closed the connection; false also when bytes nobody
    // asked for wait on it. Never blocks.
    bool IsOpen();
    bool IsReverseChannel() const;

    const char* GetHost() const { return host_.c_str(); }
    int GetPort() const { return port_; }
    HttpClientImpl* GetClientImpl() const { return engine_; }
    bool UsesProxy() const { return usesProxy_; }
    // The CONNECT tunnel through the proxy is open.
    bool HasTunnel() const { return tunnel_; }
    const std::string& GetProxyHost() const { return proxyHost_; }
    int GetProxyPortNumber() const { return proxyPort_; }
    bool IsSsl() const { return ssl_; }
    bool Authenticated() const { return ssl_ && !plainChannel_; }
    const char* GetOriginatorID() const { return originatorId_.c_str(); }
    void SetOriginatorID(const KaPaxArray::CharArray_t& id);
    KaPaxArray::CharArray_t GetConnKey() const { return connKey_; }
    void SetConnKey(const KaPaxArray::CharArray_t& key);
    KaPaxArray::CharArray_t GetServerAppName() const { return serverAppName_; }
    KaPaxNet::Socket_t GetSocket() const;
    // The same for a caller that holds the connection's mutex or has the connection to itself
    // (the pool, while it files the connection on the holder's behalf).
    const KaPaxNet::Socket_t& GetSocketHeld() const { return socket_; }
    // The topmost layer of the connection: the buffer over the TLS session, or the buffered
    // socket; empty while closed.
    KaPaxIo::Connection_t GetConnection() const { return connection_; }
    // The TLS session under the topmost layer; empty without one.
    KaPaxIo::Connection_t GetSslConnection() const { return sslConnection_; }
    void SetCurrentRequest(const HttpOutputRequest& request) { currentRequest_ = request; }
    int GetRequestCount() const;
    // Sets the socket's read time-out (ms) and returns the one it replaced.
    int SetSoTimeout(int milliseconds);
    bool IsClosing() const { return closing_.load(); }
    bool IsInPool() const { return inPool_.load(); }
    long long GetLastUseTime() const { return lastUse_.load(); }

    // Link of the pool's list; written only under the engine's pool mutex.
    HttpClientConnection* next = nullptr;

private:
    void ConnectDirectly(const KaPaxNet::InetAddress_t& localAddress, int localPort, bool bind);
    // The proxy for this connection, from the argument, the application's chooser or
    // the configuration; sets the proxy host and port (empty host: none).
    void GetProxy(const char* proxy);
    void ConnectToProxy(const KaPaxNet::InetAddress_t& localAddress, int localPort, bool bind);
    void InitProxyStreams(const KaPaxNet::URI_t& uri);
    // A CONNECT request on the next sub-streams of the sequencers.
    HttpOutputRequest NewConnectRequest(const KaPaxNet::URI_t& target);
    // Answers a proxy's 407: gives the proxy's connection up, opens a new one and
    // returns the next CONNECT, carrying "Proxy-Authorization".
    HttpOutputRequest AnswerProxyChallenge(const HttpInputResponse& response, const HttpOutputRequest& request);
    // Sets TLS up on the current connection with `peerHost`:`peerPort` as the peer's name.
    void SetUpSsl(const std::string& peerHost, int peerPort);
    // Closes the sequencers and the connection, ignoring failures.
    void CloseQuietly() noexcept;
    void IncRequestCounter();
    void DecRequestCounter();
    // Under the mutex: whether the connection is to be deleted now.
    bool ReleaseLocked(const KaPaxArray::CharArray_t& version, bool close);

    std::atomic<long long> lastUse_;
    unsigned requestCount_ = 0;
    std::atomic<bool> closing_{false};
    bool tunnel_ = false;
    std::atomic<bool> inPool_{false};
    bool usesProxy_ = false;
    int proxyAuthAttempts_ = 0;
    HttpClientImpl* engine_;
    mutable KaPaxThread::Mutex_t mutex_;
    std::string host_;
    int port_ = 0;
    std::string proxyHost_;
    int proxyPort_ = 0;
    InputStreamSequencer inputSequencer_;
    OutputStreamSequencer outputSequencer_;
    KaPaxNet::Socket_t socket_;
    KaPaxIo::Connection_t connection_;
    // The TLS session that connection_ buffers, when there is one. The buffer holds what a read
    // took from the session beyond the bytes asked for; it goes with the connection when the
    // connection is handed over, so those bytes reach whoever reads next.
    KaPaxIo::Connection_t sslConnection_;
    // The buffered connection right over the socket (under the TLS session when there is one).
    KaPaxIo::Connection_t socketBuffer_;
    KaPaxArray::CharArray_t originatorId_;
    bool ssl_ = false;
    // A reverse channel filed as "https" whose session was opened in plain HTTP: not authenticated.
    bool plainChannel_ = false;
    // What a reverse channel took over with its connection (the server connection on the proxy).
    std::shared_ptr<void> associated_;
    KaPaxArray::CharArray_t connKey_;
    KaPaxArray::CharArray_t serverAppName_;
    HttpOutputRequest currentRequest_;
    KaPaxStr::String_t targetId_;
};

}  // namespace KaNuvHttp
