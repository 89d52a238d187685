// The connection handlers of one pipelining server and the handler calls running on them: once the
// server is stopped no handler starts a call any more, and stopping can wait for those still running.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <set>

namespace KaNuvHttp {

class DisConnectionHandler;

class DisConnectionSet {
public:
    // One dispatch of a request (routing, body, handler, reply) on a connection thread. Entering fails
    // once the set is stopped; held and let go on the same thread.
    class Call {
    public:
        Call(DisConnectionSet& set, DisConnectionHandler* handler);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        bool Entered() const noexcept { return entered_; }

    private:
        DisConnectionSet& set_;
        DisConnectionHandler* const handler_;
        const bool entered_;
    };

    // False (and the handler is not added) once the set is stopped.
    bool Add(DisConnectionHandler* handler);
    void Remove(DisConnectionHandler* handler);
    // No call enters any more; every handler gets its Stop, one that is not in a call has its read
    // cut, so that an idle connection ends now, and one in a call no longer waits for its client, so
    // that the call ends soon. A handler stays in the set until its end.
    void StopAll();
    bool IsStopped();
    // Returns when no call runs any more, except those of the calling thread (a handler may stop its
    // own server from its Process).
    void WaitForCalls();
    int GetCount();
    // Makes room for a new connection when the process has no connection thread to spare: stops
    // the handler that has waited longest for its next request (or its first), else the one whose
    // call began first (most often a client that stopped sending its body), as StopAll stops each.
    // `keep`, the new connection's own handler, is never chosen. False when no other handler of the
    // set is left to stop.
    bool StopLongestWaiting(const DisConnectionHandler* keep);

private:
    bool Enter(DisConnectionHandler* handler);
    void Leave(DisConnectionHandler* handler) noexcept;

    std::mutex mutex_;
    std::condition_variable ended_;
    // Under mutex_: each handler with the tick of its last change between waiting and a call.
    std::map<DisConnectionHandler*, std::uint64_t> handlers_;
    // The handlers StopLongestWaiting stopped.
    std::set<DisConnectionHandler*> stoppedOnes_;
    std::uint64_t tick_ = 0;
    // The handlers in a call, with the kernel id of the calling thread.
    std::map<DisConnectionHandler*, unsigned long> calls_;
    bool stopped_ = false;
};

}  // namespace KaNuvHttp
