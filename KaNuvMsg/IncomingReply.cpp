// Incoming replies: the response body as a stream, its header fields as properties, its status.
#include "KaNuvMsg/IncomingReply.h"
#include <new>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvMsg/IncomingReplyImpl.h"
#include "KaNuvMsg/MsgHandleSite.h"
#include "KaNuvMsg/MsgStatusHttp.h"
#include "KaNuvMsg/OutgoingMsgImpl.h"

namespace KaNuvMsg {

namespace {

// A header that is absent (null) becomes an empty string, as on the message side.
KaPaxStr::String_t HeaderText(const char* value) { return KaPaxStr::String_t(value ? value : ""); }

}  // namespace

IncomingReply IncomingReplyImpl::New(const OutgoingMsg& message, const KaNuvHttp::HttpInputResponse& response) {
    // With nothrow new, a failed allocation raises the library's own no-memory exception instead
    // of std::bad_alloc.
    IncomingReplyImpl* impl = new (std::nothrow) IncomingReplyImpl(message, response);
    if (!impl)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Msg, "IncomingReplyImpl::New", __FILE__, __LINE__);
    return IncomingReply(impl);
}

IncomingReplyImpl::IncomingReplyImpl(const OutgoingMsg& message, const KaNuvHttp::HttpInputResponse& response)
    : message_(message), response_(response) {}

IncomingReplyImpl::~IncomingReplyImpl() {
    // Closing the response on release is what gives the connection back; the close runs through
    // Quietly, as in the message's destructor.
    KaNuvCore::Quietly([&] { response_.Close(); });
}

void IncomingReplyImpl::DestroyThis() {
    NUV_TRACE(GetMsgTracer, 1, "IncomingReplyImpl::DestroyThis()");
    delete this;
}

int IncomingReplyImpl::Read(char* buffer, int length) { return response_.Read(buffer, length); }

int IncomingReplyImpl::Available() { return response_.Available(); }

void IncomingReplyImpl::Close() { response_.Close(); }

// The URI comes from the outgoing message this reply answers, since the response carries none of
// its own.
KaPaxNet::URI_t IncomingReplyImpl::GetURI() { return message_->GetURI(); }

// Read from the response's NUVMessageID header field; empty when that field is absent.
KaPaxStr::String_t IncomingReplyImpl::GetMessageID() { return GetProperty("NUVMessageID"); }

KaPaxStr::String_t IncomingReplyImpl::GetOriginatorID() { return HeaderText(response_.GetOriginatorID()); }

bool IncomingReplyImpl::Authenticated() { return response_.Authenticated(); }

KaPaxStr::String_t IncomingReplyImpl::GetProperty(const char* name) {
    return HeaderText(response_.GetHeader(KaNuvHttp::HttpHeaderKey(name ? name : "")));
}

KaPaxStr::String_t IncomingReplyImpl::GetMessageRoute() {
    return HeaderText(response_.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Via)));
}

// FromHttpStatus maps the response's HTTP status to a MsgStatus.
MsgStatus IncomingReplyImpl::GetStatus() { return FromHttpStatus(response_.GetStatus()); }

IncomingReply::IncomingReply(IncomingReplyImpl* impl) : InputMsg(impl) {}

IncomingReply::~IncomingReply() = default;

MsgStatus IncomingReply::GetStatus() const {
    // The implementation is checked through NUV_MSG_IMPL with the class name, as the other handle
    // forwarders do.
    return NUV_MSG_IMPL(IncomingReplyImpl, GetImpl(), "IncomingReply")->GetStatus();
}

}  // namespace KaNuvMsg
