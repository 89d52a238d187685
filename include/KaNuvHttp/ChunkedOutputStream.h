// Writes a message body of unknown length in the chunked transfer coding:
// full chunks of a fixed size, upper-case hexadecimal sizes, no trailer.
#pragma once
#include "KaPaxIo/FilterOutputStream_t.h"

namespace KaNuvHttp {

class ChunkedOutputStream : public KaPaxIo::FilterOutputStream_t {
public:
    static constexpr int DefaultChunkBytes = 1024;

    ChunkedOutputStream() = default;
    explicit ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream);
    // Chunks of `size` bytes; a size below 1 gives DefaultChunkBytes.
    ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream, int size);
    ~ChunkedOutputStream() override;
};

}  // namespace KaNuvHttp
