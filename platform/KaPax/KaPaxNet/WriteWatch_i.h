// What a thread's write of one socket does while it waits for room: with a watch in place the wait
// ends also when the peer sends, so that a peer that answers and stops reading is heard at once
// instead of after the write time-out. A write that never waits (the peer takes what comes) costs
// nothing more: the input is looked at only where the write would have waited anyway.
#pragma once

namespace KaPaxNet {

class SocketImpl_t;

class WriteWatch_i {
public:
    enum class Verdict_t {
        WaitOn,   // the watch read what came (an answer that lets the write go on): still watching
        Nothing,  // nothing to read for the watch; after two such rounds in a row the wait is for
                  // room alone, until the peer takes bytes again
        GiveUp    // the write ends at once with IOException_t "Write given up: the peer answered"
    };

    virtual ~WriteWatch_i() = default;

    // A write (SocketImpl_t::Write) waits for room and bytes of the peer (or the end of its
    // stream) have come: what the write does next. Throwing fails the write with what it throws.
    virtual Verdict_t PeerSent() = 0;
    // A write is about to wait for room: whether bytes for the watch already wait above the socket
    // (a read buffer, a TLS session), where no poll of the socket shows them; the verdict as for
    // PeerSent, Nothing when none wait. Asked before every wait, so it must be cheap and not block.
    virtual Verdict_t HeldInput() { return Verdict_t::Nothing; }
    // The write waited `waitedMs` and the peer took nothing and sent nothing the watch read: it
    // throws what the write fails with (returning, the write throws its own time-out).
    virtual void TookNothing(int waitedMs) = 0;

    // While it lives, the writes that the constructing thread makes of `socket` report to `watch`;
    // the thread's previous scope comes back after it. Other threads' writes are not watched.
    class Scope_t {
    public:
        Scope_t(const SocketImpl_t* socket, WriteWatch_i& watch) noexcept;
        ~Scope_t();
        Scope_t(const Scope_t&) = delete;
        Scope_t& operator=(const Scope_t&) = delete;

    private:
        const SocketImpl_t* previousSocket_;
        WriteWatch_i* previousWatch_;
    };

    // The calling thread's watch of `socket`, null when none.
    static WriteWatch_i* Of(const SocketImpl_t* socket) noexcept;
};

}  // namespace KaPaxNet
