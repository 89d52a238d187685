// What SocketSet_t::Remove found: whether the caller may now destroy the
// socket's handler, or has to leave it to a Process still running.
#pragma once

namespace KaPaxNet {

enum class SocketSetRemoval_t {
    // The socket was not in the set (never added, or removed already).
    NotInSet,
    // Out of the set; no Process of the socket runs on another thread and none
    // will begin, so the handler is the caller's again.
    Removed,
    // Out of the set, but a Process that had begun still runs on another thread:
    // the handler belongs to that Process until it returns. No later one begins.
    InProcess,
};

}  // namespace KaPaxNet
