// Cuts a kept-alive connection's output into sub-streams that write in turn, in
// the order they were created, whichever threads use them.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class OutputStreamSequencerImpl;

class OutputStreamSequencer : public KaNuvCore::Object {
public:
    OutputStreamSequencer() = default;
    // `closeWaitMs`: how long Close waits for the sub-streams handed out, in
    // milliseconds (the connection's read time-out); 0 or less for
    // SequencerImpl::DefaultCloseWaitMs.
    explicit OutputStreamSequencer(const KaPaxIo::OutputStream_t& stream, int closeWaitMs = 0);
    ~OutputStreamSequencer() override;

    // The next sub-stream; it writes once the one created before it is closed.
    KaPaxIo::OutputStream_t Create();
    // Waits (bounded) for the sub-streams handed out, aborts those still waiting for
    // their turn, then closes the connection's output; failures are not reported.
    void Close();
    OutputStreamSequencerImpl* operator->() const;
};

}  // namespace KaNuvHttp
