// Handle on an output sub-stream of an OutputStreamSequencer.
#pragma once
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class SeqOutputStreamImpl;

class SeqOutputStream : public KaPaxIo::OutputStream_t {
public:
    SeqOutputStream() = default;
    explicit SeqOutputStream(SeqOutputStreamImpl* impl);
    ~SeqOutputStream() override;
};

}  // namespace KaNuvHttp
