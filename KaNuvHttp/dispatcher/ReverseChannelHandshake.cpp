// The handshake of a reverse channel on both ends. It turns a connection from client to server
// (the node, CreateReverseChannel) and from server to client (the proxy, AddReverseChannel), so it
// sits above the client and the server and is the only place that joins them. The connection
// handed over is the topmost layer, the TLS session included: what follows the handshake stays
// encrypted, and no byte that a layer buffered is lost.
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/ProxyUnavailableException.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/TargetIDFailureException.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvHttp/message/RcTurnAround.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaPaxNet/ConnectionRefusedException_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/UnknownHostException_t.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;
using KaNuvCore::Quietly;
using KaPaxArray::CharArray_t;

namespace {

// Longest connection key or server key an "RCCOMM" may announce.
constexpr int MaxRcKeyBytes = HttpClientImpl::MaxRcKeyBytes;

[[noreturn]] void ThrowProtocol(const std::string& text) {
    NUV_THROW(ProtocolException, Rc, KaPaxMsg::Message_t(text.c_str(), KaPaxMsg::Severity_t::Error));
}

// One line in the log for a peer refused for its share of the pool; a peer that keeps trying
// gets no more than one each HttpReverseConnectionPool::PeerFullLogIntervalMs.
void LogPeerFull(const KaPaxMsg::Message_t& why) {
    static std::atomic<long long> last{0};
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    long long before = last.load();
    if (before != 0 && now - before < HttpReverseConnectionPool::PeerFullLogIntervalMs) return;
    if (!last.compare_exchange_strong(before, now)) return;
    ServerLog::Write(KaPaxMsg::MessageList_t(why));
}

// A peer's place in the reverse-connection pool, held for one channel from the check before its
// handshake answers until the channel is pooled; given back on every other way out.
class HeldPlace {
public:
    HeldPlace(HttpReverseConnectionPool& pool, const std::string& peer) : pool_(pool), peer_(peer) {}
    ~HeldPlace() {
        if (held_) Quietly([this] { pool_.ReleaseChannel(peer_); });
    }
    HeldPlace(const HeldPlace&) = delete;
    HeldPlace& operator=(const HeldPlace&) = delete;
    const std::string* Peer() const { return &peer_; }
    // The channel took the place: it is pooled.
    void Filed() { held_ = false; }

private:
    HttpReverseConnectionPool& pool_;
    const std::string peer_;
    bool held_ = true;
};

}  // namespace

bool HttpClientImpl::IsRcKeyText(const CharArray_t& key) {
    if (key.IsEmpty() || key.GetLength() > MaxRcKeyBytes) return false;
    for (const char c : key.View())
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

bool HttpClientImpl::IsRcServerKey(const CharArray_t& key) {
    if (!IsRcKeyText(key)) return false;
    const std::string text = key.ToStdString();
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int number = std::stoi(port);
    return number >= 1 && number <= 65535 && text.find_first_of("/?#@ ") == std::string::npos;
}

void HttpClientConnection::SetConnection(const HttpServerConnection& connection) {
    HttpServerConnectionImpl* server = connection.operator->();
    if (!server)
        KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::Rc, "HttpClientConnection::SetConnection()",
                                           __FILE__, __LINE__);
    // The connection now reads for this client connection: never without waiting, and a close of
    // the server connection leaves it open.
    server->SetReadWithoutWaiting(false);
    // Its reads wait for answers under the client's time-outs, not the server's request time-out.
    server->SetReadWaitBound(0);
    server->SetRcMode(true);
    auto* held = new HttpServerConnection(connection);
    std::shared_ptr<void> associated(held, [](void* p) {
        auto* handle = static_cast<HttpServerConnection*>(p);
        Quietly([handle] { (*handle)->SetRcMode(false); });
        delete handle;
    });
    const KaPaxIo::Connection_t tls = server->GetSslConnection();
    Adopt(server->GetSocket(), server->GetSocketBuffer(), server->GetConnection(), tls,
          CharArray_t(server->GetOriginatorIDCopy()), server->GetClientAppName(), std::move(associated));
}

void HttpServerConnectionImpl::SetConnection(HttpClientConnection* clientConnection) {
    clientConnection->HandOver();
    std::shared_ptr<void> owned(clientConnection,
                                [](void* p) { HttpClientImpl::Destroy(static_cast<HttpClientConnection*>(p)); });
    // The client's buffer over the TLS session goes on as the server's: bytes a read took from
    // the session beyond the answer's head are the server's first input.
    const KaPaxIo::Connection_t tls = clientConnection->GetSslConnection();
    AdoptConnection(clientConnection->GetSocket(), clientConnection->GetSocketBuffer(), tls,
                    tls.IsNull() ? KaPaxIo::Connection_t() : clientConnection->GetConnection(),
                    clientConnection->GetOriginatorID(), std::move(owned));
}

HttpServerConnection* HttpClientImpl::CreateReverseChannel(const KaPaxNet::URI_t& uri, const CharArray_t& connKey,
                                                           const HttpServer& server) {
    return CreateReverseChannel(&uri, 1, server, RcOptions(connKey, CharArray_t(), KaPaxStr::String_t()));
}

HttpServerConnection* HttpClientImpl::CreateReverseChannel(const KaPaxNet::URI_t* uris, int count,
                                                           const HttpServer& server, const RcOptions& options) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientImpl::CreateReverseChannel()");
    HttpServer node = server;
    const CharArray_t bindAddress = node->GetConfigObject()->GetBindAddress();
    // The channel's server key names the first proxy of the list, whichever one takes it.
    CharArray_t serverKey;
    if (count >= 1 && uris) serverKey = CharArray_t(uris[0].GetHost().Std() + ":" + uris[0].GetPort().Std());
    HttpOutputRequest::Options requestOptions;
    requestOptions.SetTargetID(options.GetCoreId());
    // A channel carries nothing else: no request shares its connection.
    requestOptions.PipelineRequest(false);
    HttpOutputRequest request;
    for (int i = 0; i < count && uris; ++i) {
        const KaPaxNet::URI_t& uri = uris[i];
        if (uri.ToString().IsEmpty()) continue;
        try {
            request = CreateRequest(HttpMethod("RCCOMM"), uri, requestOptions);
            break;
        } catch (const ProxyUnavailableException&) {
            if (i + 1 >= count) throw;
        } catch (const KaPaxNet::UnknownHostException_t&) {
            if (i + 1 >= count) throw;
        } catch (const KaPaxNet::ConnectException_t&) {
            throw;
        } catch (const TargetIDFailureException&) {
            const std::string text =
                "The HTTP server failed authentication. The server's target ID is not specified "
                "in the target ID list: '" +
                options.GetCoreId().Std() + "'.";
            NUV_THROW(TargetIDFailureException, Rc, KaPaxMsg::Message_t(text.c_str(), KaPaxMsg::Severity_t::Error));
        }
    }
    if (request.IsNull())
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Rc,
                  KaPaxMsg::Message_t("CreateReverseChannel() uri is null", KaPaxMsg::Severity_t::Error));

    HttpServerConnection* channel = nullptr;
    HttpClientConnection* handedOver = nullptr;
    auto cleanUp = [&]() noexcept {
        if (!request.IsNull()) {
            Quietly([&] { request->Done(); });
            Quietly([&] { request.Close(); });
            Quietly([&] { request->Shutdown(); });
        }
        if (channel) {
            Quietly([&] { channel->Close(); });
            delete channel;
            channel = nullptr;
        } else if (handedOver) {
            // Taken from its request but not yet by a server connection.
            Quietly([&] { handedOver->Shutdown(); });
            Destroy(handedOver);
        }
    };
    try {
        request.SetHeader(HttpHeaderKey("NUVConnKey"), options.GetConnKey().c_str());
        const std::string host = bindAddress.IsEmpty() ? KaPaxNet::InetAddress_t::GetLocalHost().GetHostName().Std()
                                                       : bindAddress.ToStdString();
        request.SetHeader(HttpHeaderKey("NUVServerKey"), (host + ":" + std::to_string(node.GetPort())).c_str());
        request.SetBodyLength(0);
        HttpInputResponse answer = request.ReceiveResponse();
        if (answer.GetStatus() != HttpStatusTable::OK)
            ThrowProtocol(std::string("Reverse Channel Handshake failed with a return HTTP status: ") +
                          answer.GetStatusMessage());
        const char* peerName = answer.GetHeader(HttpHeaderKey("Server"));
        const CharArray_t serverName(peerName ? peerName : "");
        // The request and its answer let go of the connection: it is the channel's from here on.
        handedOver = request->GetClientConnection();
        answer->DetachRequest();
        request->ReleaseConnection();
        request = HttpOutputRequest();
        if (!handedOver)
            NUV_THROW(KaPaxIo::IOException_t, Rc, Messages::Error(Messages::AlreadyClosed) << "HttpClientConnection");
        const HttpServerConnection made =
            HttpServerConnectionImpl::New(node, handedOver->GetSocket(), node->GetCredentials());
        channel = new HttpServerConnection(made);
        (*channel)->SetConnection(handedOver);
        handedOver = nullptr;
        (*channel)->SetClientAppName(serverName);
        (*channel)->SetServerKey(serverKey);
        (*channel)->SendRcResponse(HttpStatus(HttpStatusTable::OK));
        HttpServerConnection* result = channel;
        channel = nullptr;
        return result;
    } catch (const KaPaxMsg::Exception_t& e) {
        cleanUp();
        ThrowProtocol("Reverse Channel Handshake failed witha return HTTP status: " +
                      e.GetMessageList().Format().Std());
    } catch (...) {
        cleanUp();
        throw;
    }
}

void HttpClientImpl::AddReverseChannel(const HttpServerConnection& connection, const RcOptions& options) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientImpl::AddReverseChannel()");
    HttpServerConnectionImpl* server = connection.operator->();
    if (!server)
        KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::Rc, "HttpClientImpl::AddReverseChannel()",
                                           __FILE__, __LINE__);
    const CharArray_t connKey = options.GetConnKey();
    const CharArray_t serverKey = options.GetServerKey();
    // A refusal ends the connection after its answer: nothing that follows can be trusted.
    // A refused or failed channel leaves the connection closed, so that whoever served it (a
    // dispatcher's handler) ends it; only a channel that turned is taken over.
    auto refuse = [&](HttpStatusTable::E status, const KaPaxMsg::Message_t& why) {
        server->SetCloseAfterResponse(true);
        Quietly([&] { server->SendProxyResponse(HttpStatus(status)); });
        // Out of reverse-channel mode first, in which a close leaves the socket open: a refused
        // peer's connection left the socket sets for the handshake, and nothing else would close it.
        server->SetRcMode(false);
        Quietly([&] { server->Close(); });
        ThrowProtocol("Reverse Channel Handshake failed with an exception : " + why.Format().Std());
    };
    if (!IsRcKeyText(connKey))
        refuse(HttpStatusTable::BadRequest, Messages::Error(Messages::RcKeyInvalid) << "NUVConnKey" << MaxRcKeyBytes);
    if (!IsRcServerKey(serverKey))
        refuse(HttpStatusTable::BadRequest, Messages::Error(Messages::RcKeyInvalid) << "NUVServerKey" << MaxRcKeyBytes);
    // A key bound to an ID is served only to the node whose certificate carries it.
    const KaPaxStr::String_t bound = options.GetCoreId();
    const std::string peer = server->GetOriginatorIDCopy();
    if (!bound.IsEmpty() && !TargetIdMatches(bound, peer.c_str()))
        refuse(HttpStatusTable::Forbidden, Messages::Error(Messages::RcServerKeyBound)
                                               << serverKey.ToStdString() << bound.Std() << peer);

    const KaPaxNet::URI_t uri(("https://" + serverKey.ToStdString()).c_str());
    // A peer's share of the pool: its certificate's ID, or without one its address.
    const std::string counted =
        HttpReverseConnectionPool::PeerName(!server->GetSslConnection().IsNull(), peer.c_str(), server->GetSocket());
    const int perPeer = config_.rcChannelsPerPeer;
    const auto full = [&] {
        return KaPaxMsg::Message_t(Messages::Warn(Messages::RcPeerChannelsFull)
                                   << serverKey.ToStdString() << counted << perPeer);
    };
    // The place is held from here on, so that the 200 below is never taken back: channels of the
    // peer handshaking at once count against its share as pooled ones do.
    if (!reversePool_.ReserveChannel(counted, HttpReverseConnectionPool::GetRevMapKey(uri, connKey), perPeer)) {
        LogPeerFull(full());
        refuse(HttpStatusTable::Forbidden, full());
    }
    HeldPlace place(reversePool_, counted);
    const int port = uri.GetPort().ToInt();
    HttpClientConnection* channel = new (std::nothrow) HttpClientConnection(*this, uri, port);
    if (!channel)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Rc, "HttpClientImpl::CreateRequest", __FILE__,
                                         __LINE__);
    auto drop = [&]() noexcept {
        Quietly([&] { RemoveConnectionFromList(channel); });
        Destroy(channel);
        Quietly([&] { server->Close(); });
    };
    bool filed = false;
    try {
        channel->SetConnKey(connKey);
        channel->SetConnection(connection);
        server->SendProxyResponse(HttpStatus(HttpStatusTable::OK));
        HttpInputResponse turned = channel->ReceiveRcResponse(uri);
        const HttpStatus status = turned.GetStatus();
        const std::string statusMessage = turned.GetStatusMessage();
        turned.Close();
        if (status != HttpStatusTable::OK)
            ThrowProtocol("Reverse Channel Handshake failed with a return HTTP status: " + statusMessage);
        // Bytes after the turn-around that no request asked for: the node does not speak HTTP.
        if (!channel->IsOpen())
            NUV_THROW(ProtocolException, Rc,
                      Messages::Error(Messages::RcTurnAroundDiffers) << RcTurnAround::Length + 1);
        server->ResetStreams();
        // Found only once it has turned: a data channel taken during the handshake would be
        // relayed with the node's turn-around in it, or freed here under its new owner.
        filed = channel->AddToReversePool(place.Peer());
        if (filed) place.Filed();
    } catch (const KaPaxMsg::Exception_t& e) {
        drop();
        ThrowProtocol("Reverse Channel Handshake failed with an exception : " + e.GetMessageList().Format().Std());
    } catch (...) {
        drop();
        ThrowProtocol("Reverse Channel Handshake failed with an exception");
    }
    if (!filed) {
        // The engine let go of the channel during the handshake (it is closing).
        drop();
        const KaPaxMsg::Message_t closed(Messages::Error(Messages::AlreadyClosed) << "HttpClient");
        ThrowProtocol("Reverse Channel Handshake failed with an exception : " + closed.Format().Std());
    }
}

}  // namespace KaNuvHttp
