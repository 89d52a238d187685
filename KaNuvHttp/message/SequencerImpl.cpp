/*
 * Implements numbered turn-taking under one mutex and condition variable. TakeNumber hands out
 * rising numbers, running_ names the single turn that may run, and ReleaseTurn advances it and
 * wakes all waiters. abortFrom_ marks the first turn that will never run; CloseAndWait and Abandon
 * lower it so blocked waiters return Aborted. SeqElement wraps one number, keeps the sequencer
 * referenced, and maps Wait, TryWait and Release onto TakeTurn and ReleaseTurn.
 */
#include "KaNuvHttp/message/SequencerImpl.h"

#include <chrono>

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/message/SeqElement.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

// For example, closeWaitMs 0 or -5 gives DefaultCloseWaitMs, 60000.
SequencerImpl::SequencerImpl(int closeWaitMs) : closeWaitMs_(closeWaitMs > 0 ? closeWaitMs : DefaultCloseWaitMs) {}

SequencerImpl::~SequencerImpl() = default;

long long SequencerImpl::TakeNumber() {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (!open_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::SequencerNotOpen));
    // Post-increment, so the first turn is 0 and matches the initial running_.
    return handedOut_++;
}

std::unique_ptr<SeqElement> SequencerImpl::Next() { return std::make_unique<SeqElement>(this, TakeNumber()); }

void SequencerImpl::NextInto(SeqElement& element) { element.Start(this, TakeNumber()); }

bool SequencerImpl::IsOpen() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return open_;
}

void SequencerImpl::CloseAndWait() {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (!open_) return;
    open_ = false;
    if (runningTaken_ && runningHolder_ == std::this_thread::get_id()) {
        // The caller holds the running turn: waiting for it would never end.
        abortFrom_ = running_ + 1;
        changed_.Broadcast();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeWaitMs_);
    while (running_ < handedOut_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // left is truncated to whole milliseconds; the extra millisecond keeps the wait from
        // ending just short of the deadline.
        changed_.Wait(mutex_, static_cast<int>(left.count()) + 1);
    }
    if (running_ < handedOut_) {
        // A taken running turn keeps running: with running_ 3 taken and handedOut_ 5, abortFrom_
        // becomes 4; if turn 3 was not taken, it becomes 3.
        abortFrom_ = runningTaken_ ? running_ + 1 : running_;
        changed_.Broadcast();
    }
}

void SequencerImpl::Abandon() {
    KaPaxThread::MutexLock_t lock(mutex_);
    open_ = false;
    const long long from = runningTaken_ ? running_ + 1 : running_;
    // Only ever lowers abortFrom_, so a bound set earlier by CloseAndWait stays.
    if (from < abortFrom_) abortFrom_ = from;
    changed_.Broadcast();
}

SequencerImpl::Turn SequencerImpl::TakeTurn(long long turn, bool block) {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (;;) {
        if (turn >= abortFrom_) return Turn::Aborted;
        if (turn == running_) {
            runningTaken_ = true;
            // The holder's thread is recorded so CloseAndWait can tell when its caller holds the
            // running turn.
            runningHolder_ = std::this_thread::get_id();
            return Turn::Taken;
        }
        if (!block) return Turn::Busy;
        changed_.Wait(mutex_);
    }
}

bool SequencerImpl::IsAborted(long long turn) const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return turn >= abortFrom_;
}

void SequencerImpl::ReleaseTurn(long long turn, bool taken) {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (!taken) {
        while (turn != running_ && turn < abortFrom_) changed_.Wait(mutex_);
        if (turn != running_) return;
    }
    ++running_;
    runningTaken_ = false;
    runningHolder_ = std::thread::id();
    changed_.Broadcast();
}

SeqElement::SeqElement(SequencerImpl* sequencer, long long turn) { Start(sequencer, turn); }

void SeqElement::Start(SequencerImpl* sequencer, long long turn) {
    sequencer_ = KaNuvCore::Object(sequencer);
    turn_ = turn;
    acquired_ = false;
    active_ = true;
}

SeqElement::~SeqElement() {
    try {
        Release();
    } catch (...) {
    }
}

// sequencer_ keeps the sequencer object referenced while a turn is active; the raw pointer is
// recovered by a cast.
SequencerImpl* SeqElement::Sequencer() const { return static_cast<SequencerImpl*>(sequencer_.operator->()); }

bool SeqElement::Wait() {
    if (acquired_) return true;
    if (!active_ || Sequencer()->TakeTurn(turn_, true) != SequencerImpl::Turn::Taken) return false;
    acquired_ = true;
    return true;
}

bool SeqElement::TryWait() {
    if (acquired_) return true;
    if (!active_ || Sequencer()->TakeTurn(turn_, false) != SequencerImpl::Turn::Taken) return false;
    acquired_ = true;
    return true;
}

// A turn already acquired is never reported aborted, even after the sequencer aborted later turns.
bool SeqElement::IsAborted() const { return active_ && !acquired_ && Sequencer()->IsAborted(turn_); }

void SeqElement::Release() {
    // A second Release, or the destructor after one, does nothing because active_ is cleared
    // first.
    if (!active_) return;
    active_ = false;
    Sequencer()->ReleaseTurn(turn_, acquired_);
    // Dropping the reference only after ReleaseTurn lets the sequencer outlive the release call
    // itself.
    sequencer_ = KaNuvCore::Object();
}

}  // namespace KaNuvHttp
