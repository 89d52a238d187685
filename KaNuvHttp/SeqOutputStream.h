// Handle on an output sub-stream of an OutputStreamSequencer.
#pragma once
#include "KaNuvHttp/SeqOutputStreamImpl.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class SeqOutputStream : public KaPaxIo::OutputStream_t {
public:
    SeqOutputStream() = default;
    explicit SeqOutputStream(SeqOutputStreamImpl* impl) : KaPaxIo::OutputStream_t(impl) {}
    ~SeqOutputStream() override = default;
};

}  // namespace KaNuvHttp
