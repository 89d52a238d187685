// The one reply a message handler writes to an incoming message (IncomingMsg::CreateReply): the
// HTTP response on the same exchange, with a status and the message's "NUVMessageID".
#pragma once
#include "KaNuvMsg/OutputMsg.h"

namespace KaNuvMsg {

class MsgStatus;
class OutgoingReplyImpl;

class OutgoingReply : public OutputMsg {
public:
    OutgoingReply() = default;
    explicit OutgoingReply(OutgoingReplyImpl* impl);
    ~OutgoingReply() override;

    // Only before the reply's first write, flush, close or property (message 176 after).
    void SetStatus(const MsgStatus& status) const;
    OutgoingReplyImpl* operator->() const;
};

}  // namespace KaNuvMsg
