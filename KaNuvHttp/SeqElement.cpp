/*
 * One turn in a SequencerImpl's order. Wait blocks and TryWait polls until TakeTurn reports the
 * turn taken, and once it is taken both return true without asking again. Release hands the turn
 * back once, telling the sequencer whether it was taken, and then drops the sequencer reference;
 * the destructor calls Release, so dropping the element gives the turn back.
 */
#include "KaNuvHttp/SeqElement.h"

#include "KaNuvHttp/SequencerImpl.h"

namespace KaNuvHttp {

SeqElement::SeqElement(SequencerImpl* sequencer, long long turn) : sequencer_(sequencer), turn_(turn) {}

SeqElement::~SeqElement() {
    try {
        Release();
    } catch (...) {
    }
}

SequencerImpl* SeqElement::Sequencer() const { return static_cast<SequencerImpl*>(sequencer_.operator->()); }

bool SeqElement::Wait() {
    if (acquired_) return true;
    // After Release, active_ is false, so waiting returns false instead of using the cleared
    // sequencer.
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

// Only an element that is still waiting can report an abort; a taken or released turn reports
// false.
bool SeqElement::IsAborted() const { return active_ && !acquired_ && Sequencer()->IsAborted(turn_); }

void SeqElement::Release() {
    if (!active_) return;
    // Cleared before ReleaseTurn, so if that call throws, the destructor's Release does not hand
    // the turn back a second time.
    active_ = false;
    Sequencer()->ReleaseTurn(turn_, acquired_);
    sequencer_ = KaNuvCore::Object();
}

}  // namespace KaNuvHttp
