// One turn's share of a connection's output: writes wait until the sub-streams
// handed out before it have been closed.
#pragma once
#include <memory>
#include "KaNuvHttp/message/SeqElement.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class SeqOutputStreamImpl : public KaPaxIo::OutputStreamImpl_t {
public:
    SeqOutputStreamImpl(const KaPaxIo::OutputStream_t& out, std::unique_ptr<SeqElement> element);
    ~SeqOutputStreamImpl() override;

    void Write(const char* data, int length) override;
    long long WriteFile(int fd, long long offset, long long count) override;
    void Flush() override;
    void Close() override;
    // Takes `turn` of the sequencer after a Close, as a newly created sub-stream would: the
    // connection reuses the sub-streams of a request nobody holds any more.
    void Reopen(const KaPaxIo::OutputStream_t& out, SequencerImpl& sequencer);

private:
    void Acquire();

    KaPaxIo::OutputStream_t out_;
    std::unique_ptr<SeqElement> element_;
    bool acquired_ = false;
    bool open_ = true;
};

}  // namespace KaNuvHttp
