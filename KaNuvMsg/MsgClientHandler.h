// Carries one asynchronous reply: the dispatcher's client thread hands it the response, which it
// passes to the reply handler as an IncomingReply, or reads away when there is none. Its
// destruction waits until the dispatcher has let go of it.
#pragma once
#include "KaNuvHttp/ClientHandler.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvMsg/MsgReplyHandler.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvMsg {

class MsgClientHandler : public KaNuvHttp::ClientHandler {
public:
    MsgClientHandler(const OutgoingMsg& message, MsgReplyHandler* replyHandler);
    ~MsgClientHandler() override;
    MsgClientHandler(const MsgClientHandler&) = delete;
    MsgClientHandler& operator=(const MsgClientHandler&) = delete;

    void Process(const KaNuvHttp::HttpInputResponse& response) const override;
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }
    void Attach() override;
    void Detach() override;

    // Closes the response, which reads its unread body away so that its connection can serve again,
    // within the response's bounds of bytes and time (past them the connection is given up);
    // failures are swallowed.
    static void DiscardResponse(const KaNuvHttp::HttpInputResponse& response) noexcept;

private:
    KaPaxThread::CondVar_t condition_;
    KaPaxThread::Mutex_t mutex_;
    int pending_ = 0;
    MsgReplyHandler* replyHandler_;
    OutgoingMsg message_;
};

}  // namespace KaNuvMsg
