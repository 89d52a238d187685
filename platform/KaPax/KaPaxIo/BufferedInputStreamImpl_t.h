// Input buffer in front of another stream. The buffered bytes are exactly the
// read window [rdPtr_, rdEnd_), so single-byte reads through the handle never
// leave the caller, and bytes can be looked at (Peek) without being consumed.
#pragma once
#include <memory>
#include "KaPaxIo/FilterInputStreamImpl_t.h"

namespace KaPaxIo {

class BufferedInputStreamImpl_t : public FilterInputStreamImpl_t {
public:
    static constexpr int DefaultSize = 8192;
    static constexpr int MaxSizeBytes = 16 * 1024 * 1024;

    // A size of 0 or less gives the default size; sizes above MaxSizeBytes are cut to it.
    BufferedInputStreamImpl_t(const InputStream_t& in, int size);
    ~BufferedInputStreamImpl_t() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    long long Skip(long long n) override;
    void Close() override;
    int ReadByteSlow() override;

    // Copies up to `length` buffered bytes without consuming them, reading from the
    // wrapped stream until that many are buffered (at most the buffer size) or it ends.
    // Returns the count copied, or -1 when the stream is at its end with nothing buffered.
    int Peek(char* buffer, int length);
    // One read from the wrapped stream into the free part of the buffer; the count
    // added, 0 when the buffer is full, -1 at the end of the wrapped stream.
    int Fill();
    int GetBufferedCount() const noexcept { return static_cast<int>(rdEnd_ - rdPtr_); }
    int GetBufferSize() const noexcept { return size_; }
    // Gives the buffer's storage back while it holds no byte (a connection that waits for its
    // next request costs no buffer then); the next fill takes one again, a spare one of another
    // connection's when there is one (SpareBuffers_t). False, and nothing
    // changes, while bytes wait in it. For the reading thread, between its reads.
    bool ReleaseIfEmpty() noexcept;

private:
    void Compact() noexcept;

    // Empty only between a ReleaseIfEmpty and the next fill.
    std::unique_ptr<char[]> buf_;
    int size_;
};

}  // namespace KaPaxIo
