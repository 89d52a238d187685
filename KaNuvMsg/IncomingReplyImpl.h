// The reply to one outgoing message over its HTTP response; it keeps the message (and through
// it the messenger) alive. Released, it closes the response, which gives the connection back.
#pragma once
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/InputMsgImpl.h"
#include "KaNuvMsg/OutgoingMsg.h"

namespace KaNuvMsg {

class IncomingReplyImpl : public InputMsgImpl {
public:
    static IncomingReply New(const OutgoingMsg& message, const KaNuvHttp::HttpInputResponse& response);
    IncomingReplyImpl(const OutgoingMsg& message, const KaNuvHttp::HttpInputResponse& response);
    ~IncomingReplyImpl() override;
    void DestroyThis() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;
    KaPaxNet::URI_t GetURI() override;
    KaPaxStr::String_t GetMessageID() override;
    KaPaxStr::String_t GetOriginatorID() override;
    bool Authenticated() override;
    KaPaxStr::String_t GetProperty(const char* name) override;
    KaPaxStr::String_t GetMessageRoute() override;
    MsgStatus GetStatus();

private:
    OutgoingMsg message_;
    KaNuvHttp::HttpInputResponse response_;
};

}  // namespace KaNuvMsg
