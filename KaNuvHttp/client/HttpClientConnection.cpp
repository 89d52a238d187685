/*
 * Manages one client connection to a host, made directly or through a proxy, with TLS to the
 * target, to the proxy, or inside a CONNECT tunnel. Requests share the connection through input
 * and output stream sequencers that hand out sub-streams in turn. CreateSocketConnection builds
 * the layers (socket, buffer, optional TLS, sequencers), and CreateRequest opens the tunnel on
 * first use through a proxy and counts the request. CheckConnectionShutdown, given a response's
 * version and close flag, either keeps the connection in the engine's pool or, once it is closing
 * and no request is left, deletes the object. Connections taken over from a server (Adopt,
 * HandOver) serve as reverse channels.
 */
#include "KaNuvHttp/client/HttpClientConnection.h"
#include <ctime>
#include <strings.h>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AddressText.h"
#include "KaNuvHttp/BufferedConnection.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/HeaderParser.h"
#include "KaNuvHttp/client/ConnectFailure.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/HttpException.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/client/SocketWatch.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/NUVCBUnavailableException.h"
#include "KaNuvHttp/ProxyTimeOutExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/common/TcpNoDelay.h"
#include "KaNuvHttp/ProxyUnavailableException.h"
#include "KaNuvHttp/message/RcTurnAround.h"
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaSecSsl/SslClientConnection.h"

namespace KaNuvHttp {

namespace {

// Whole seconds; lastUse_ holds 0 while requests use a connection and this value from the moment
// it went idle.
long long Now() { return static_cast<long long>(std::time(nullptr)); }

std::string ToAddressText(const std::string& host) {
    // Literal addresses pass as they are; host names are looked up in IPCache.
    if (HttpClientConnection::IsIPAddress(KaPaxArray::CharArray_t(host))) return host;
    KaPaxArray::CharArray_t ip;
    IPCache::GetIPAddress(KaPaxArray::CharArray_t(host), ip);
    return ip.ToStdString();
}

std::string BracketedHost(const std::string& host) {
    // Any colon marks an IPv6 literal: "::1" becomes "[::1]", while "h" stays "h".
    if (host.find(':') == std::string::npos) return host;
    std::string text(1, '[');
    text.append(host);
    text.push_back(']');
    return text;
}

// The URI with `host` in place of its own host.
KaPaxNet::URI_t WithHost(const KaPaxNet::URI_t& uri, const std::string& host) {
    // A URI without a scheme gets "http"; user info, port, path, query and fragment are copied
    // unchanged, so only the host differs.
    std::string text = uri.GetScheme().IsEmpty() ? std::string("http") : uri.GetScheme().Std();
    text.append("://");
    if (!uri.GetUserInfo().IsEmpty()) {
        text.append(uri.GetUserInfo().Std());
        text.push_back('@');
    }
    text.append(BracketedHost(host));
    if (!uri.GetPort().IsEmpty()) {
        text.push_back(':');
        text.append(uri.GetPort().Std());
    }
    text.append(uri.GetPath().Std());
    if (uri.HasQuery()) {
        text.push_back('?');
        text.append(uri.GetQuery().Std());
    }
    if (uri.HasFragment()) {
        text.push_back('#');
        text.append(uri.GetFragment().Std());
    }
    return KaPaxNet::URI_t(text.c_str());
}

// Splits a proxy text, "host:port" or "[IPv6 address]:port", into its host and port;
// false for any other text, among them an IPv6 address without brackets, whose colons
// hide which one starts the port.
bool SplitProxyText(const std::string& text, std::string& host, int& port) {
    size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // Refused when ']' is missing, ends the text, or is not followed by ':'.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        // The bracketed part must itself be a literal address: "[::1]:3128" gives host "::1".
        if (!HttpClientConnection::IsIPAddress(KaPaxArray::CharArray_t(host))) return false;
        colon = close + 1;
    } else {
        colon = text.find(':');
        // Exactly one colon, not the first character: "p:80" passes, while "::1:80" and ":80" do
        // not.
        if (colon == std::string::npos || colon == 0 || text.find(':', colon + 1) != std::string::npos) return false;
        host = text.substr(0, colon);
        if (host.find_first_of("[]") != std::string::npos) return false;
    }
    const std::string digits = text.substr(colon + 1);
    // At most five digits keeps atoi in range; "p:0" and "p:70000" then fail the port range check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(digits.c_str());
    return port >= 1 && port <= 65535;
}

// A socket connected to `address` and `port` (bound first to `localAddress` and `localPort` when
// given). Made before it connects, so that a caller's socket watch can cut the connect as well as
// everything that follows on it.
KaPaxNet::Socket_t Connected(const KaPaxStr::String_t& address, int port, const KaPaxNet::InetAddress_t* localAddress,
                             int localPort) {
    KaPaxNet::Socket_t socket = KaPaxNet::Socket_t::CreateUnconnected();
    SocketWatch::Made(socket);
    try {
        if (localAddress)
            socket.Connect(address, port, *localAddress, localPort);
        else
            socket.Connect(address, port);
    } catch (KaPaxMsg::Exception_t& e) {
        // The same failure, its class kept, under the catalog's numbers.
        ConnectFailure::Number(e);
        throw;
    }
    return socket;
}

}  // namespace

// Direct connection to the URI's host on the given port; connKey_ "0" marks an ordinary
// connection, not a reverse channel.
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

// Proxied connection: the char pointer is not used, and usesProxy_ starts true, so CreateRequest
// opens a tunnel unless CreateSocketConnection finds the connection direct.
HttpClientConnection::HttpClientConnection(HttpClientImpl& engine, const KaPaxNet::URI_t& uri, const char*)
    : lastUse_(Now()),
      usesProxy_(true),
      engine_(&engine),
      mutex_(true),
      host_(uri.GetHost().Std()),
      originatorId_("unknown"),
      connKey_("0") {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientConnection constructor");
    // Without a port in the URI, the port is CBPortNumber of the host.
    port_ = uri.GetPort().IsEmpty() ? KaNuvCb::CBPortNumber(host_.c_str()) : uri.GetPort().ToInt();
}

HttpClientConnection::~HttpClientConnection() {
    try {
        NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientConnection destructor");
    } catch (...) {
    }
    // The socket would go with its last handle; closing it now means that nothing
    // still holding a sub-stream can keep the peer waiting.
    CloseQuietly();
}

void HttpClientConnection::CloseQuietly() noexcept {
    try {
        // Top layers first, each in its own try, so that a failing close still lets the lower
        // layers close.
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
    // A channel taken over from a server connection shares the socket with it, and closing the
    // layers above leaves the socket to that connection, whose handles (the program that took the
    // channel keeps one) would hold the descriptor for as long as they live: the channel's end is
    // the socket's.
    try {
        if (associated_ && !socket_.IsNull()) socket_.Close();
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

void HttpClientConnection::CreateSocketConnection(const char* proxy, KaPaxArray::CharArray_t protocol) {
    ClientConfig& config = engine_->GetConfig();
    KaPaxNet::InetAddress_t localAddress;
    int firstPort = 0;
    int portCount = 1;
    // GetClientBinding returns the bind address and fills in the first local port and how many
    // ports to try; an empty address with a first port above 0 binds only the port.
    const std::string bindAddress = config.GetClientBinding(firstPort, portCount).ToStdString();
    bool bind = false;
    try {
        // A loopback host skips both the proxy lookup and the bind address.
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
        // A first port of 0 or below means no fixed local port.
        int localPort = firstPort > 0 ? firstPort : 0;
        // attempt grows only on a BindException: with first port 5000 and three ports, 5000, 5001
        // and 5002 are tried, and the third failure is rethrown.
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
        // With no request on it, the failed connection leaves the pool, or loses its engine link
        // when not pooled, before the exception goes on.
        if (requestCount_ == 0) {
            if (inPool_ && engine_)
                engine_->RemoveConnectionFromList(this);
            else
                engine_ = nullptr;
        }
        throw;
    }
    // Timeout and buffering apply to the raw socket; socketBuffer_ keeps this plain buffer even
    // after TLS replaces connection_.
    SendSmallWritesAtOnce(socket_);
    socket_.SetSoTimeout(config.responseTimeoutMs);
    connection_ = BufferedConnection(socket_, config.inputBufferBytes, 0);
    socketBuffer_ = connection_;
    sslConnection_ = KaPaxIo::Connection_t();
    std::string scheme = protocol.ToStdString();
    std::string enforced = config.GetProtocol().ToStdString();
    // A configured protocol overrides the URI's scheme.
    if (!enforced.empty()) scheme = enforced;
    // With SECURE_PROXY_COMM the TLS session is with the proxy, and no second one is
    // set up inside the tunnel.
    if ((strcasecmp(scheme.c_str(), "HTTPS") == 0 || config.secureProxy) && (config.secureProxy || !usesProxy_)) {
        if (usesProxy_) {
            try {
                SetUpSsl(proxyHost_, proxyPort_);
            } catch (KaPaxMsg::Exception_t& e) {
                // The session is with the proxy, not with the target: the failure says which.
                KaPaxMsg::MessageList_t messages(KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyTlsFailed)
                                                 << BracketedHost(proxyHost_) + ":" + std::to_string(proxyPort_));
                // The proxy message comes first and the original messages follow it.
                messages.Add(e.GetMessageList());
                e.SetMessageList(messages);
                throw;
            }
        } else {
            SetUpSsl(host_, port_);
        }
    }
    // A sub-stream closed while its turn never comes waits at most the read time-out.
    inputSequencer_ = InputStreamSequencer(connection_.GetInputStream(), config.responseTimeoutMs);
    // Both sequencers sit on the top layer, which is the buffered TLS session when one was set up.
    outputSequencer_ = OutputStreamSequencer(connection_.GetOutputStream(), config.responseTimeoutMs);
}

void HttpClientConnection::SetUpSsl(const std::string& peerHost, int peerPort) {
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Creating SSL connection");
    ClientConfig& config = engine_->GetConfig();
    // An IPv6 literal goes in brackets. Appended piece by piece: g++ 12 warns falsely
    // (-Wrestrict) about "[" + string.
    std::string peer = BracketedHost(peerHost);
    // The peer text reads "[::1]:443" for an IPv6 literal and "h:443" otherwise.
    peer.push_back(':');
    peer.append(std::to_string(peerPort));
    KaSecSsl::SslConnection::Options options;
    // An own certificate is offered only when both its file and its key file are configured.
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
    // The peer's id from the session becomes originatorId_.
    originatorId_ = ssl.GetPeerId().ToCharArray();
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Originator id: " << originatorId_.c_str());
    ssl_ = true;
    // sslConnection_ keeps the bare session and connection_ the buffered layer above it.
    sslConnection_ = ssl;
    // Read through a buffer: a response head read byte by byte straight from the session would
    // cost a decryption call per byte.
    connection_ = BufferedConnection(ssl, config.inputBufferBytes, 0);
}

void HttpClientConnection::ConnectDirectly(const KaPaxNet::InetAddress_t& localAddress, int localPort, bool bind) {
    // The host is resolved at connect time, so each connect uses what IPCache holds then.
    const std::string address = ToAddressText(host_);
    try {
        if (bind) {
            NUV_TRACE(GetHttpClientTracer, 17,
                      "Open up new Socket connection with local binding"
                          << " to host " << address.c_str());
            socket_ = Connected(KaPaxStr::String_t(address), port_, &localAddress, localPort);
        } else {
            NUV_TRACE(GetHttpClientTracer, 17, "Open up new Socket connection to host " << address.c_str());
            socket_ = Connected(KaPaxStr::String_t(address), port_, nullptr, 0);
        }
    } catch (const KaPaxNet::ConnectionRefusedException_t& e) {
        // Only a refusal on the broker port of the resolved address becomes
        // NUVCBUnavailableException; any other refusal propagates unchanged.
        if (KaNuvCb::CBPortNumber(address.c_str()) == port_)
            NUV_THROW(NUVCBUnavailableException, HttpClient,
                      KaNuvCore::Messages::Error(KaNuvCore::Messages::BrokerUnavailable)
                          << e.GetMessageList().Format());
        throw;
    }
}

void HttpClientConnection::GetProxy(const char* proxy) {
    // An explicit proxy text wins; otherwise the provider's answer counts, and the configuration's
    // proxy for the host is used only when there is no provider or it throws, so a provider's
    // empty answer means no proxy.
    std::string text = proxy ? proxy : "";
    if (text.empty()) {
        const HttpProxyInformation* chooser = engine_->GetHttpProxyInformationProvider();
        bool chosen = false;
        if (chooser) {
            try {
                text = chooser->GetProxy(host_.c_str()).ToStdString();
                chosen = true;
            } catch (...) {
                // A chooser that cannot answer leaves the choice to the configuration.
            }
        }
        if (!chosen) text = engine_->GetConfig().GetProxyAndPort(KaPaxArray::CharArray_t(host_)).ToStdString();
    }
    // proxyHost_ is emptied first, so an empty text leaves the connection direct and a refused
    // text leaves no proxy set behind the exception.
    proxyHost_.clear();
    if (text.empty()) return;
    // A proxy text that cannot be read is refused: going round the proxy instead would
    // reach the target by a road the configuration does not allow.
    std::string host;
    int port = 0;
    if (!SplitProxyText(text, host, port))
        NUV_THROW(KaPaxNet::MalformedURIException_t, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyNotConfigured) << text);
    proxyHost_ = host;
    proxyPort_ = port;
}

int HttpClientConnection::GetProxyPort(const KaPaxArray::CharArray_t& text) {
    const std::string t = text.ToStdString();
    // Scans back to the last colon at index 1 or later: "h:8080" gives 8080 and "[::1]:3128" gives
    // 3128; digits atoi cannot read give 0, and a text with no such colon throws.
    for (size_t i = t.size(); i > 1; --i)
        if (t[i - 1] == ':') return std::atoi(t.c_str() + i);
    NUV_THROW(KaPaxNet::MalformedURIException_t, HttpClient,
              KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyNotConfigured) << t);
}

// Unknown-host and connect failures become ProxyUnavailableException; exceptions of other classes
// propagate as they are.
void HttpClientConnection::ConnectToProxy(const KaPaxNet::InetAddress_t& localAddress, int localPort, bool bind) {
    try {
        const std::string address = ToAddressText(proxyHost_);
        if (bind) {
            NUV_TRACE(GetHttpClientTracer, 17,
                      "Open up new Socket connection to proxy server "
                          << "with local binding to proxy " << proxyHost_.c_str() << ":" << proxyPort_
                          << ", client port: " << localPort);
            socket_ = Connected(KaPaxStr::String_t(address), proxyPort_, &localAddress, localPort);
        } else {
            NUV_TRACE(GetHttpClientTracer, 17,
                      "Open up new socket connection to proxy server " << proxyHost_.c_str() << ":" << proxyPort_);
            socket_ = Connected(KaPaxStr::String_t(address), proxyPort_, nullptr, 0);
        }
    } catch (const KaPaxNet::UnknownHostException_t& e) {
        NUV_THROW(ProxyUnavailableException, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyConnectFailed) << e.GetMessageList().Format());
    } catch (const KaPaxNet::ConnectException_t& e) {
        NUV_THROW(ProxyUnavailableException, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyConnectFailed) << e.GetMessageList().Format());
    }
}

HttpOutputRequest HttpClientConnection::NewConnectRequest(const KaPaxNet::URI_t& target) {
    // The CONNECT takes its sub-streams from the sequencers like any request, with output buffered
    // to outputBufferBytes, and carries targetId_, which is why CreateRequest sets targetId_
    // before the tunnel opens.
    KaPaxIo::OutputStream_t output =
        KaPaxIo::BufferedOutputStream_t(outputSequencer_.Create(), engine_->GetConfig().outputBufferBytes);
    KaPaxIo::InputStream_t input = inputSequencer_.Create();
    HttpClient client = engine_->GetHttpClient();
    HttpOutputRequest request =
        HttpOutputRequestImpl::New(*this, client, input, output, HttpMethod::CONNECT, target, false);
    request->SetTargetId(targetId_);
    request->SetForProxy(true);
    return request;
}

void HttpClientConnection::InitProxyStreams(const KaPaxNet::URI_t& uri) {
    KaPaxNet::URI_t target = uri;
    // Hosts are compared without regard to case; a different host is replaced by host_, so the
    // CONNECT names this connection's host.
    if (strcasecmp(host_.c_str(), uri.GetHost().c_str()) != 0) target = WithHost(uri, host_);
    HttpOutputRequest request = NewConnectRequest(target);
    int preconditionRetries = 0;
    for (;;) {
        // SetForProxy and an empty body are set on every round, since after a challenge or a 412
        // the request is a new CONNECT.
        request->SetForProxy(true);
        request->SetBodyLength(0);
        request.Close();
        HttpInputResponse response;
        try {
            response = request->ReceiveResponse(false, true);
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            // A timed-out answer to the CONNECT throws its own exception class.
            NUV_THROW(ProxyTimeOutExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      KaPaxMsg::Message_t("HttpClientConnection::InitProxyStreams() : ReceiveResponse timed out. "
                                          "Shutting down. caught unexpected exception. throwing "
                                          "(ProxyTimeOutExceptionAfterConnectionShutdownAndDelete)",
                                          KaPaxMsg::Severity_t::Error));
        }
        const int code = std::atoi(response.GetStatus().GetCode());
        if (code == 200) {
            tunnel_ = true;
            // On 200 the tunnel is marked open, so later requests skip InitProxyStreams.
            response->DetachRequest();
            break;
        }
        // Only the proxy answers a CONNECT: some proxies (tinyproxy) refuse wrong proxy
        // credentials with 401 and "WWW-Authenticate", which is the same challenge.
        if (code == 407 || code == 401) {
            // The answer goes out on a new connection at the top of the loop; each challenge
            // raises proxyAuthAttempts_ first, so counting from 0 with maxProxyAuthTrials 3, two
            // challenges are answered and the third throws.
            request = AnswerProxyChallenge(response, request);
            continue;
        }
        // The CONNECT is asked again on the same connection once the 412's body is read away; one
        // whose body goes on past the bounds of that is the proxy's refusal.
        if (code == 412 && ++preconditionRetries <= MaxProxyPreconditionRetries && response->ResetInputStream()) {
            response->DetachRequest();
            ReInitializeStreams();
            request = NewConnectRequest(target);
            continue;
        }
        // The status message is taken before the connection is closed.
        const std::string statusMessage = response.GetStatusMessage();
        // The connection is given up: its body is not worth waiting for.
        CloseQuietly();
        response->DetachRequest();
        const std::string proxy = proxyHost_ + ":" + std::to_string(proxyPort_);
        // A 503 names the broker when the target port is the broker port of host_, and the target
        // otherwise; any other status throws HttpException.
        if (code == 503) {
            if (KaNuvCb::CBPortNumber(host_.c_str()) == port_)
                NUV_THROW(NUVCBUnavailableException, HttpClient,
                          KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyBrokerUnavailable)
                              << host_ << port_ << proxy);
            NUV_THROW(KaPaxNet::ConnectException_t, HttpClient,
                      KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyTargetUnavailable)
                          << host_ << port_ << proxy);
        }
        NUV_THROW(HttpException, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyStatus) << statusMessage);
    }
    ClientConfig& config = engine_->GetConfig();
    std::string protocol = config.GetProtocol().ToStdString();
    if (protocol.empty()) protocol = uri.GetScheme().Std();
    // Nothing more is needed for a non-HTTPS protocol, or with secureProxy, where TLS is already
    // with the proxy.
    if (strcasecmp(protocol.c_str(), "HTTPS") != 0) return;
    NUV_TRACE(GetHttpClientTracer, 17, "SSL Connection");
    if (config.secureProxy) return;
    // For HTTPS through a plain tunnel, the old sequencers go, the layers are rebuilt on the raw
    // socket, TLS is set up with the target host through the tunnel, and new sequencers are built
    // on it.
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
    connection_ = BufferedConnection(socket_, config.inputBufferBytes, 0);
    socketBuffer_ = connection_;
    sslConnection_ = KaPaxIo::Connection_t();
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Initializing SSL connection");
    SetUpSsl(host_, port_);
    inputSequencer_ = InputStreamSequencer(connection_.GetInputStream(), config.responseTimeoutMs);
    outputSequencer_ = OutputStreamSequencer(connection_.GetOutputStream(), config.responseTimeoutMs);
}

HttpOutputRequest HttpClientConnection::AnswerProxyChallenge(const HttpInputResponse& response,
                                                             const HttpOutputRequest& request) {
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientConnection: proxy server requires "
                  << "authentication");
    const HttpClientCredentials* provider = engine_->GetProxyCredentialsProvider();
    ++proxyAuthAttempts_;
    ClientConfig& config = engine_->GetConfig();
    const char* challengeText = response.GetHeader(HttpHeaderKey::ProxyAuthenticate);
    // Proxy-Authenticate comes first and WWW-Authenticate is the fallback; with neither header the
    // challenge text is empty.
    if (!challengeText) challengeText = response.GetHeader(HttpHeaderKey::WWWAuthenticate);
    const std::string challenge = challengeText ? challengeText : "";
    // The proxy's connection is given up: the answer goes on a new one.
    CloseQuietly();
    response->DetachRequest();
    // Checked after the close, so a refusal leaves the connection closed; a missing provider
    // throws the same error.
    if (proxyAuthAttempts_ >= config.maxProxyAuthTrials || !provider)
        NUV_THROW(AuthorizationException, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyAuthTrialsUsedUp));
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
    HeaderParser parser;
    parser.Parse(KaPaxArray::CharArray_t(challenge));
    const KaPaxArray::CharArray_t realm = parser.GetHeaderPart("realm");
    KaPaxArray::CharArray_t user, credentials;
    HttpCredentials::E schemes{};
    // The provider fills in user, allowed schemes and credentials for the realm; false ends the
    // attempt.
    if (!provider->GetCredentials(realm.c_str(), user, schemes, credentials))
        NUV_THROW(AuthorizationException, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyAuthRequired));
    KaPaxArray::CharArray_t authorization;
    const KaPaxArray::CharArray_t qop = parser.GetHeaderPart("qop");
    const KaPaxArray::CharArray_t algorithm = parser.GetHeaderPart("algorithm");
    // Digest needs both the provider's permission and a Digest challenge.
    const bool digestAsked = (schemes & HttpCredentials::Digest) && parser.IsDigest();
    // Only qop "auth" and the algorithm MD5 are answered; a Digest challenge that offers a qop
    // without "auth", or names another algorithm, is not.
    if (digestAsked && HttpOutputRequestImpl::AnswersAlgorithm(algorithm) &&
        (qop.IsEmpty() || HttpOutputRequestImpl::OffersAuth(qop.ToStdString()))) {
        authorization =
            request->CreateAuthHeader(HttpCredentials::Digest, user, credentials, realm, parser.GetHeaderPart("nonce"),
                                      parser.GetHeaderPart("opaque"), qop, HttpOutputRequestImpl::NewClientNonce());
    } else if ((schemes & HttpCredentials::Basic) && parser.IsBasic()) {
        authorization = request->CreateAuthHeader(HttpCredentials::Basic, user, credentials, {}, {}, {}, {}, {});
    } else if (digestAsked && !HttpOutputRequestImpl::AnswersAlgorithm(algorithm)) {
        NUV_THROW(AuthorizationException, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::DigestAlgorithmUnsupported)
                      << ("the proxy " + BracketedHost(proxyHost_) + ":" + std::to_string(proxyPort_)).c_str()
                      << algorithm.c_str());
    } else {
        NUV_THROW(AuthorizationException, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ProxyAuthRequired));
    }
    // The credentials stay out of the trace.
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientConnection: Trying again to connect to the "
                  << "proxy server using " << (parser.IsDigest() ? "Digest" : "Basic") << " credentials of "
                  << user.c_str());
    // The count is reset before reconnecting, so a failing CreateSocketConnection takes this
    // connection out of the pool or off its engine.
    requestCount_ = 0;
    const KaPaxNet::URI_t target = request->GetURI();
    // The proxy text is bracketed so that SplitProxyText reads an IPv6 proxy back.
    std::string proxy = BracketedHost(proxyHost_);
    proxy.push_back(':');
    proxy.append(std::to_string(proxyPort_));
    // The new connection goes to this same proxy with the target's scheme, without asking the
    // provider or the configuration again.
    CreateSocketConnection(proxy.c_str(), target.GetScheme().ToCharArray());
    HttpOutputRequest next = NewConnectRequest(target);
    // The header goes on the fresh CONNECT, which the loop in InitProxyStreams sends.
    next->SetHeader(HttpHeaderKey::ProxyAuthorization, authorization.c_str());
    return next;
}

HttpOutputRequest HttpClientConnection::CreateRequest(const HttpMethod& method, const KaPaxNet::URI_t& uri,
                                                      bool nuvServer, bool memoryBased, KaPaxStr::String_t targetId) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientConnection: CreateRequest with targetId");
    KaPaxThread::MutexLock_t guard(mutex_);
    targetId_ = targetId;
    // The tunnel is opened once; tunnel_ stays set for the later requests on this connection.
    if (usesProxy_ && !tunnel_) InitProxyStreams(uri);
    KaPaxIo::OutputStream_t output =
        KaPaxIo::BufferedOutputStream_t(outputSequencer_.Create(), engine_->GetConfig().outputBufferBytes);
    KaPaxIo::InputStream_t input = inputSequencer_.Create();
    HttpClient client = engine_->GetHttpClient();
    HttpOutputRequest request =
        HttpOutputRequestImpl::New(*this, client, input, output, method, uri, memoryBased, nuvServer);
    // inPool_ is cleared before counting, so the release path sees the connection as not pooled
    // and tries ReturnToPool.
    inPool_ = false;
    IncRequestCounter();
    return request;
}

void HttpClientConnection::CreateRequestStreams(KaPaxIo::InputStream_t& input, KaPaxIo::OutputStream_t& output,
                                                const KaPaxNet::URI_t& uri) {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (usesProxy_ && !tunnel_) InitProxyStreams(uri);
    output = KaPaxIo::BufferedOutputStream_t(outputSequencer_.Create(), engine_->GetConfig().outputBufferBytes);
    input = inputSequencer_.Create();
    // Taken from the pool for a request sent again: no longer linked there, so that its
    // release gives it back instead of taking it for pooled (and losing it).
    inPool_ = false;
    IncRequestCounter();
}

void HttpClientConnection::IncRequestCounter() {
    ++requestCount_;
    // A pooled connection that is not closing shows lastUse_ 0 while requests use it, as
    // ReturnToPool also sets it.
    if (inPool_ && !closing_) lastUse_ = 0;
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientConnection::IncRequestCounter() request count: " << static_cast<int>(requestCount_));
}

void HttpClientConnection::DecRequestCounter() {
    // Never goes below zero, so an extra release does not wrap the count.
    if (requestCount_ > 0) --requestCount_;
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClientConnection::DecRequestCounter() request count: " << static_cast<int>(requestCount_));
}

// Returns whether the caller must delete this object; nothing is deleted while the lock is held.
bool HttpClientConnection::ReleaseLocked(const KaPaxArray::CharArray_t& version, bool close) {
    DecRequestCounter();
    if (strcasecmp(version.c_str(), "HTTP/1.0") == 0 || close) {
        // The peer ends the connection after this response: it is never pooled again,
        // and goes once no pipelined request uses it any more.
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Deleting connection object -> HTTP/1.0");
        if (inPool_ && engine_) engine_->RemoveConnectionFromList(this);
        closing_ = true;
        // Delete only once the last pipelined request is gone.
        return requestCount_ == 0;
    }
    if (closing_) return requestCount_ == 0;
    // A pooled connection stays; its idle time starts when its last request finishes.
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
    // A connection the pool refuses is closed once no request uses it.
    closing_ = true;
    return requestCount_ == 0;
}

void HttpClientConnection::CheckConnectionShutdown(const KaPaxArray::CharArray_t& version, bool close) {
    bool remove;
    {
        KaPaxThread::MutexLock_t guard(mutex_);
        remove = ReleaseLocked(version, close);
    }
    if (remove) {
        NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Deleting connection object");
        // delete runs after the guard is released: mutex_ is a member and would be destroyed while
        // still locked.
        delete this;
    }
}

void HttpClientConnection::CheckAddConnection() {
    KaPaxThread::MutexLock_t guard(mutex_);
    // Offers to the pool only a connection that is neither pooled nor closing.
    if (!inPool_ && !closing_) ReturnToPool();
}

bool HttpClientConnection::ReturnToPool() {
    // lastUse_ is 0 while requests remain and the current second otherwise.
    lastUse_ = requestCount_ > 0 ? 0 : Now();
    // A reverse channel counts as kept without entering the engine's list, and inPool_ stays
    // false.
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
    // inPool_ is cleared only when the engine reports the removal.
    if (inPool_ && engine_ && engine_->RemoveConnectionFromList(this)) inPool_ = false;
}

// Any key other than "0" or "1", as SetConnKey may set it, marks a reverse channel.
bool HttpClientConnection::IsReverseChannel() const { return !(connKey_ == "0" || connKey_ == "1"); }

void HttpClientConnection::Shutdown() {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (engine_) {
        if (inPool_) engine_->RemoveConnectionFromList(this);
        engine_ = nullptr;
    }
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClientConnection: Deleting connection object");
    CloseQuietly();
    // The socket itself too: the layers of a reverse channel, taken over from a server
    // connection, leave it open for as long as that connection lives.
    try {
        if (!socket_.IsNull()) socket_.Close();
    } catch (...) {
    }
    // closing_ keeps later releases from pooling it again, and every handle is dropped so that
    // none holds the layers.
    closing_ = true;
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
    connection_ = KaPaxIo::Connection_t();
    sslConnection_ = KaPaxIo::Connection_t();
    socketBuffer_ = KaPaxIo::Connection_t();
    socket_ = KaPaxNet::Socket_t();
}

// After Shutdown the caller's request is uncounted; the object is deleted, outside the lock, when
// that request was the last.
void HttpClientConnection::Abandon() {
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
    // Leaves the pool and is marked closing, so the release of its last request deletes it.
    if (engine_ && inPool_) engine_->RemoveConnectionFromList(this);
    closing_ = true;
}

void HttpClientConnection::Cleanup() {
    // Only the sequencers go; the socket and the layers stay.
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
}

void HttpClientConnection::ReInitializeStreams() {
    if (connection_.IsNull()) return;
    // Without an engine the sequencers wait 0.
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
        // An idle connection has nothing to read: any waiting byte, or an exception, means it is
        // not reused.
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

int HttpClientConnection::SetSoTimeout(int milliseconds) {
    KaPaxThread::MutexLock_t guard(mutex_);
    // With no socket the given value is returned, so a caller that restores with it sets its own
    // value back.
    if (socket_.IsNull()) return milliseconds;
    const int old = socket_.GetSoTimeout();
    socket_.SetSoTimeout(milliseconds);
    return old;
}

// Takes over a server connection's socket, plain buffer, top layer and TLS session; associated
// keeps the server side's object for as long as this one holds it, and makes CloseQuietly close
// the socket.
void HttpClientConnection::Adopt(const KaPaxNet::Socket_t& socket, const KaPaxIo::Connection_t& socketBuffer,
                                 const KaPaxIo::Connection_t& top, const KaPaxIo::Connection_t& tls,
                                 const KaPaxArray::CharArray_t& peerId, const KaPaxArray::CharArray_t& appName,
                                 std::shared_ptr<void> associated) {
    KaPaxThread::MutexLock_t guard(mutex_);
    socket_ = socket;
    socketBuffer_ = socketBuffer;
    connection_ = top;
    sslConnection_ = tls;
    // Filed as "https" whatever the session: the pool's lookups for channels use "https" URIs.
    ssl_ = true;
    // A channel with no TLS session is marked plain.
    plainChannel_ = tls.IsNull();
    // The peer id replaces originatorId_ only when one is given.
    if (!peerId.IsEmpty()) originatorId_ = peerId;
    serverAppName_ = appName;
    associated_ = std::move(associated);
    const int wait = engine_ ? engine_->GetConfig().responseTimeoutMs : 0;
    if (!socket_.IsNull()) socket_.SetSoTimeout(wait);
    inputSequencer_ = InputStreamSequencer(connection_.GetInputStream(), wait);
    outputSequencer_ = OutputStreamSequencer(connection_.GetOutputStream(), wait);
}

HttpInputResponse HttpClientConnection::ReceiveRcResponse(const KaPaxNet::URI_t& uri) {
    NUV_TRACE(GetRcTracer, 9, "HttpClientConnection::ReceiveRcResponse() from " << uri.ToString());
    KaPaxThread::MutexLock_t guard(mutex_);
    if (connection_.IsNull())
        NUV_THROW(KaPaxIo::IOException_t, Rc,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "HttpClientConnection");
    const int old = socket_.IsNull() ? 0 : socket_.GetSoTimeout();
    // The wait for the turn-around uses TurnAroundWaitMs, and the old time-out is restored on both
    // the success and the failure path.
    if (!socket_.IsNull()) socket_.SetSoTimeout(TurnAroundWaitMs);
    try {
        KaPaxIo::InputStream_t input = connection_.GetInputStream();
        RcTurnAround::Read(input);
    } catch (...) {
        if (!socket_.IsNull()) socket_.SetSoTimeout(old);
        throw;
    }
    if (!socket_.IsNull()) socket_.SetSoTimeout(old);
    // The bytes are known now: the ordinary reader makes the answer of them.
    std::string bytes(RcTurnAround::StatusLine);
    bytes.append(RcTurnAround::Fields);
    // The fixed status line and fields are parsed from memory by the ordinary response reader.
    HttpInputResponse response =
        HttpInputResponseImpl::New(KaPaxIo::CharArrayInputStream_t(KaPaxArray::CharArray_t(bytes)), 0, false);
    response->Receive(false);
    return response;
}

bool HttpClientConnection::AddToReversePool(const std::string* reservedFor) {
    KaPaxThread::MutexLock_t guard(mutex_);
    // An already pooled connection returns true at once; one without an engine returns false.
    if (inPool_ || !engine_) return inPool_;
    lastUse_ = Now();
    // reservedFor is passed to the engine's list as given, and inPool_ follows the engine's
    // answer.
    if (engine_->AddConnectionToList(this, reservedFor)) inPool_ = true;
    return inPool_;
}

// Leaves the pool and the engine with no request counted, and drops the current request and the
// sequencers; the socket and layers are kept.
void HttpClientConnection::HandOver() {
    KaPaxThread::MutexLock_t guard(mutex_);
    if (engine_ && inPool_) engine_->RemoveConnectionFromList(this);
    inPool_ = false;
    engine_ = nullptr;
    requestCount_ = 0;
    currentRequest_ = HttpOutputRequest();
    inputSequencer_ = InputStreamSequencer();
    outputSequencer_ = OutputStreamSequencer();
}

// The plain buffer under any TLS layer, as built in CreateSocketConnection or given to Adopt.
KaPaxIo::Connection_t HttpClientConnection::GetSocketBuffer() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return socketBuffer_;
}

}  // namespace KaNuvHttp
