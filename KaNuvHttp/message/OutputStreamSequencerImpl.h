// Implementation of OutputStreamSequencer: the connection's output and the turns
// of its sub-streams.
#pragma once
#include "KaNuvHttp/message/SequencerImpl.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class SeqOutputStreamImpl;

class OutputStreamSequencerImpl : public SequencerImpl {
public:
    OutputStreamSequencerImpl(const KaPaxIo::OutputStream_t& out, int closeWaitMs);
    ~OutputStreamSequencerImpl() override;
    void DestroyThis() override { delete this; }

    KaPaxIo::OutputStream_t Create();
    // Gives a closed sub-stream of this sequencer the next turn, as Create does a new one.
    void Reopen(SeqOutputStreamImpl& stream);
    // Never fails: closing the connection's output is best effort.
    void Close();

private:
    KaPaxIo::OutputStream_t out_;
    bool open_ = true;
};

}  // namespace KaNuvHttp
