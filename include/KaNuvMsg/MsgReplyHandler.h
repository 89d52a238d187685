// The application's handler of asynchronous replies, registered with Messenger::RegisterReplyHandler.
// Process may run on several "Dispatcher Client Thread"s at once. Per reply it sees Attach (the
// message sent), Attach, Process, Detach (the reply), Detach (the sender done), so it can count its users.
#pragma once
#include "KaNuvMsg/IncomingReply.h"

namespace KaNuvMsg {

class MsgReplyHandler {
public:
    MsgReplyHandler();
    virtual ~MsgReplyHandler();
    virtual void Process(IncomingReply& reply) = 0;
    // Not asked by the library.
    virtual bool IsThreadSafe() const { return false; }
    // Not asked by the library: the handler reads the reply body itself.
    virtual bool IsMemoryBased() const { return true; }
    virtual void Attach() = 0;
    virtual void Detach() = 0;
};

}  // namespace KaNuvMsg
