// Reads a message body of announced length: exactly that many bytes of the
// wrapped stream, then the end of the body, leaving the connection after it.
#pragma once
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaNuvHttp {

class FixedSizeInputStream : public KaPaxIo::FilterInputStream_t {
public:
    FixedSizeInputStream() = default;
    FixedSizeInputStream(const KaPaxIo::InputStream_t& stream, int length);
    ~FixedSizeInputStream() override;
};

}  // namespace KaNuvHttp
