// Reading side of XORBufferedOutputStream: with the same key material it gives
// back the bytes written, reading ahead through a buffer (see XORKeystream).
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaSecIo {

class XORBufferedInputStream : public KaPaxIo::FilterInputStream_t {
public:
    static constexpr int DefaultBufferBytes = 8192;

    XORBufferedInputStream() = default;
    // `key` may be empty; `bufferSize` 0 or less gives DefaultBufferBytes.
    XORBufferedInputStream(const KaPaxIo::InputStream_t& in, const KaPaxArray::CharArray_t& key,
                           int bufferSize = DefaultBufferBytes);
    ~XORBufferedInputStream() override;
};

}  // namespace KaSecIo
