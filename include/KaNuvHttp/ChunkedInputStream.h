// Reads a message body sent in the chunked transfer coding: the wrapped stream's
// bytes with the coding (size lines, extensions, trailer) removed.
#pragma once
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaNuvHttp {

class ChunkedInputStream : public KaPaxIo::FilterInputStream_t {
public:
    ChunkedInputStream() = default;
    explicit ChunkedInputStream(const KaPaxIo::InputStream_t& stream);
    ~ChunkedInputStream() override;
};

}  // namespace KaNuvHttp
