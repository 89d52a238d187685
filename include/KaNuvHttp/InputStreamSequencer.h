// Cuts a kept-alive connection's input into sub-streams that read in turn, in
// the order they were created, whichever threads use them.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class InputStreamSequencerImpl;

class InputStreamSequencer : public KaNuvCore::Object {
public:
    InputStreamSequencer() = default;
    // `closeWaitMs`: how long Close waits for the sub-streams handed out, in
    // milliseconds (the connection's read time-out); 0 or less for
    // SequencerImpl::DefaultCloseWaitMs.
    explicit InputStreamSequencer(const KaPaxIo::InputStream_t& stream, int closeWaitMs = 0);
    ~InputStreamSequencer() override;

    // The next sub-stream; it reads once the one created before it is closed.
    KaPaxIo::InputStream_t Create();
    // Waits (bounded) for the sub-streams handed out, aborts those still waiting for
    // their turn, then closes the connection's input. Failures reach the caller.
    void Close();
    InputStreamSequencerImpl* operator->() const;
};

}  // namespace KaNuvHttp
