// Replies to incoming messages: the HTTP response made at the first use, its status, the
// message ID and properties as header fields, and the check of the reply's target ID.
#include "KaNuvMsg/OutgoingReply.h"
#include <cstring>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvMsg/IncomingMsgImpl.h"
#include "KaNuvMsg/MsgHandleSite.h"
#include "KaNuvMsg/MsgStatusHttp.h"
#include "KaNuvMsg/OutgoingReplyImpl.h"

namespace KaNuvMsg {

using KaNuvCore::Messages;

namespace {

constexpr const char* MessageIdProperty = "NUVMessageID";

// Three digits from 200 to 599: what a status line can carry as the final answer of an exchange.
bool IsFinalCode(const char* code) {
    if (!code || std::strlen(code) != 3) return false;
    for (int i = 0; i < 3; ++i)
        if (code[i] < '0' || code[i] > '9') return false;
    return code[0] >= '2' && code[0] <= '5';
}

}  // namespace

OutgoingReplyImpl::OutgoingReplyImpl(const IncomingMsg& message, const KaNuvHttp::HttpInputRequest& request,
                                     const OutputMsg::Options& options)
    : message_(message), request_(request), status_(KaNuvHttp::HttpStatusTable::OK), options_(options) {}

OutgoingReplyImpl::~OutgoingReplyImpl() {
    // A reply never written still goes out, with its status and an empty body.
    KaNuvCore::Quietly([&] { Close(); });
}

void OutgoingReplyImpl::DestroyThis() {
    NUV_TRACE(GetMsgTracer, 1, "OutgoingReplyImpl::DestroyThis()");
    delete this;
}

void OutgoingReplyImpl::ThrowTargetMismatch() {
    NUV_THROW(KaPaxIo::IOException_t, Msg,
              Messages::Error(Messages::MsgTargetIdMismatch)
                  << OutputMsg::OptionsImpl::GetImpl(options_)->GetTargetID().c_str());
}

void OutgoingReplyImpl::CheckResponseStatus() {
    if (refused_) ThrowTargetMismatch();
    if (!response_.IsNull()) return;
    const OutputMsg::OptionsImpl* o = OutputMsg::OptionsImpl::GetImpl(options_);
    // Checked before the response exists: nothing of a reply meant for another peer may reach this one.
    if (o->TargetIDSet()) {
        const char* originator = request_.GetOriginatorID();
        if (!request_.Authenticated() || o->GetTargetID() != (originator ? originator : "")) {
            refused_ = true;
            IncomingMsgImpl::AnswerEmpty(request_, KaNuvHttp::HttpStatusTable::Forbidden);
            ThrowTargetMismatch();
        }
    }
    response_ = request_.CreateResponse(status_);
    const KaPaxStr::String_t id = message_->GetMessageID();
    if (!id.IsEmpty()) SetProperty(MessageIdProperty, id);
    if (o->MemoryBased()) response_->SetMemoryBased();
    if (!o->KeepAlive()) response_.SetConnectionClose();
}

void OutgoingReplyImpl::Write(const char* data, int length) {
    CheckResponseStatus();
    response_.Write(data, length);
}

void OutgoingReplyImpl::Flush() {
    CheckResponseStatus();
    response_.Flush();
}

void OutgoingReplyImpl::Close() {
    CheckResponseStatus();
    response_.Close();
}

KaPaxNet::URI_t OutgoingReplyImpl::GetURI() { return message_->GetURI(); }

KaPaxStr::String_t OutgoingReplyImpl::GetMessageID() { return message_->GetMessageID(); }

KaPaxStr::String_t OutgoingReplyImpl::GetProperty(const char* name) {
    CheckResponseStatus();
    const char* value = response_.GetHeader(KaNuvHttp::HttpHeaderKey(name ? name : ""));
    return KaPaxStr::String_t(value ? value : "");
}

void OutgoingReplyImpl::SetProperty(const char* name, const KaPaxStr::String_t& value) {
    CheckProperty("OutgoingReply::SetProperty()", name, value);
    CheckResponseStatus();
    response_.SetHeader(KaNuvHttp::HttpHeaderKey(name), value.c_str());
}

void OutgoingReplyImpl::SetStatus(const MsgStatus& status) {
    if (!response_.IsNull() || refused_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Msg, Messages::Error(Messages::MsgStatusAfterHead));
    const KaNuvHttp::HttpStatus http = ToHttpStatus(status);
    // The code goes into the status line as it is: only a final code may stand there.
    if (!IsFinalCode(http.GetCode()))
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Msg,
                  Messages::Error(Messages::MsgStatusNotFinal) << status.GetCode());
    status_ = http;
}

OutgoingReply::OutgoingReply(OutgoingReplyImpl* impl) : OutputMsg(impl) {}

OutgoingReply::~OutgoingReply() = default;

OutgoingReplyImpl* OutgoingReply::operator->() const { return static_cast<OutgoingReplyImpl*>(GetImpl()); }

void OutgoingReply::SetStatus(const MsgStatus& status) const {
    NUV_MSG_IMPL(OutgoingReplyImpl, GetImpl(), "OutgoingReply")->SetStatus(status);
}

}  // namespace KaNuvMsg
