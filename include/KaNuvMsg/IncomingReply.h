// The reply to an outgoing message as its sender reads it: the response body as a stream, with
// its status, message ID and properties. Released, it gives the connection back to the client.
#pragma once
#include "KaNuvMsg/InputMsg.h"
#include "KaNuvMsg/MsgStatus.h"

namespace KaNuvMsg {

class IncomingReplyImpl;

class IncomingReply : public InputMsg {
public:
    IncomingReply() = default;
    explicit IncomingReply(IncomingReplyImpl* impl);
    ~IncomingReply() override;

    // Made from the reason phrase, so of row 0: "OK" for a 200, "" for a code outside the table.
    MsgStatus GetStatus() const;
};

}  // namespace KaNuvMsg
