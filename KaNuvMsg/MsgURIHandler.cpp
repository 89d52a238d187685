#include "KaNuvMsg/MsgURIHandler.h"
#include <optional>
#include <string>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/IncomingMsgImpl.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgHandlerReg.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvMsg {

using KaNuvCore::Quietly;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;

namespace {

void Refuse(KaNuvHttp::HttpInputRequest& request, HttpStatusTable::E status, int retryAfterSeconds = 0) {
    KaNuvHttp::HttpOutputResponse response = request.CreateResponse(HttpStatus(status));
    if (retryAfterSeconds > 0)
        response.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::RetryAfter),
                           std::to_string(retryAfterSeconds).c_str());
    response.SetBodyLength(0);
    response.Close();
    request.Close();
}

// A handler that failed leaves no success behind: a request it left unanswered gets 500 and its
// connection closes (its body may be half read).
void AnswerFailure(KaNuvHttp::HttpInputRequest& request) {
    Quietly([&] {
        if (!request->IsResponsePending()) return;
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(HttpStatus(HttpStatusTable::InternalServerError));
        response.SetBodyLength(0);
        response.SetConnectionClose();
        response.Close();
    });
}

}  // namespace

MsgURIHandler::MsgURIHandler(MessengerImpl* messenger) : messenger_(messenger) {
    NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler constructor");
}

MsgURIHandler::~MsgURIHandler() { NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler destructor"); }

void MsgURIHandler::Attach() { NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler::Attach()"); }

void MsgURIHandler::Detach() { NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler::Detach()"); }

void MsgURIHandler::NotFoundReply(KaNuvHttp::HttpInputRequest& request) { Refuse(request, HttpStatusTable::NotFound); }

void MsgURIHandler::UnauthorizedReply(KaNuvHttp::HttpInputRequest& request) {
    Refuse(request, HttpStatusTable::Forbidden);
}

void MsgURIHandler::NoHandlerYetReply(KaNuvHttp::HttpInputRequest& request) {
    Refuse(request, HttpStatusTable::ServiceUnavailable, NoHandlerYetRetryAfterSeconds);
}

bool MsgURIHandler::FoundAfterFirstHandler(KaNuvHttp::HttpInputRequest& request, KaPaxNet::URI_t& target,
                                           RegSet& entry) {
    const std::string& path = request->GetNormalizedPath();
    switch (messenger_->AwaitFirstHandler(path, request->GetConfigObject())) {
        case MessengerImpl::FirstHandler::Registered:
            // The handler just registered may not serve this path: then it is a 404 as any other.
            if (messenger_->FindMsgHandler(path, target, entry)) return true;
            break;
        case MessengerImpl::FirstHandler::NotAwaited: break;
        case MessengerImpl::FirstHandler::NotYet:
            // A client that tries again later finds the handler (a store-and-forward client keeps
            // the request for another attempt), where a 404 would be final.
            NUV_TRACE(GetMsgTracer, 1, "MsgURIHandler: no handler registered yet, answering 503");
            NoHandlerYetReply(request);
            return false;
    }
    NotFoundReply(request);
    return false;
}

void MsgURIHandler::Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler: Processing incoming request to URI: " << uri.ToString().c_str());
    // Looked up by the path the dispatcher routes by (dot segments resolved, escapes decoded), so
    // that "/app/rpc/../admin/x" never reaches the handler of "/app/rpc/".
    KaPaxNet::URI_t target = uri;
    RegSet entry;
    if (!messenger_->FindMsgHandler(request->GetNormalizedPath(), target, entry) &&
        !FoundAfterFirstHandler(request, target, entry))
        return;
    bool allowed;
    {
        // The handler is asked only while a delivery is entered: it may be gone since the look-up.
        MsgDelivery check(entry, false);
        if (!check.Entered()) {
            NotFoundReply(request);
            return;
        }
        allowed = MayReach(request, entry);
    }
    if (!allowed) {
        UnauthorizedReply(request);
        return;
    }
    Deliver(request, target, entry);
}

bool MsgURIHandler::MayReach(KaNuvHttp::HttpInputRequest& request, const RegSet& entry) {
    const bool authenticated = request.Authenticated();
    if (authenticated) return true;
    if (entry.handler->IsAuthRequired()) return false;
    if (entry.mode == MsgHandler::ALL) return false;
    if (entry.mode == MsgHandler::REMOTE && !request->IsLocalRequest()) return false;
    return true;
}

void MsgURIHandler::ReceiveBody(KaNuvHttp::HttpInputRequest& request, bool streamed) {
    NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler: receiving body");
    KaNuvHttp::HttpServerConnectionImpl* connection = request->GetConnection().operator->();
    const int previous = connection->SetSoTimeout(readTimeoutMs_);
    try {
        if (streamed)
            request->GatherBody();
        else
            request->ReceiveMemoryBody(MaxMemoryBodyBytes);
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        // What was read stays with the request, so the requeued request resumes; it gets no answer.
        NUV_TRACE(GetMsgTracer, 1, "MsgURIHandler: ReceiveBody interrupted. Requeuing request.");
        Quietly([&] { connection->SetSoTimeout(previous); });
        throw;
    } catch (...) {
        Quietly([&] { connection->SetSoTimeout(previous); });
        throw;
    }
    connection->SetSoTimeout(previous);
}

void MsgURIHandler::Deliver(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri, const RegSet& entry) {
    // While a delivery runs, removing the handler ends every wait for this client.
    const KaNuvHttp::HttpServerConnection client = request->GetConnection();
    {
        // The body comes in before the handler's turn is taken: a client that stops sending holds
        // no turn of a handler that runs one message at a time, whose other messages are served
        // meanwhile. Entered all the same: the handler is asked for its flag, and its removal ends
        // the wait.
        MsgDelivery receive(entry, false, &client);
        if (!receive.Entered()) {
            NotFoundReply(request);
            return;
        }
        // A streamed body too, for a handler that runs one message at a time: it reads the body
        // from memory as it would from the connection.
        if (entry.handler->IsMemoryBased())
            ReceiveBody(request, false);
        else if (entry.mutex && request->HasBodyToRead())
            ReceiveBody(request, true);
    }
    // The answer of a handler that runs one message at a time is written after its turn: a client
    // that does not read it holds no turn of the others, whose messages are served meanwhile.
    std::optional<KaNuvHttp::HeldResponse> answer;
    if (entry.mutex) answer.emplace(request);
    bool removed = false;
    {
        if (entry.mutex) NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler: Locking mutex for this MsgHandler");
        // Held to the Detach: a handler that is not thread-safe processes one message at a time.
        MsgDelivery delivery(entry, true, &client);
        if (!delivery.Entered()) {
            removed = true;
        } else {
            MsgHandler* handler = entry.handler;
            IncomingMsg msg = IncomingMsgImpl::New(request, uri);
            try {
                handler->Attach();
                NUV_TRACE(GetMsgTracer, 9, "MsgURIHandler: Calling 'Process'");
                handler->Process(msg);
            } catch (...) {
                Quietly([&] { handler->Detach(); });
                // Answered with a close before the failure goes on: also a read time-out of the
                // handler's own body read then ends the connection instead of running the handler
                // again.
                AnswerFailure(request);
                throw;
            }
            handler->Detach();
            if (answer) answer->Completed();
        }
    }
    if (removed) NotFoundReply(request);
}

}  // namespace KaNuvMsg
