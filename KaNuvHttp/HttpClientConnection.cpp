/*
 * Owns one socket to a host and port, possibly under TLS, and hands out request streams through
 * input and output sequencers so that several requests share the connection in turn.
 * CreateSocketConnection connects, retrying successive local bind ports, then layers the buffered
 * connection, optional SSL and the sequencers in that order. Each CreateRequest or
 * CreateRequestStreams raises requestCount_ under mutex_; each response's CheckConnectionShutdown
 * lowers it and either keeps the connection in the engine's pool, returns it there or marks it
 * closing. Once closing with no requests left, the object deletes itself, so callers must not
 * touch it after CheckConnectionShutdown or Abandon.
 */
#include "KaNuvHttp/HttpClientConnection.h"
#include <ctime>
#include <strings.h>
#include "KaNuvCb/CBPort.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AddressText.h"
#include "KaNuvHttp/BufferedConnection.h"
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/HttpOutputRequestImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/NUVCBUnavailableException.h"
#include "KaNuvHttp/ProxyUnavailableException.h"
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaSecSsl/SslClientConnection.h"

namespace KaNuvHttp {

namespace {

// Seconds since the epoch; lastUse_ holds such a time, or 0 while requests are outstanding.
long long Now() { return static_cast<long long>(std::time(nullptr)); }

// Literal addresses pass through unchanged; names go through IPCache, and the result is whatever
// it put into ip.
std::string ToAddressText(const std::string& host) {
    if (HttpClientConnection::IsIPAddress(KaPaxArray::CharArray_t(host))) return host;
    KaPaxArray::CharArray_t ip;
    IPCache::GetIPAddress(KaPaxArray::CharArray_t(host), ip);
    return ip.ToStdString();
}

}  // namespace

// Direct form: the port comes from the caller, and connKey_ "0" makes IsReverseChannel false.
HttpClientConnection::HttpClientConnection(HttpClientImpl& engine, const KaPaxNet::URI_t& uri, int port)
    : lastUse_(Now()),
      engine_(&engine),
      mutex_(true),
      host_(uri.GetHost().Std()),
      port_(port),
      originatorId_("unknown"),
      connKey_("0") {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientConnection constructor");
}

// Proxy form: the char pointer is ignored, usesProxy_ starts true and connKey_ keeps its default.
HttpClientConnection::HttpClientConnection(HttpClientImpl& engine, const KaPaxNet::URI_t& uri, const char*)
    : lastUse_(Now()),
      usesProxy_(true),
      engine_(&engine),
      mutex_(true),
      host_(uri.GetHost().Std()),
      originatorId_("unknown") {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientConnection constructor");
    // A URI without a port falls back to the CB port number of the host.
    port_ = uri.GetPort().IsEmpty() ? KaNuvCb::CBPortNumber(host_.c_str()) : uri.GetPort().ToInt();
}

HttpClientConnection::~HttpClientConnection() {
    try {
        // The trace sits in a try because an exception must not leave a destructor.
        NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientConnection destructor");
    } catch (...) {
    }
    // The socket would go with its last handle; closing it now means that nothing
    // still holding a sub-stream can keep the peer waiting.
    CloseQuietly();
}

// Each layer is closed in its own try, so a failure in one does not stop the rest: input
// sequencer, then output sequencer, then the connection.
void HttpClientConnection::CloseQuietly() noexcept {
    try {
        if (!inputSequencer_.IsNull()) inputSequencer_.Close();
    } catch (...) {
    }
    try {
        if (!outputSequencer_.IsNull()) outputSequencer_.Close();
    } catch (...) {
    }
    try {
        if (!connection_.IsNull()) connection_.Close();
    } catch (...) {
    }
}

bool HttpClientConnection::IsIPAddress(const KaPaxArray::CharArray_t& text) {
    bool result = false;
    try {
        // Any exception from the parser counts as not an address.
        result = AddressText::IsLiteralAddress(text.View());
    } catch (...) {
    }
    NUV_TRACE(GetHttpClientTracer, 17,
              "Returning from IsIPAddress for " << text.c_str() << "; return status is: " << (result ? 1 : 0));
    return result;
}

// Local hosts skip the proxy lookup and bind only when a first port is configured. Other hosts
// look up a proxy, then bind to the configured address if there is one, else only when a first
// port is set.
void HttpClientConnection::CreateSocketConnection(const char* proxy, KaPaxArray::CharArray_t protocol) {
    ClientConfig& config = engine_->GetConfig();
    KaPaxNet::InetAddress_t localAddress;
    int firstPort = 0;
    int portCount = 1;
    const std::string bindAddress = config.GetClientBinding(firstPort, portCount).ToStdString();
    bool bind = false;
    try {
        if (host_ == "localhost" || host_ == "127.0.0.1") {
            bind = firstPort > 0;
        } else {
            GetProxy(proxy);
            if (!bindAddress.empty()) {
                localAddress = KaPaxNet::InetAddress_t(KaPaxStr::String_t(bindAddress));
                bind = true;
            } else {
                bind = firstPort > 0;
            }
        }
        NUV_TRACE(GetHttpClientTracer, 17,
                  "HttpClientConnection::CreateSocketConnection" << bindAddress.c_str() << " m_Host= " << host_.c_str()
                                                                 << " (" << localAddress.GetHostAddress() << ")");
        // Tries portCount local ports from firstPort on: with firstPort 5000 and portCount 3, a
        // BindException on 5000 and 5001 leads to 5002, and a third one is rethrown. Any other
        // exception leaves the loop at once.
        int localPort = firstPort > 0 ? firstPort : 0;
        for (int attempt = 0; attempt < portCount;) {
            try {
                if (proxyHost_.empty()) {
                    ConnectDirectly(localAddress, localPort, bind);
                    usesProxy_ = false;
                } else if (ToAddressText(proxyHost_) == ToAddressText(host_) && proxyPort_ == port_) {
                    NUV_TRACE(GetHttpClientTracer, 17, "host:port and proxy:port are same, calling ConnectDirectly");
                    ConnectDirectly(localAddress, localPort, bind);
                    usesProxy_ = false;
                } else {
                    ConnectToProxy(localAddress, localPort, bind);
                    usesProxy_ = true;
                }
                break;
            } catch (const KaPaxNet::BindException_t&) {
                NUV_TRACE(GetHttpClientTracer, 17,
                          "Client Port already in use, "
                              << "trying to increase client bind port "
                              << "according to  range...");
                if (++attempt >= portCount) {
                    NUV_TRACE(GetHttpClientTracer, 17,
                              "No Client Port(s) available! "
                                  << "Have to throw an exception");
                    throw;
                }
                ++localPort;
            }
        }
    } catch (...) {
        NUV_TRACE(GetHttpClientTracer, 17,
                  "HttpClientConnection: Exception caught, count: " << static_cast<int>(requestCount_)
                                                                    << ", in Pool: " << (inPool_ ? 1 : 0));
        // Only a connection with no requests is detached: it leaves the pool, or, when outside it,
        // drops its engine so later calls do not reach the engine.
        if (requestCount_ == 0) {
            if (inPool_ && engine_)
                engine_->RemoveConnectionFromList(this);
            else
                engine_ = nullptr;
        }
        throw;
    }
    socket_.SetSoTimeout(config.responseTimeoutMs);
    connection_ = BufferedConnection(socket_, config.inputBufferBytes, 0);
    std::string scheme = protocol.ToStdString();
    std::string enforced = config.GetProtocol().ToStdString();
    // A protocol set in the configuration overrides the scheme passed in.
    if (!enforced.empty()) scheme = enforced;
    // TLS whenever the proxy is secure, otherwise only for HTTPS without a proxy.
    if ((strcasecmp(scheme.c_str(), "HTTPS") == 0 || config.secureProxy) && (config.secureProxy || !usesProxy_))
        SetUpSsl();
    // A sub-stream closed while its turn never comes waits at most the read time-out.
    inputSequencer_ = InputStreamSequencer(connection_.GetInputStream(), config.responseTimeoutMs);
    outputSequencer_ = OutputStreamSequencer(connection_.GetOutputStream(), config.responseTimeoutMs);
}

void HttpClientConnection::SetUpSsl() {
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Creating SSL connection");
    ClientConfig& config = engine_->GetConfig();
    // An IPv6 literal goes in brackets. Appended piece by piece: g++ 12 warns falsely
    // (-Wrestrict) about "[" + string.
    const bool bracketed = host_.find(':') != std::string::npos;
    std::string peer;
    if (bracketed) peer.push_back('[');
    peer.append(host_);
    if (bracketed) peer.push_back(']');
    peer.push_back(':');
    peer.append(std::to_string(port_));
    KaSecSsl::SslConnection::Options options;
    // An own certificate is offered only when both the certificate file and the key file are set.
    if (!config.ownCertificateFile.IsEmpty() && !config.privateKeyFile.IsEmpty())
        options.SetOwnCertificate(KaPaxStr::String_t(config.ownCertificateFile),
                                  KaPaxStr::String_t(config.privateKeyFile),
                                  KaPaxStr::String_t(config.privateKeyPassword));
    // Trust goes with this connection only: a process-wide setting would be overwritten
    // by any other client or server of the process.
    if (!config.caFile.IsEmpty()) options.SetTrustedCertificatesFilename(KaPaxStr::String_t(config.caFile));
    options.SetEncryptionLevel(config.sslEncryptionLevel);
    options.SetKaResourceGroup(KaPaxStr::String_t(config.GetResourceGroup()));
    KaSecSsl::SslClientConnection ssl(connection_, KaPaxStr::String_t(peer), options);
    // The peer id from the handshake replaces the "unknown" originator id.
    originatorId_ = ssl.GetPeerId().ToCharArray();
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Originator id: " << originatorId_.c_str());
    ssl_ = true;
    // From here on the buffered connection is reached only through the TLS layer.
    connection_ = ssl;
}

// Connects to the resolved address, binding to the local address and port only when bind is set.
void HttpClientConnection::ConnectDirectly(const KaPaxNet::InetAddress_t& localAddress, int localPort, bool bind) {
    const std::string address = ToAddressText(host_);
    try {
        if (bind) {
            NUV_TRACE(GetHttpClientTracer, 17,
                      "Open up new Socket connection with local binding"
                          << " to host " << address.c_str());
            socket_ = KaPaxNet::Socket_t(KaPaxStr::String_t(address), port_, localAddress, localPort);
        } else {
            NUV_TRACE(GetHttpClientTracer, 17, "Open up new Socket connection to host " << address.c_str());
            socket_ = KaPaxNet::Socket_t(KaPaxStr::String_t(address), port_);
        }
    } catch (const KaPaxNet::ConnectionRefusedException_t& e) {
        // A refusal on the CB port of the address becomes NUVCBUnavailableException; any other
        // refusal is rethrown as it is.
        if (KaNuvCb::CBPortNumber(address.c_str()) == port_)
            NUV_THROW(NUVCBUnavailableException, HttpClient,
                      KaNuvCore::Messages::Error(KaNuvCore::Messages::BrokerUnavailable)
                          << e.GetMessageList().Format());
        throw;
    }
}

// Order: the explicit argument, then the provider's answer, then the configuration for the host;
// an empty result means no proxy. The port follows the last colon, else 80: "proxy:3128" gives
// host "proxy" and port 3128, "proxy" gives port 80.
void HttpClientConnection::GetProxy(const char* proxy) {
    proxyHost_.clear();
    proxyPort_ = 0;
    std::string text = proxy ? proxy : "";
    if (text.empty()) {
        const HttpProxyInformation* chooser = engine_->GetHttpProxyInformationProvider();
        bool chosen = false;
        if (chooser) {
            try {
                // Any answer from the provider counts, even an empty one; only a throw falls back
                // to the configuration.
                text = chooser->GetProxy(host_.c_str()).ToStdString();
                chosen = true;
            } catch (...) {
                // A chooser that cannot answer leaves the choice to the configuration.
            }
        }
        if (!chosen) text = engine_->GetConfig().GetProxyAndPort(KaPaxArray::CharArray_t(host_)).ToStdString();
    }
    if (text.empty()) return;
    size_t colon = text.rfind(':');
    proxyHost_ = text.substr(0, colon);
    proxyPort_ = colon == std::string::npos ? 80 : std::atoi(text.c_str() + colon + 1);
}

void HttpClientConnection::ConnectToProxy(const KaPaxNet::InetAddress_t&, int, bool) {
    // Tunnels through proxies are not built yet: refusing is better than silently
    // going around a proxy the operator configured.
    NUV_THROW(ProxyUnavailableException, HttpClient,
              KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyNotSupported)
                  << (proxyHost_ + ":" + std::to_string(proxyPort_)) << host_);
}

void HttpClientConnection::InitProxyStreams(const KaPaxNet::URI_t&) {
    // Always throws, so any request on a proxied connection without a tunnel is refused.
    NUV_THROW(ProxyUnavailableException, HttpClient,
              KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyNotSupported)
                  << (proxyHost_ + ":" + std::to_string(proxyPort_)) << host_);
}

// Under mutex_, each request gets fresh sub-streams from both sequencers, the output buffered at
// the configured size. The connection is marked out of the pool and its request count rises.
HttpOutputRequest HttpClientConnection::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri,
                                                      bool nuvServer, bool memoryBased, KaPaxStr::String_t targetId) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientConnection: CreateRequest with targetId");
    KaPaxThread::MutexLock_t guard(mutex_);
    targetId_ = targetId;
    if (usesProxy_ && !tunnel_) InitProxyStreams(uri);
    KaPaxIo::OutputStream_t output =
        KaPaxIo::BufferedOutputStream_t(outputSequencer_.Create(), engine_->GetConfig().outputBufferBytes);
    KaPaxIo::InputStream_t input = inputSequencer_.Create();
    HttpClient client = engine_->GetHttpClient();
    HttpOutputRequest request =
        HttpOutputRequestImpl::New(*this, client, input, output, method, uri, memoryBased, nuvServer);
    inPool_ = false;
    IncRequestCounter();
    return request;
}

// Like CreateRequest but hands back raw streams and leaves inPool_ as it is.
void HttpClientConnection::CreateRequestStreams(KaPaxIo::InputStream_t& input, KaPaxIo::OutputStream_t& output,
                                                const KaPaxNet::URI_t& uri) {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (usesProxy_ && !tunnel_) InitProxyStreams(uri);
    output = KaPaxIo::BufferedOutputStream_t(outputSequencer_.Create(), engine_->GetConfig().outputBufferBytes);
    input = inputSequencer_.Create();
    IncRequestCounter();
}

void HttpClientConnection::IncRequestCounter() {
    ++requestCount_;
    // A pooled connection in use gets lastUse_ 0, so it no longer carries an idle time.
    if (inPool_ && !closing_) lastUse_ = 0;
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientConnection::IncRequestCounter() request count: " << static_cast<int>(requestCount_));
}

void HttpClientConnection::DecRequestCounter() {
    // Never goes below zero, even on an unmatched call.
    if (requestCount_ > 0) --requestCount_;
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientConnection::DecRequestCounter() request count: " << static_cast<int>(requestCount_));
}

// Caller holds mutex_. Returns true when the caller should delete this: closing and no requests
// left. An already closing connection just waits for zero; a pooled one records its idle time when
// the count reaches zero; any other one tries the pool and is marked closing if refused.
bool HttpClientConnection::ReleaseLocked(const KaPaxArray::CharArray_t& version, bool close) {
    DecRequestCounter();
    if (strcasecmp(version.c_str(), "HTTP/1.0") == 0 || close) {
        // The peer ends the connection after this response: it is never pooled again,
        // and goes once no pipelined request uses it any more.
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Deleting connection object -> HTTP/1.0");
        if (inPool_ && engine_) engine_->RemoveConnectionFromList(this);
        closing_ = true;
        return requestCount_ == 0;
    }
    if (closing_) return requestCount_ == 0;
    if (inPool_) {
        if (requestCount_ == 0) lastUse_ = Now();
        return false;
    }
    if (ReturnToPool()) {
        NUV_TRACE(GetHttpClientTracer, 17,
                  "HttpClientConnection: Added connection to connection pool, "
                      << "request count: " << static_cast<int>(requestCount_));
        return false;
    }
    closing_ = true;
    return requestCount_ == 0;
}

// Decides under the lock but deletes only after the guard is gone, since the mutex is a member
// that dies with this.
void HttpClientConnection::CheckConnectionShutdown(const KaPaxArray::CharArray_t& version, bool close) {
    bool remove;
    {
        KaPaxThread::MutexLock_t guard(mutex_);
        remove = ReleaseLocked(version, close);
    }
    if (remove) {
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Deleting connection object");
        delete this;
    }
}

void HttpClientConnection::CheckAddConnection() {
    KaPaxThread::MutexLock_t guard(mutex_);
    // Never re-pools a connection that is already pooled or closing.
    if (!inPool_ && !closing_) ReturnToPool();
}

bool HttpClientConnection::ReturnToPool() {
    // Set before the reverse-channel and engine checks, so it is updated even when pooling fails.
    lastUse_ = requestCount_ > 0 ? 0 : Now();
    // A reverse channel reports success without entering the engine's list.
    if (IsReverseChannel()) return true;
    if (!engine_) return false;
    if (engine_->AddConnectionToList(this)) {
        inPool_ = true;
        return true;
    }
    return false;
}

void HttpClientConnection::RemoveFromPool() {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (inPool_ && engine_ && engine_->RemoveConnectionFromList(this)) inPool_ = false;
}

// Only connKey_ "0" or "1" is a normal channel; any other key counts as reverse.
bool HttpClientConnection::IsReverseChannel() const { return !(connKey_ == "0" || connKey_ == "1"); }

// Detaches from the engine, closes every layer and drops each handle; the object itself stays
// until Abandon or CheckConnectionShutdown deletes it.
void HttpClientConnection::Shutdown() {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (engine_) {
        if (inPool_) engine_->RemoveConnectionFromList(this);
        engine_ = nullptr;
    }
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Deleting connection object");
    CloseQuietly();
    closing_ = true;
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
    connection_ = KaPaxIo::Connection_t();
    socket_ = KaPaxNet::Socket_t();
}

void HttpClientConnection::Abandon() {
    // Shutdown takes mutex_ on its own, so the count is lowered in a second locked step.
    Shutdown();
    bool remove;
    {
        KaPaxThread::MutexLock_t guard(mutex_);
        DecRequestCounter();
        remove = requestCount_ == 0;
    }
    if (remove) delete this;
}

void HttpClientConnection::PrepareForClose() {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (engine_ && inPool_) engine_->RemoveConnectionFromList(this);
    // Marked closing without deleting: ReleaseLocked then deletes once the last request is done.
    closing_ = true;
}

// Drops the sequencers without closing them; ReInitializeStreams builds new ones.
void HttpClientConnection::Cleanup() {
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
}

void HttpClientConnection::ReInitializeStreams() {
    if (connection_.IsNull()) return;
    // Without an engine the new sequencers get a wait of 0.
    const int wait = engine_ ? engine_->GetConfig().responseTimeoutMs : 0;
    inputSequencer_ = InputStreamSequencer(connection_.GetInputStream(), wait);
    outputSequencer_ = OutputStreamSequencer(connection_.GetOutputStream(), wait);
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection::ReInitializeStreams()");
}

bool HttpClientConnection::IsOpen() {
    try {
        if (connection_.IsNull()) return false;
        // Through the TLS layer when there is one: a session ticket is not a close.
        const int available = connection_.GetInputStream().Available();
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection::IsOpen() available " << available);
        // No pending bytes means open and idle; unread bytes or any error count as not open.
        return available == 0;
    } catch (...) {
        return false;
    }
}

void HttpClientConnection::SetOriginatorID(const KaPaxArray::CharArray_t& id) {
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: setting originator id to " << id.c_str());
    originatorId_ = id;
}

void HttpClientConnection::SetConnKey(const KaPaxArray::CharArray_t& key) {
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: setting Connkey to " << key.c_str());
    connKey_ = key;
}

KaPaxNet::Socket_t HttpClientConnection::GetSocket() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return socket_;
}

int HttpClientConnection::GetRequestCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(requestCount_);
}

// Returns the previous time-out, or the given value unchanged when there is no socket.
int HttpClientConnection::SetSoTimeout(int milliseconds) {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (socket_.IsNull()) return milliseconds;
    const int old = socket_.GetSoTimeout();
    socket_.SetSoTimeout(milliseconds);
    return old;
}

}  // namespace KaNuvHttp
