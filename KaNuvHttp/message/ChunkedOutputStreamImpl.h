// Encoder of the chunked transfer coding. Data collects in a chunk buffer until a
// whole chunk is there; full chunks of a large write go straight to the wrapped
// stream. The CR LF that ends a chunk travels in front of the next size line.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FilterOutputStreamImpl_t.h"

namespace KaNuvHttp {

class ChunkedOutputStreamImpl : public KaPaxIo::FilterOutputStreamImpl_t {
public:
    // Larger chunk sizes are cut to this, which bounds the chunk buffer.
    static constexpr int MaxChunkBytes = 16 * 1024 * 1024;
    // CR LF, a size line of up to eight hexadecimal digits with its CR LF, and room to spare.
    static constexpr int HeadTextBytes = 16;

    // `size` below 1 gives ChunkedOutputStream::DefaultChunkBytes.
    ChunkedOutputStreamImpl(const KaPaxIo::OutputStream_t& out, int size);
    ~ChunkedOutputStreamImpl() override;

    void Write(const char* data, int length) override;
    void Flush() override;
    void Close() override;

    int GetChunkSize() const noexcept { return chunk_.GetLength(); }

private:
    void MakeSizeLinePending(int size);
    void MakeCrLfPending(int nextOffset);
    void SendHead();
    void Send();

    char head_[HeadTextBytes];
    // Where the next size line goes: 0, or 2 behind a waiting CR LF.
    int headOffset_ = 0;
    // -1, or 0 when head_[0..headLength_) waits to be written.
    int headPending_ = -1;
    int headLength_ = 0;
    KaPaxArray::CharArray_t chunk_;
    // -1, or 0 when the whole buffer content is due as one chunk.
    int dataPending_ = -1;
    // Bytes in the chunk buffer; -1 once the last chunk has been written.
    int fill_ = 0;
    bool open_ = true;
};

}  // namespace KaNuvHttp
