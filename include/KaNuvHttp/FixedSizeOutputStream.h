// Writes a message body of announced length: lets exactly that many bytes through
// and refuses more, or a close before all of them were written.
#pragma once
#include "KaPaxIo/FilterOutputStream_t.h"

namespace KaNuvHttp {

class FixedSizeOutputStream : public KaPaxIo::FilterOutputStream_t {
public:
    FixedSizeOutputStream() = default;
    FixedSizeOutputStream(const KaPaxIo::OutputStream_t& stream, int length);
    ~FixedSizeOutputStream() override;
};

}  // namespace KaNuvHttp
