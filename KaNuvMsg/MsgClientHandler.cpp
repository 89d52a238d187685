// Asynchronous replies: the client handler that hands one response to the reply handler on the
// dispatcher's client thread, and keeps its sender waiting until that thread is done.
#include "KaNuvMsg/MsgClientHandler.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvMsg/IncomingReplyImpl.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvMsg {

MsgReplyHandler::MsgReplyHandler() { NUV_TRACE(GetMsgTracer, 1, "MsgReplyHandler constructor"); }

MsgReplyHandler::~MsgReplyHandler() { NUV_TRACE(GetMsgTracer, 1, "MsgReplyHandler destructor"); }

MsgClientHandler::MsgClientHandler(const OutgoingMsg& message, MsgReplyHandler* replyHandler)
    : replyHandler_(replyHandler), message_(message) {
    NUV_TRACE(GetMsgTracer, 1, "MsgClientHandler constructor");
    if (replyHandler_) replyHandler_->Attach();
}

MsgClientHandler::~MsgClientHandler() {
    NUV_TRACE(GetMsgTracer, 1, "MsgClientHandler destructor");
    KaNuvCore::Quietly([&] {
        KaPaxThread::MutexLock_t lock(mutex_);
        while (pending_ > 0) {
            NUV_TRACE(GetMsgTracer, 1, "MsgClientHandler: Waiting for the last requests to finish.");
            condition_.Wait(mutex_);
        }
        if (replyHandler_) replyHandler_->Detach();
    });
}

void MsgClientHandler::Attach() {
    NUV_TRACE(GetMsgTracer, 1, "MsgClientHandler::Attach()");
    KaPaxThread::MutexLock_t lock(mutex_);
    ++pending_;
}

void MsgClientHandler::Detach() {
    NUV_TRACE(GetMsgTracer, 1, "MsgClientHandler::Detach()");
    KaPaxThread::MutexLock_t lock(mutex_);
    // Signalled under the lock: the waiting sender destroys this object as soon as it sees 0.
    if (--pending_ == 0) condition_.Signal();
}

void MsgClientHandler::Process(const KaNuvHttp::HttpInputResponse& response) const {
    NUV_TRACE(GetMsgTracer, 1, "MsgClientHandler: Processing InputResponse");
    if (!replyHandler_) {
        DiscardResponse(response);
        return;
    }
    IncomingReply reply = IncomingReplyImpl::New(message_, response);
    replyHandler_->Attach();
    KaNuvCore::Quietly([&] { replyHandler_->Process(reply); });
    replyHandler_->Detach();
}

void MsgClientHandler::DiscardResponse(const KaNuvHttp::HttpInputResponse& response) noexcept {
    if (response.IsNull()) return;
    // Closing reads the rest of the body away within the response's bounds of bytes and time, or
    // gives its connection up: a reply without end holds nobody.
    KaNuvCore::Quietly([&] { response.Close(); });
}

}  // namespace KaNuvMsg
