// Handle on an input sub-stream of an InputStreamSequencer.
#pragma once
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class SeqInputStreamImpl;

class SeqInputStream : public KaPaxIo::InputStream_t {
public:
    SeqInputStream() = default;
    explicit SeqInputStream(SeqInputStreamImpl* impl);
    ~SeqInputStream() override;
};

}  // namespace KaNuvHttp
