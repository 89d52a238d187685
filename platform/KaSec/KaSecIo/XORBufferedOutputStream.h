// Scrambling output stream with caller-given key material and a write buffer, for
// store-and-forward body files (see XORKeystream). The file has exactly as many
// bytes as were written. Scrambling, not encryption.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FilterOutputStream_t.h"

namespace KaSecIo {

class XORBufferedOutputStream : public KaPaxIo::FilterOutputStream_t {
public:
    static constexpr int DefaultBufferBytes = 8192;

    XORBufferedOutputStream() = default;
    // `key` may be empty; `bufferSize` 0 or less gives DefaultBufferBytes.
    XORBufferedOutputStream(const KaPaxIo::OutputStream_t& out, const KaPaxArray::CharArray_t& key,
                            int bufferSize = DefaultBufferBytes);
    ~XORBufferedOutputStream() override;
};

}  // namespace KaSecIo
