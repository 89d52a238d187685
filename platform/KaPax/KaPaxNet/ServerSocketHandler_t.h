// Call-back base of a listening socket in a SocketSet_t: the set calls Process
// on one of its waiting threads when a connection is waiting to be accepted.
#pragma once

namespace KaPaxNet {

class ServerSocket_t;

class ServerSocketHandler_t {
public:
    ServerSocketHandler_t() = default;
    ServerSocketHandler_t(const ServerSocketHandler_t&) = delete;
    ServerSocketHandler_t& operator=(const ServerSocketHandler_t&) = delete;
    virtual ~ServerSocketHandler_t() = default;

    // Accepts (ServerSocket_t::Accept) and hands the connection on. The same
    // rules as for SocketHandler_t::Process apply.
    virtual void Process(ServerSocket_t& serverSocket) = 0;
    // For a handler's own count of its users; the set does not call them.
    virtual void IncUseCount() {}
    virtual void DecUseCount() {}
};

}  // namespace KaPaxNet
