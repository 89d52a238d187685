// Implementation of InputStreamSequencer: the connection's input and the turns
// of its sub-streams.
#pragma once
#include "KaNuvHttp/message/SequencerImpl.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class SeqInputStreamImpl;

class InputStreamSequencerImpl : public SequencerImpl {
public:
    InputStreamSequencerImpl(const KaPaxIo::InputStream_t& in, int closeWaitMs);
    ~InputStreamSequencerImpl() override;
    void DestroyThis() override { delete this; }

    KaPaxIo::InputStream_t Create();
    // Gives a closed sub-stream of this sequencer the next turn, as Create does a new one.
    void Reopen(SeqInputStreamImpl& stream);
    void Close();

private:
    KaPaxIo::InputStream_t in_;
    bool open_ = true;
};

}  // namespace KaNuvHttp
