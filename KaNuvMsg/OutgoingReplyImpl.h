// The reply to one incoming message: the HTTP response made at the reply's first use, with the
// status set so far and the message's "NUVMessageID". Released, it is closed and so sent.
#pragma once
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaNuvMsg/OutputMsgImpl.h"

namespace KaNuvMsg {

class OutgoingReplyImpl : public OutputMsgImpl {
public:
    OutgoingReplyImpl(const IncomingMsg& message, const KaNuvHttp::HttpInputRequest& request,
                      const OutputMsg::Options& options);
    ~OutgoingReplyImpl() override;
    void DestroyThis() override;

    void Write(const char* data, int length) override;
    void Flush() override;
    void Close() override;
    KaPaxNet::URI_t GetURI() override;
    KaPaxStr::String_t GetMessageID() override;
    KaPaxStr::String_t GetProperty(const char* name) override;
    void SetProperty(const char* name, const KaPaxStr::String_t& value) override;

    void SetStatus(const MsgStatus& status);

private:
    // Makes the HTTP response at the reply's first use. With a target ID the request must have come
    // authenticated from exactly that originator; otherwise it is answered 403 with no body at once
    // and the reply fails (message 177) on this and every later call.
    void CheckResponseStatus();
    [[noreturn]] void ThrowTargetMismatch();

    IncomingMsg message_;
    KaNuvHttp::HttpInputRequest request_;
    KaNuvHttp::HttpOutputResponse response_;
    KaNuvHttp::HttpStatus status_;
    OutputMsg::Options options_;
    bool refused_ = false;
};

}  // namespace KaNuvMsg
