// A receiver of messages: the application registers it with a messenger under a path below the
// messenger's base path, and the messenger calls it for every message sent to that path.
// The application owns its handlers; the messenger never deletes one.
#pragma once
#include <cstdint>

namespace KaNuvMsg {

class IncomingMsg;

class MsgHandler {
public:
    // Who must come over an authenticated connection: nobody, peers not on the local host, everybody.
    enum AuthenticateMode : std::int32_t { NONE = 0, REMOTE = 1, ALL = 2 };

    MsgHandler();
    virtual ~MsgHandler();

    // True: every message must come over an authenticated connection, whatever the mode.
    virtual bool IsAuthRequired() = 0;
    // Handles one message; may answer it with one reply (IncomingMsg::CreateReply).
    virtual void Process(IncomingMsg& msg) = 0;
    // The path below the messenger's base path; must stay valid while the handler is registered.
    virtual const char* GetBasePath() = 0;
    // False: the handler is not thread-safe and runs one message at a time, under a mutex of its own
    // (asked once, when it is registered).
    virtual bool IsThreadSafe() const { return false; }
    // True: the whole body is read before Process is called.
    virtual bool IsMemoryBased() const { return true; }
    virtual void Attach();
    virtual void Detach();
};

}  // namespace KaNuvMsg
