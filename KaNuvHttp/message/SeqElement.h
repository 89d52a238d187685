// One turn of a stream sequencer, held by one sub-stream. It keeps the
// sequencer alive until the turn is released.
#pragma once
#include "KaNuvCore/Object.h"

namespace KaNuvHttp {

class SequencerImpl;

class SeqElement {
public:
    SeqElement(SequencerImpl* sequencer, long long turn);
    // Holds no turn until Start.
    SeqElement() = default;
    // Releases the turn, failures swallowed.
    ~SeqElement();
    SeqElement(const SeqElement&) = delete;
    SeqElement& operator=(const SeqElement&) = delete;

    // Blocks until the turn runs; false when it was aborted instead.
    bool Wait();
    // True when the turn is held (taken now without blocking, or before).
    bool TryWait();
    bool IsAborted() const;
    // Passes the turn on; a turn never taken first waits for it (or its abort).
    void Release();
    // Holds `turn` of `sequencer` from now on; the turn held before must have been released.
    void Start(SequencerImpl* sequencer, long long turn);

private:
    SequencerImpl* Sequencer() const;

    bool acquired_ = false;
    bool active_ = false;
    KaNuvCore::Object sequencer_;
    long long turn_ = 0;
};

}  // namespace KaNuvHttp
