// A message as its handler receives it: the request body as a stream, with the URI below the
// handler's key, the message ID, the sender and its properties. The handler may answer it with one
// reply; a message released unanswered is answered 200 with an empty body.
#pragma once
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvMsg/InputMsg.h"
#include "KaNuvMsg/OutgoingReply.h"

namespace KaNuvMsg {

class IncomingMsgImpl;

class IncomingMsg : public InputMsg {
public:
    IncomingMsg() = default;
    explicit IncomingMsg(IncomingMsgImpl* impl);
    ~IncomingMsg() override;

    // The one reply (message 172 once the request has its response).
    OutgoingReply CreateReply(const OutputMsg::Options& options) const;
    KaNuvHttp::HttpInputRequest GetInputRequest() const;
    IncomingMsgImpl* operator->() const;
};

}  // namespace KaNuvMsg
