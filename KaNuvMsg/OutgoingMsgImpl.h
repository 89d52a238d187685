// One outgoing message: its messenger, ID, target and options, and the HTTP request made at its
// first use. Released without its reply taken, it sends itself and reads the answer away.
#pragma once
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/OutputMsgImpl.h"

namespace KaNuvMsg {

class OutgoingMsgImpl : public OutputMsgImpl {
public:
    static OutgoingMsg New(const Messenger& messenger, const KaPaxNet::URI_t& target,
                           const OutputMsg::Options& options);
    OutgoingMsgImpl(const Messenger& messenger, const KaPaxNet::URI_t& target, const OutputMsg::Options& options);
    ~OutgoingMsgImpl() override;
    void DestroyThis() override;

    void Write(const char* data, int length) override;
    void Flush() override;
    void Close() override;
    KaPaxNet::URI_t GetURI() override { return target_; }
    KaPaxStr::String_t GetMessageID() override { return messageId_; }
    KaPaxStr::String_t GetProperty(const char* name) override;
    void SetProperty(const char* name, const KaPaxStr::String_t& value) override;

    IncomingReply ReceiveReply();
    void ReceiveAsyncReply();

private:
    // Makes the HTTP request at the message's first use.
    void CheckRequestStatus();

    Messenger messenger_;
    KaPaxStr::String_t messageId_;
    KaPaxNet::URI_t target_;
    OutputMsg::Options options_;
    KaNuvHttp::HttpOutputRequest request_;
    bool replyTaken_ = false;
};

}  // namespace KaNuvMsg
