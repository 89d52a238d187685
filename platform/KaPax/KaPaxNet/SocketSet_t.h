// A set of sockets that a few threads serve together. Each thread calls Wait,
// which blocks until a socket of the set is ready and then calls that socket's
// handler on the waiting thread. A ready socket goes to exactly one thread at a
// time and is watched again only after its handler returned. Copies of the
// handle share one set and compare equal.
//
// Rules for handlers:
// - Process may Remove its socket, close it, and delete its handler; once the
//   socket is removed or closed, the set never begins a Process of it again,
//   never touches its handler after the last Process returned, and drops the
//   socket then. A socket closed while idle in the set (by any thread, without
//   Remove) is dropped at once.
// - A handler may be deleted by another thread once Remove answered Removed
//   (or NotInSet after the handler's socket left the set). When it answered
//   InProcess, a Process of the socket had begun on another thread and still
//   runs: that Process owns the handler now (it may learn of the removal from
//   IsMarkedForRemoval or from the caller). Remove never waits for a handler,
//   so it may be called under a lock that Process takes, and from inside the
//   socket's own Process (it answers Removed there).
// - A socket's Process never overlaps itself, also when the socket is removed
//   and added again while a Process of it runs: the new entry is served only
//   after that Process returned.
// - An exception from Process leaves Wait; the socket stays in the set (unless
//   removed or closed) and the other sockets go on being served.
//
// Input already buffered above the socket: a connection that reads the socket
// through buffering layers (BufferedInputStream_t, SSL) registers its topmost
// connection with SetInputLayer. After each Process the set asks that
// connection's KaPaxIo::ConnectionImpl_t::HasBufferedInput(); when it answers
// true, the socket is served again (by the next Wait) without waiting for the
// network, so a request that arrived together with the previous one is not
// stranded in a buffer. HasBufferedInput runs under a lock of the socket's
// entry that Remove and Close also take: it must be quick, must not block and
// must not call into the set. Another thread may be
// reading or writing the connection meanwhile, so it answers from state that
// needs no lock, and when in doubt it answers true (a Process that finds
// nothing costs less than input left unserved).
#pragma once
#include <memory>
#include "KaPaxNet/SocketSetImpl_t.h"

namespace KaPaxNet {

class SocketSet_t {
public:
    // The largest set; larger maxSockets are cut to it.
    static constexpr int MaxSockets = 65536;
    static constexpr int DefaultMaxSockets = 64;

    // A new, empty set holding at most `maxSockets` sockets (1..65536).
    explicit SocketSet_t(int maxSockets = DefaultMaxSockets);

    // Adds a connected socket (a Connection_t that is a Socket_t) or a listening
    // socket with its handler; the set does not own the handler. Throws
    // KaPaxMsg::IllegalArgumentError_t (no handler, not a socket, already in the
    // set) and KaPaxIo::IOException_t (set full or closed, socket closed).
    void Add(const KaPaxIo::Connection_t& socket, SocketHandler_t* handler) const;
    void Add(const ServerSocket_t& socket, ServerSocketHandler_t* handler) const;
    using Removal_t = SocketSetRemoval_t;
    // Takes the socket out of the set: no Process of it that has not begun
    // will begin. While its handler is still running, the socket goes on
    // counting and IsMarkedForRemoval answers true until Process returned.
    // The answer says whether the handler is the caller's again (see above).
    Removal_t Remove(const KaPaxIo::Connection_t& socket) const;
    Removal_t Remove(const ServerSocket_t& socket) const;
    // True while the set still holds the socket but has been told to drop it:
    // removed, or closed, and its handler not yet returned (and the socket not
    // added again).
    bool IsMarkedForRemoval(const KaPaxIo::Connection_t& socket) const;
    bool IsMarkedForRemoval(const ServerSocket_t& socket) const;
    // Registers the connection through which the socket's handler reads it (see
    // above); an empty connection unregisters. False when the socket is not in the set.
    bool SetInputLayer(const KaPaxIo::Connection_t& socket, const KaPaxIo::Connection_t& layer) const;

    // Write interest, for a handler that writes without waiting (ConnectionImpl_t::WriteNow) and
    // found the socket's peer taking no more: once the socket can take bytes again (or has
    // failed), the set serves it, and its handler's Process runs although no input came. The
    // interest ends when a Process of the socket begins, whatever brought it; the handler asks
    // again while it still has bytes to write. False when the socket is not in the set.
    bool WatchWritable(const KaPaxIo::Connection_t& socket) const;
    // While input is held, input on the socket (also its end, and bytes left in its input layer)
    // brings no Process; a write interest still does. Let go, input that came meanwhile is
    // served at once. For a handler that cannot pass its input on for now (a relay whose other
    // side takes no more) and must not be called for it again and again. Any thread may hold or
    // release it; false when the socket is not in the set.
    bool HoldInput(const KaPaxIo::Connection_t& socket, bool hold) const;

    // Sockets held, including those marked for removal and not yet dropped.
    int GetSocketCount() const { return impl_->GetSocketCount(); }
    // Sockets held and not removed: those still running a Process after their Remove are left
    // out, so that of several handlers leaving together the last one to remove its socket sees 0.
    int GetLiveSocketCount() const { return impl_->GetLiveSocketCount(); }
    int GetMaxSockets() const noexcept { return impl_->GetMaxSockets(); }

    // Blocks until a socket is ready, calls its handler, and returns true; false
    // once the set is closed. Exceptions of the handler pass through.
    bool Wait() const { return impl_->Wait(); }
    // Ends every Wait on the set (they return false) and lets go of the idle
    // sockets, which stay open. Handlers still running finish first.
    void Close() const { impl_->Close(); }
    bool IsClosed() const { return impl_->IsClosed(); }
    // System waits (epoll) the set's Wait calls have made so far: under load one wait serves
    // several ready sockets (for tests and reports).
    std::uint64_t GetSystemWaitCount() const noexcept { return impl_->GetSystemWaitCount(); }

    bool operator==(const SocketSet_t& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const SocketSet_t& o) const noexcept { return impl_ != o.impl_; }

private:
    std::shared_ptr<SocketSetImpl_t> impl_;
};

}  // namespace KaPaxNet
