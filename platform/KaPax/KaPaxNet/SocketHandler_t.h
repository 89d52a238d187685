// Call-back base of a connected socket in a SocketSet_t: the set calls Process
// on one of its waiting threads when the socket has input (or its peer closed).
#pragma once
#include "KaPaxIo/Connection_t.h"

namespace KaPaxNet {

class SocketHandler_t {
public:
    SocketHandler_t() = default;
    SocketHandler_t(const SocketHandler_t&) = delete;
    SocketHandler_t& operator=(const SocketHandler_t&) = delete;
    virtual ~SocketHandler_t() = default;

    // Serves one activity of the socket; `connection` is the socket itself
    // (Socket_t converts it back). The set never runs Process twice at once for
    // one socket. Process may remove the socket from the set, close it, and
    // delete this handler: once the socket is removed or closed, the set does not
    // touch the handler again. An exception leaves SocketSet_t::Wait.
    virtual void Process(KaPaxIo::Connection_t& connection) = 0;
    // For a handler's own count of its users; the set does not call them.
    virtual void IncUseCount() {}
    virtual void DecUseCount() {}
};

}  // namespace KaPaxNet
