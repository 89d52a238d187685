// Output buffer in front of another stream: small writes collect in the buffer,
// writes at least as large as the buffer go straight through.
#pragma once
#include <memory>
#include "KaPaxIo/FilterOutputStreamImpl_t.h"

namespace KaPaxIo {

class BufferedOutputStreamImpl_t : public FilterOutputStreamImpl_t {
public:
    static constexpr int DefaultSize = 8192;
    static constexpr int MaxSizeBytes = 16 * 1024 * 1024;

    // `size` 0 (or less) writes through without a buffer; sizes above MaxSizeBytes are cut to it.
    BufferedOutputStreamImpl_t(const OutputStream_t& out, int size);
    ~BufferedOutputStreamImpl_t() override;

    void Write(const char* data, int length) override;
    // The buffer is written out, then the file's bytes go to the wrapped stream as they are.
    long long WriteFile(int fd, long long offset, long long count) override;
    // Writes the buffer out and flushes the wrapped stream.
    void Flush() override;
    // Writes the buffer out, flushes and closes the wrapped stream (closed even when writing fails).
    void Close() override;

    int GetBufferedCount() const noexcept { return count_; }
    // Gives the buffer's storage back while it holds nothing; the next write that needs it makes
    // it again (a spare one of another stream's when there is one: SpareBuffers_t).
    void ReleaseStorage() noexcept;
    int GetBufferSize() const noexcept { return size_; }

private:
    void FlushBuffer();

    std::unique_ptr<char[]> buf_;
    int size_;
    int count_ = 0;
};

}  // namespace KaPaxIo
