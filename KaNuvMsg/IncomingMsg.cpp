// Incoming messages: the request body as a stream, its header fields as properties, the one
// reply, and the answer of a message released unanswered.
#include "KaNuvMsg/IncomingMsg.h"
#include <exception>
#include <new>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvMsg/IncomingMsgImpl.h"
#include "KaNuvMsg/MsgHandleSite.h"
#include "KaNuvMsg/OutgoingReplyImpl.h"

namespace KaNuvMsg {

using KaNuvCore::Messages;

namespace {

// A header that is absent (null) becomes an empty string, so no caller sees null.
KaPaxStr::String_t HeaderText(const char* value) { return KaPaxStr::String_t(value ? value : ""); }

}  // namespace

IncomingMsg IncomingMsgImpl::New(const KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    // With nothrow new, a failed allocation raises the library's own no-memory exception instead
    // of std::bad_alloc.
    IncomingMsgImpl* impl = new (std::nothrow) IncomingMsgImpl(request, uri);
    if (!impl)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Msg, "IncomingMsgImpl::New", __FILE__, __LINE__);
    return IncomingMsg(impl);
}

IncomingMsgImpl::IncomingMsgImpl(const KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri)
    : request_(request), uri_(uri), uncaught_(std::uncaught_exceptions()) {}

IncomingMsgImpl::~IncomingMsgImpl() {
    // Every message gets an answer, also when its handler wrote none; a failed handler's is never a success.
    const bool failing = std::uncaught_exceptions() > uncaught_;
    KaNuvCore::Quietly([&] {
        AnswerEmpty(request_,
                    failing ? KaNuvHttp::HttpStatusTable::InternalServerError : KaNuvHttp::HttpStatusTable::OK);
    });
}

void IncomingMsgImpl::DestroyThis() {
    NUV_TRACE(GetMsgTracer, 1, "IncomingMsgImpl::DestroyThis()");
    delete this;
}

void IncomingMsgImpl::AnswerEmpty(const KaNuvHttp::HttpInputRequest& request, KaNuvHttp::HttpStatusTable::E status) {
    // Nothing is sent when there is no request or its response is no longer pending, so an answer
    // is never given twice.
    if (request.IsNull() || !request->IsResponsePending()) return;
    KaNuvHttp::HttpInputRequest pending(request);
    KaNuvHttp::HttpOutputResponse response = pending.CreateResponse(KaNuvHttp::HttpStatus(status));
    response.SetBodyLength(0);
    // The empty answer has a body length of 0 and asks for the connection to close.
    response.SetConnectionClose();
    response.Close();
}

int IncomingMsgImpl::Read(char* buffer, int length) { return request_.Read(buffer, length); }

int IncomingMsgImpl::Available() { return request_.Available(); }

void IncomingMsgImpl::Close() { request_.Close(); }

// The ID is the NUVMessageID header field, empty when that field is absent.
KaPaxStr::String_t IncomingMsgImpl::GetMessageID() { return GetProperty("NUVMessageID"); }

KaPaxStr::String_t IncomingMsgImpl::GetOriginatorID() { return HeaderText(request_.GetOriginatorID()); }

bool IncomingMsgImpl::Authenticated() { return request_.Authenticated(); }

KaPaxStr::String_t IncomingMsgImpl::GetProperty(const char* name) {
    // A null name looks up the empty key.
    return HeaderText(request_.GetHeader(KaNuvHttp::HttpHeaderKey(name ? name : "")));
}

KaPaxStr::String_t IncomingMsgImpl::GetMessageRoute() {
    return HeaderText(request_.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Via)));
}

OutgoingReply IncomingMsgImpl::CreateReply(const OutputMsg::Options& options) {
    // If there is no request, or its response is no longer pending, a reply already exists, and a
    // second CreateReply throws IllegalStateError_t.
    if (request_.IsNull() || !request_->IsResponsePending())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Msg, Messages::Error(Messages::MsgOneReplyOnly));
    // The reply gets an IncomingMsg handle to this message along with the request, so it has the
    // message while it is in use.
    OutgoingReplyImpl* reply = new (std::nothrow) OutgoingReplyImpl(IncomingMsg(this), request_, options);
    if (!reply)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Msg, "IncomingMsgImpl::CreateReply", __FILE__,
                                         __LINE__);
    return OutgoingReply(reply);
}

IncomingMsg::IncomingMsg(IncomingMsgImpl* impl) : InputMsg(impl) {}

IncomingMsg::~IncomingMsg() = default;

IncomingMsgImpl* IncomingMsg::operator->() const { return static_cast<IncomingMsgImpl*>(GetImpl()); }

OutgoingReply IncomingMsg::CreateReply(const OutputMsg::Options& options) const {
    return NUV_MSG_IMPL(IncomingMsgImpl, GetImpl(), "IncomingMsg")->CreateReply(options);
}

KaNuvHttp::HttpInputRequest IncomingMsg::GetInputRequest() const {
    return NUV_MSG_IMPL(IncomingMsgImpl, GetImpl(), "IncomingMsg")->GetInputRequest();
}

}  // namespace KaNuvMsg
