/*
 * Tracks the connection handlers of a pipelining server under one mutex. handlers_ maps each
 * handler to a tick that Add, Enter and Leave renew, so a smaller tick means a longer time in the
 * current state. calls_ holds the handlers that are inside a Call, together with the id of the
 * calling thread. Call is a scope guard: its constructor enters, and its destructor leaves only if
 * the entry succeeded. StopAll and StopLongestWaiting act on handlers while holding the mutex that
 * Remove also needs, so every handler they touch is still alive.
 */
#include "KaNuvHttp/dispatcher/DisConnectionSet.h"
#include <algorithm>
#include <cstdint>
#include "KaNuvHttp/dispatcher/DisConnectionHandler.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

DisConnectionSet::Call::Call(DisConnectionSet& set, DisConnectionHandler* handler)
    : set_(set), handler_(handler), entered_(set.Enter(handler)) {}

DisConnectionSet::Call::~Call() {
    // A Call refused because the set was stopped never touched calls_, so it has nothing to leave.
    if (entered_) set_.Leave(handler_);
}

bool DisConnectionSet::Add(DisConnectionHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    // A new handler counts as waiting for its first request from this tick on.
    handlers_[handler] = ++tick_;
    return true;
}

void DisConnectionSet::Remove(DisConnectionHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(handler);
    // Stopped victims are dropped as well, so stoppedOnes_ never names a handler that is gone.
    stoppedOnes_.erase(handler);
}

bool DisConnectionSet::StopLongestWaiting(const DisConnectionHandler* keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    DisConnectionHandler* waiting = nullptr;
    DisConnectionHandler* calling = nullptr;
    std::uint64_t waitingSince = UINT64_MAX;
    std::uint64_t callingSince = UINT64_MAX;
    for (const auto& [handler, since] : handlers_) {
        // Earlier victims are skipped, so each call stops a handler that was not stopped before.
        if (handler == keep || stoppedOnes_.contains(handler)) continue;
        const bool inCall = calls_.contains(handler);
        if (!inCall && since < waitingSince) {
            waiting = handler;
            waitingSince = since;
        } else if (inCall && since < callingSince) {
            calling = handler;
            callingSince = since;
        }
    }
    // A waiting handler wins over one in a call. Example: A has been idle since tick 3 and B has
    // been in a call since tick 1; A is chosen.
    DisConnectionHandler* victim = waiting ? waiting : calling;
    if (!victim) return false;
    stoppedOnes_.insert(victim);
    // A handler leaves the set (under this lock) before it goes: the victim still lives.
    victim->Stop();
    // An idle handler is blocked in its read, so cutting the read ends it now; a handler in a call
    // is released from its client's waits instead.
    if (victim == waiting)
        victim->InterruptRead();
    else
        victim->StopWaiting();
    return true;
}

void DisConnectionSet::StopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the loop, under the same lock as Enter, so no call can start after any handler is
    // told to stop.
    stopped_ = true;
    // A handler leaves the set (under this lock) before it goes, so each one named here still lives.
    for (const auto& entry : handlers_) {
        DisConnectionHandler* handler = entry.first;
        handler->Stop();
        if (!calls_.contains(handler))
            handler->InterruptRead();
        else
            handler->StopWaiting();
    }
}

bool DisConnectionSet::IsStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void DisConnectionSet::WaitForCalls() {
    const unsigned long self = KaPaxThread::Thread_t::CurrentID();
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate holds when calls_ is empty or holds only this thread's calls; each Leave wakes
    // the wait to check it again.
    ended_.wait(lock, [&] {
        return std::all_of(calls_.begin(), calls_.end(), [&](const auto& call) { return call.second == self; });
    });
}

int DisConnectionSet::GetCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handlers_.size());
}

bool DisConnectionSet::Enter(DisConnectionHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the set is stopped, a request that has already been read gets no call, and its
    // connection closes unanswered.
    if (stopped_) return false;
    calls_[handler] = KaPaxThread::Thread_t::CurrentID();
    // Entering a call renews the tick, so StopLongestWaiting compares calls by when they began.
    if (auto it = handlers_.find(handler); it != handlers_.end()) it->second = ++tick_;
    return true;
}

void DisConnectionSet::Leave(DisConnectionHandler* handler) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(handler);
    // Leaving renews the tick again, which starts the wait for the next request.
    if (auto it = handlers_.find(handler); it != handlers_.end()) it->second = ++tick_;
    // notify_all rather than notify_one: several threads may wait, each for a different subset of
    // calls to end.
    ended_.notify_all();
}

}  // namespace KaNuvHttp
