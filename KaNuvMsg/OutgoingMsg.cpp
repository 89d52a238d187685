// Outgoing messages: the HTTP request made at the first use, the message ID and properties as
// header fields, and the synchronous and asynchronous ways to the reply.
#include "KaNuvMsg/OutgoingMsg.h"
#include <new>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvMsg/IncomingReplyImpl.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgClientHandler.h"
#include "KaNuvMsg/MsgHandleSite.h"
#include "KaNuvMsg/OutgoingMsgImpl.h"
#include "KaSecCore/Uuid.h"

namespace KaNuvMsg {

namespace {
// The header name under which the message ID travels; OutgoingReply.cpp writes a reply's ID under
// the same name.
constexpr const char* MessageIdProperty = "NUVMessageID";
}  // namespace

// Allocated without throwing, so that a failed allocation is reported through ThrowNoMemory with
// this site; the returned handle wraps the new object.
OutgoingMsg OutgoingMsgImpl::New(const Messenger& messenger, const KaPaxNet::URI_t& target,
                                 const OutputMsg::Options& options) {
    OutgoingMsgImpl* impl = new (std::nothrow) OutgoingMsgImpl(messenger, target, options);
    if (!impl)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Msg, "OutgoingMsgImpl::New", __FILE__, __LINE__);
    return OutgoingMsg(impl);
}

// The ID is a fresh UUID for each message, fixed before any request exists, so GetMessageID works
// on a message not yet used. When the options carry an address and a host name, the pair goes into
// the shared IP cache here, before the request to the target is made.
OutgoingMsgImpl::OutgoingMsgImpl(const Messenger& messenger, const KaPaxNet::URI_t& target,
                                 const OutputMsg::Options& options)
    : messenger_(messenger),
      messageId_(KaSecCore::Uuid::GenerateUuid().ToString()),
      target_(target),
      options_(options) {
    const OutputMsg::OptionsImpl* o = OutputMsg::OptionsImpl::GetImpl(options_);
    if (o->NameResolutionInfoSet()) {
        KaPaxArray::CharArray_t ip, host;
        o->GetNameResolutionInfo(ip, host);
        KaNuvHttp::IPCache::AddToIPCache(ip, host);
    }
    NUV_TRACE(GetMsgTracer, 1, "OutgoingMsgImpl: message " << messageId_ << " to " << target_);
}

// A message never written, flushed, closed or given a property has no request and sends nothing.
// Close ends the body before the answer is read, and Quietly keeps a failure of either step from
// leaving the destructor.
OutgoingMsgImpl::~OutgoingMsgImpl() {
    // An unanswered exchange is finished here, so that its connection can serve again.
    if (!replyTaken_ && !request_.IsNull()) {
        KaNuvCore::Quietly([&] {
            request_.Close();
            MsgClientHandler::DiscardResponse(request_.ReceiveResponse());
        });
    }
}

// Frees the implementation itself; nothing may touch the object after this returns.
void OutgoingMsgImpl::DestroyThis() {
    NUV_TRACE(GetMsgTracer, 1, "OutgoingMsgImpl::DestroyThis()");
    delete this;
}

// Only the first call makes the request; every later call returns at once.
void OutgoingMsgImpl::CheckRequestStatus() {
    if (!request_.IsNull()) return;
    const OutputMsg::OptionsImpl* o = OutputMsg::OptionsImpl::GetImpl(options_);
    const KaNuvHttp::HttpOutputRequest::Options requestOptions(o->KeepAlive(), o->MemoryBased(), o->GetTargetID());
    // Messages always go out as "GET" requests that carry a body.
    request_ = messenger_->GetHttpClient().CreateRequest(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethodTable::GET),
                                                         target_, requestOptions);
    // request_ is set by now, so the CheckRequestStatus inside SetProperty returns at once; called
    // before the assignment above, it would recurse.
    SetProperty(MessageIdProperty, messageId_);
    if (!o->KeepAlive()) request_.SetConnectionClose();
}

void OutgoingMsgImpl::Write(const char* data, int length) {
    CheckRequestStatus();
    request_.Write(data, length);
}

void OutgoingMsgImpl::Flush() {
    CheckRequestStatus();
    request_.Flush();
}

void OutgoingMsgImpl::Close() {
    CheckRequestStatus();
    request_.Close();
}

// A null name is looked up as the empty one, and an absent header reads as the empty string, so a
// missing property and an empty one look alike.
KaPaxStr::String_t OutgoingMsgImpl::GetProperty(const char* name) {
    CheckRequestStatus();
    const char* value = request_.GetHeader(KaNuvHttp::HttpHeaderKey(name ? name : ""));
    return KaPaxStr::String_t(value ? value : "");
}

void OutgoingMsgImpl::SetProperty(const char* name, const KaPaxStr::String_t& value) {
    CheckProperty("OutgoingMsg::SetProperty()", name, value);
    CheckRequestStatus();
    request_.SetHeader(KaNuvHttp::HttpHeaderKey(name), value.c_str());
}

IncomingReply OutgoingMsgImpl::ReceiveReply() {
    // Set before anything can fail, so the destructor never tries to read this exchange's answer a
    // second time, even when the close or the read below throws.
    replyTaken_ = true;
    // A message not used yet goes out now, with an empty body.
    CheckRequestStatus();
    request_.Close();
    KaNuvHttp::HttpInputResponse response = request_.ReceiveResponse();
    return IncomingReplyImpl::New(OutgoingMsg(this), response);
}

void OutgoingMsgImpl::ReceiveAsyncReply() {
    // From here on the destructor leaves this exchange to the dispatcher and the handler below.
    replyTaken_ = true;
    CheckRequestStatus();
    MessengerImpl* messenger = messenger_.operator->();
    // The handler's destruction waits until the client thread is done with the exchange.
    MsgClientHandler handler(OutgoingMsg(this), messenger->GetReplyHandler());
    messenger->GetDispatcher().SendClientRequest(request_, &handler);
}

OutgoingMsg::OutgoingMsg(OutgoingMsgImpl* impl) : OutputMsg(impl) {}

OutgoingMsg::~OutgoingMsg() = default;

// The cast relies on the handle having been built from an OutgoingMsgImpl, as the constructor
// above does.
OutgoingMsgImpl* OutgoingMsg::operator->() const { return static_cast<OutgoingMsgImpl*>(GetImpl()); }

IncomingReply OutgoingMsg::ReceiveReply() const {
    return NUV_MSG_IMPL(OutgoingMsgImpl, GetImpl(), "OutgoingMsg")->ReceiveReply();
}

void OutgoingMsg::ReceiveAsyncReply() const {
    NUV_MSG_IMPL(OutgoingMsgImpl, GetImpl(), "OutgoingMsg")->ReceiveAsyncReply();
}

}  // namespace KaNuvMsg
