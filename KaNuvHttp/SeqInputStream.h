// Handle on an input sub-stream of an InputStreamSequencer.
#pragma once
#include "KaNuvHttp/SeqInputStreamImpl.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class SeqInputStream : public KaPaxIo::InputStream_t {
public:
    SeqInputStream() = default;
    explicit SeqInputStream(SeqInputStreamImpl* impl) : KaPaxIo::InputStream_t(impl) {}
    ~SeqInputStream() override = default;
};

}  // namespace KaNuvHttp
