// A message an application sends to a URI: created by Messenger::CreateMsg, written like any
// output stream, then answered synchronously (ReceiveReply) or through the messenger's reply
// handler (ReceiveAsyncReply). Nothing goes out before the first write, flush, close or property.
#pragma once
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/OutputMsg.h"

namespace KaNuvMsg {

class OutgoingMsgImpl;

class OutgoingMsg : public OutputMsg {
public:
    OutgoingMsg() = default;
    explicit OutgoingMsg(OutgoingMsgImpl* impl);
    ~OutgoingMsg() override;

    // Ends the body and reads the reply. A message not written to yet goes out with an empty body.
    IncomingReply ReceiveReply() const;
    // Ends the body and hands the reply to the messenger's reply handler on a "Dispatcher Client
    // Thread" (read away when there is none); returns once that thread is done with it.
    void ReceiveAsyncReply() const;
    OutgoingMsgImpl* operator->() const;
};

}  // namespace KaNuvMsg
