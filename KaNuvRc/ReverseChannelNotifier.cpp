#include "KaNuvRc/ReverseChannelNotifier.h"
#include <new>
#include <string>
#include "KaNuvCore/Object.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfClientRegistry.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaNuvSnf/TargetStatusInfo.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxMatch/Pattern_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvRc {

namespace {

using KaNuvCore::Quietly;
using KaNuvHttp::HttpClientConnection;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaPaxArray::CharArray_t;

// A bodiless answer to a waiting CONNECT; a write that fails is the client's loss alone.
void Answer(HttpServerConnection& waiting, HttpStatusTable::E status) {
    Quietly([&] { waiting->SendProxyResponse(HttpStatus(status)); });
}

// The owning handle of a connection taken from the table, now the caller's; null when it has none.
HttpServerConnection* TakeOwning(HttpServerConnection& waiting) {
    HttpServerConnection* owning = waiting->GetServerConnection();
    waiting->SetServerConnection(nullptr);
    return owning;
}

// Ends a waiting CONNECT connection for good, with its owning handle: nobody else serves it once
// it left the dispatcher's socket sets, and in RC mode a close would leave its socket open.
void CloseWaiting(HttpServerConnection& waiting) {
    if (waiting.IsNull()) return;
    Quietly([&] {
        const KaPaxNet::Socket_t socket = waiting->GetSocket();
        waiting->SetRcMode(false);
        waiting->Cleanup();
        // The layers over it may keep the socket until their peer gives up.
        if (!socket.IsNull()) KaPaxNet::Socket_t(socket).Close();
    });
    delete TakeOwning(waiting);
}

// 503, said to close, and the end of the connection.
void Refuse(HttpServerConnection& waiting) {
    if (waiting.IsNull()) return;
    waiting->SetCloseAfterResponse(true);
    Answer(waiting, HttpStatusTable::ServiceUnavailable);
    CloseWaiting(waiting);
}

// A data channel that will not be paired: nobody else would ever free it.
void FreeChannel(HttpClientConnection*& channel) {
    if (!channel) return;
    Quietly([&] { channel->Shutdown(); });
    KaNuvHttp::HttpClientImpl::Destroy(channel);
    channel = nullptr;
}

// The store-and-forward client of "nuv.rcp" that this process already runs, or an empty handle.
KaNuvSnf::SnfClient LiveRcpClient() {
    const KaPaxConfig::Configuration_t cfg =
        KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.rcp"), KaPaxRuntime::App_t::GetKAResourceGroup()).Open();
    KaNuvSnf::SnfClientImpl* live = KaNuvSnf::SnfClientRegistry::FindLive(cfg);
    if (!live) return KaNuvSnf::SnfClient();
    KaNuvSnf::SnfClient client(live);
    // The handle holds the reference the lookup added for us.
    live->Release();
    return client;
}

}  // namespace

ReverseChannelNotifier::ReverseChannelNotifier() = default;

ReverseChannelNotifier::~ReverseChannelNotifier() {
    server_ = KaNuvHttp::HttpServer();
    client_ = KaNuvHttp::HttpClient();
    dispatcher_ = KaNuvHttp::Dispatcher();
}

void ReverseChannelNotifier::Set(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                                 const KaNuvHttp::HttpClient& client) {
    dispatcher_ = dispatcher;
    server_ = server;
    client_ = client;
}

HttpClientConnection* ReverseChannelNotifier::TakeDataChannel(const KaPaxNet::URI_t& base, const CharArray_t& key,
                                                              bool wait) {
    const KaNuvHttp::RcOptions options(key, CharArray_t(), KaPaxStr::String_t());
    // Woken as the channel enters the pool, not by asking again and again.
    return wait ? client_->WaitForConnectionObject(base, options, DataChannelWaitMs)
                : client_->GetConnectionObject(base, options);
}

void ReverseChannelNotifier::RequestProcessingFinished(unsigned int, KaNuvHttp::HttpInputResponse& response,
                                                       const KaPaxNet::URI_t& target) {
    KaPaxNet::URI_t base;
    CharArray_t key;
    SplitTargetUri(target, base, key);
    KaPaxNet::URI_t current = target;
    if (response.IsNull()) {
        NUV_TRACE(GetRcTracer, 4, "ReverseChannelNotifier: no reply for " << target.ToString().c_str());
        HttpServerConnection waiting = server_->GetConnectionObject(key);
        Refuse(waiting);
        return;
    }
    HttpServerConnection waiting = server_->GetConnectionObject(key);
    // Copied: the texts of a closed response are not ours to keep.
    const char* header = response.GetHeader(KaNuvHttp::HttpHeaderKey("NUVRcConnKey"));
    const bool named = header != nullptr;
    const std::string namedKey = named ? header : "";
    const bool ok = response.GetStatus() == HttpStatusTable::OK;
    const std::string status = response.GetStatus().GetCode();
    // The node's identity as its certificate proved it on the channel the reply came over.
    const char* peer = response.Authenticated() ? response.GetOriginatorID() : nullptr;
    const std::string nodeId = peer ? peer : "";
    Quietly([&] { response.Close(); });
    // The administration channel the reply came over is back in the pool: the program may send
    // the node's next request while this one waits for its data channel.
    if (replyRead_) Quietly([&] { replyRead_(target); });
    // The node names the channel it opened for this request: one for another request's key is
    // never taken (it is that request's tunnel).
    const bool namedRight = named && key.ToStdString() == namedKey;
    HttpClientConnection* channel = key.IsEmpty() ? nullptr : TakeDataChannel(base, key, ok && namedRight);
    if (!ok || !namedRight) {
        NUV_TRACE(GetRcTracer, 4,
                  "ReverseChannelNotifier: the node refused " << target.ToString().c_str() << " (status "
                                                              << status.c_str() << ")");
        FreeChannel(channel);
        Refuse(waiting);
        return;
    }
    if (channel && !nodeId.empty() && (!channel->Authenticated() || nodeId != channel->GetOriginatorID())) {
        NUV_TRACE(GetRcTracer, 4,
                  "ReverseChannelNotifier: the data channel of " << target.ToString().c_str() << " is not from "
                                                                 << nodeId.c_str());
        FreeChannel(channel);
    }
    for (;;) {
        if (!channel || !channel->IsOpen()) {
            NUV_TRACE(GetRcTracer, 4,
                      "ReverseChannelNotifier: no open data channel for " << current.ToString().c_str());
            FreeChannel(channel);
            Refuse(waiting);
            return;
        }
        if (waiting.IsNull() || !waiting->GetServerConnection()) {
            // The CONNECT is gone: nobody to answer.
            NUV_TRACE(GetRcTracer, 4, "ReverseChannelNotifier: no waiting CONNECT for " << current.ToString().c_str());
            CloseWaiting(waiting);
            FreeChannel(channel);
            return;
        }
        switch (Pair(waiting, channel)) {
            case PairResult::Paired:
                // The pair owns the data channel now and may free it at any time.
                Answer(waiting, HttpStatusTable::OK);
                Quietly([&] { waiting->ResetStreams(); });
                return;
            case PairResult::Gone:
                // The dispatcher freed the data channel with its half-made pair.
                Refuse(waiting);
                return;
            case PairResult::Refused:
                FreeChannel(channel);
                Refuse(waiting);
                return;
            case PairResult::Failed:
                // The data channel is still free: another CONNECT for the same node may take it.
                Refuse(waiting);
                if (!FindWaitingForNode(base, key, current, waiting)) {
                    FreeChannel(channel);
                    return;
                }
                break;
        }
    }
}

ReverseChannelNotifier::PairResult ReverseChannelNotifier::Pair(HttpServerConnection& waiting,
                                                                HttpClientConnection* channel) {
    try {
        if (pairFault_) pairFault_();
    } catch (...) {
        NUV_TRACE(GetRcTracer, 4, "ReverseChannelNotifier: pairing failed");
        return PairResult::Failed;
    }
    const CharArray_t connectUri(waiting->GetConnectUri().ToString().c_str());
    // The pair takes the owning handle over, also when it cannot be made.
    HttpServerConnection* owning = TakeOwning(waiting);
    try {
        if (dispatcher_->AddPair(server_, owning, channel, connectUri)) return PairResult::Paired;
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRcTracer, 4, "ReverseChannelNotifier: AddPair failed: " << e.what());
        return PairResult::Gone;
    } catch (...) {
        NUV_TRACE(GetRcTracer, 4, "ReverseChannelNotifier: AddPair failed");
        return PairResult::Gone;
    }
    // The dispatcher relays nothing for this server: both are still ours.
    waiting->SetServerConnection(owning);
    return PairResult::Refused;
}

bool ReverseChannelNotifier::FindWaitingForNode(const KaPaxNet::URI_t& base, CharArray_t& key, KaPaxNet::URI_t& current,
                                                HttpServerConnection& waiting) {
    // Never a store of our own on the program's buffer: two writers would corrupt it, and the
    // program's client would still deliver what we cancel.
    const KaNuvSnf::SnfClient client = LiveRcpClient();
    if (client.operator->() == nullptr) {
        NUV_TRACE(GetRcTracer, 4, "ReverseChannelNotifier: no store-and-forward client runs on \"nuv.rcp\"");
        return false;
    }
    const KaNuvSnf::SnfTargetStore* targets = client->GetStore()->GetTargetStore();
    const KaNuvSnf::KeyList rids = client.GetAllRIDs();
    for (rids.Reset(); !rids.IsAtEnd(); rids.Next()) {
        const KaNuvSnf::RequestStatus status = client.GetTargetStatusInfo(rids.GetCurrentKey());
        if (status.GetStatus() == KaNuvSnf::SnfStatus::SNF_DELIVERED) continue;
        for (status.Reset(); !status.IsAtEnd(); status.Next()) {
            const CharArray_t target = status.GetCurrent()->target;
            KaPaxNet::URI_t stored;
            KaPaxStr::String_t targetId;
            const unsigned int uid = targets->GetUriID(KaPaxNet::URI_t(target.c_str()));
            if (uid == 0 || !targets->GetURI(uid, stored, targetId)) break;
            if (status.GetStatus(target) != KaNuvSnf::SnfStatus::SNF_PENDING) continue;
            // The request being completed.
            if (MatchesPattern(stored.ToString(), current.ToString())) break;
            KaPaxNet::URI_t storedBase;
            CharArray_t storedKey;
            SplitTargetUri(stored, storedBase, storedKey);
            if (!MatchesPattern(storedBase.ToString(), base.ToString())) break;
            HttpServerConnection other = server_->GetConnectionObject(storedKey);
            if (other.IsNull() || !other->GetServerConnection()) {
                CloseWaiting(other);
                continue;
            }
            int cancelled = 0;
            Quietly([&] { cancelled = client.CancelRequest(KaPaxStr::String_t(target.c_str())); });
            if (cancelled > 0) {
                key = storedKey;
                current = stored;
                waiting = other;
                return true;
            }
            // Its request goes on (a delivery of it is under way): its reply will find no CONNECT.
            Refuse(other);
        }
    }
    return false;
}

void ReverseChannelNotifier::QueueConnect(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                                          KaNuvHttp::HttpInputRequest& request, const CharArray_t& key) {
    HttpServerConnection connection = request.GetConnection();
    auto* owning = new (std::nothrow) HttpServerConnection(connection);
    if (!owning)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Rc, "ReverseChannelNotifier::QueueConnect()",
                                         __FILE__, __LINE__);
    // No automatic answer, and the end of the request leaves the connection open.
    request->SetRcMode(true);
    connection->SetRcMode(true);
    dispatcher->RemoveConnection(server, connection);
    connection->SetCurrentRequest(request);
    connection->SetConnectUri(request->GetURI());
    connection->SetConnKey(key);
    connection->SetServerConnection(owning);
    server->AddConnectionToList(connection);
}

void ReverseChannelNotifier::RequestProcessingFinished(unsigned int, KaNuvSnf::RequestStatus&) {}

void ReverseChannelNotifier::RequestTimedOut(unsigned int, KaNuvSnf::RequestStatus&, KaNuvSnf::SnfBufferedRequest&,
                                             const KaPaxNet::URI_t& target) {
    KaPaxNet::URI_t base;
    CharArray_t key;
    SplitTargetUri(target, base, key);
    NUV_TRACE(GetRcTracer, 4, "ReverseChannelNotifier: no reply in time for " << target.ToString().c_str());
    Quietly([&] {
        HttpServerConnection waiting = server_->GetConnectionObject(key);
        Refuse(waiting);
    });
}

void ReverseChannelNotifier::RequestTimedOut(unsigned int, KaNuvSnf::RequestStatus&, KaNuvSnf::SnfBufferedRequest&) {}

void ReverseChannelNotifier::SplitTargetUri(const KaPaxNet::URI_t& target, KaPaxNet::URI_t& base, CharArray_t& key) {
    const KaPaxStr::String_t& text = target.ToString();
    const int slash = text.ReverseFind('/');
    base = slash < 0 ? KaPaxNet::URI_t() : KaPaxNet::URI_t(text.Left(slash));
    const KaPaxStr::UTF8_t utf8(text.Mid(slash + 1));
    key = CharArray_t(utf8.c_str());
}

bool ReverseChannelNotifier::MatchesPattern(const KaPaxStr::String_t& pattern, const KaPaxStr::String_t& text) {
    try {
        return KaPaxMatch::Pattern_t(pattern, KaPaxMatch::Pattern_t::Options_t().CaseSensitive(true)).Matches(text);
    } catch (...) {
        return false;
    }
}

}  // namespace KaNuvRc
