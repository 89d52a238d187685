// One turn's share of a connection's input. It has no buffer and no read window of
// its own: every read goes to the connection stream, so a byte taken through one
// handle is gone for every other at once, and whoever asks the connection stream
// what is buffered (a socket set) gets the true count.
#pragma once
#include <memory>
#include "KaNuvHttp/message/SeqElement.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class SeqInputStreamImpl : public KaPaxIo::InputStreamImpl_t {
public:
    SeqInputStreamImpl(const KaPaxIo::InputStream_t& in, std::unique_ptr<SeqElement> element);
    ~SeqInputStreamImpl() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;
    // Takes `turn` of the sequencer after a Close, as a newly created sub-stream would: the
    // connection reuses the sub-streams of a request nobody holds any more.
    void Reopen(const KaPaxIo::InputStream_t& in, SequencerImpl& sequencer);
    int ReadByteSlow() override;
    // Whether this sub-stream holds its turn: the connection's input is then read by its holder alone.
    bool HoldsTurn() const noexcept { return acquired_; }

private:
    void Acquire();

    KaPaxIo::InputStream_t in_;
    std::unique_ptr<SeqElement> element_;
    bool acquired_ = false;
    bool open_ = true;
};

}  // namespace KaNuvHttp
