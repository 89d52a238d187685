// Small writes of an HTTP connection go out at once: a head written before its body, or
// a last short piece of a body, must not wait for the peer's delayed acknowledgement of
// the piece before it (Nagle's rule), which costs a kept-alive exchange about 40 ms.
#pragma once
#include "KaPaxNet/Socket_t.h"

namespace KaNuvHttp {

// Sets TCP_NODELAY on a connected or accepted TCP socket. A socket the option cannot be
// set on is one whose next read or write fails and reports it: nothing is thrown here.
inline void SendSmallWritesAtOnce(const KaPaxNet::Socket_t& socket) noexcept {
    try {
        socket.SetTcpNoDelay(true);
    } catch (...) {
    }
}

}  // namespace KaNuvHttp
