/*
 * Collects small writes in a buffer taken from SpareBuffers_t and passes them to the wrapped
 * stream in one write once the next one would not fit. Writes of at least the buffer size, and
 * file transfers, flush the buffer first and then go straight through, so bytes keep their order.
 * With a size of 0 no buffer is taken and every write passes straight through.
 */
#include "KaPaxIo/BufferedOutputStreamImpl_t.h"
#include <algorithm>
#include <cstring>
#include "KaPaxIo/SpareBuffers_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

BufferedOutputStreamImpl_t::BufferedOutputStreamImpl_t(const OutputStream_t& out, int size)
    : FilterOutputStreamImpl_t(out), size_(size <= 0 ? 0 : std::min(size, MaxSizeBytes)) {
    if (size_ > 0) buf_ = SpareBuffers_t::Take(size_);
}

BufferedOutputStreamImpl_t::~BufferedOutputStreamImpl_t() { SpareBuffers_t::Give(std::move(buf_), size_); }

void BufferedOutputStreamImpl_t::ReleaseStorage() noexcept {
    // Storage is given back only while nothing is buffered; Write takes it again when needed.
    if (count_ == 0) SpareBuffers_t::Give(std::move(buf_), size_);
}

void BufferedOutputStreamImpl_t::FlushBuffer() {
    if (count_ == 0) return;
    // The bytes stay buffered until the wrapped stream has taken them all.
    out_.Write(buf_.get(), count_);
    count_ = 0;
}

void BufferedOutputStreamImpl_t::Write(const char* data, int length) {
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("BufferedOutputStream::Write: negative length");
    if (length == 0) return;
    if (length >= size_) {
        FlushBuffer();
        out_.Write(data, length);
        return;
    }
    // Example: with size 8192, 8000 buffered and a 500-byte write, only 192 bytes are free, so the
    // buffer goes out first and the 500 bytes start it anew.
    if (length > size_ - count_) FlushBuffer();
    // The storage is gone after a ReleaseStorage.
    if (!buf_) buf_ = SpareBuffers_t::Take(size_);
    std::memcpy(buf_.get() + count_, data, static_cast<size_t>(length));
    count_ += length;
}

long long BufferedOutputStreamImpl_t::WriteFile(int fd, long long offset, long long count) {
    if (count <= 0) return 0;
    FlushBuffer();
    return out_.WriteFile(fd, offset, count);
}

void BufferedOutputStreamImpl_t::Flush() {
    FlushBuffer();
    out_.Flush();
}

void BufferedOutputStreamImpl_t::Close() {
    try {
        Flush();
    } catch (...) {
        // The buffered bytes are dropped on a failed close, the wrapped stream is still closed, a
        // failure from that is discarded, and the first failure is rethrown.
        count_ = 0;
        try {
            out_.Close();
        } catch (...) {
        }
        throw;
    }
    out_.Close();
}

}  // namespace KaPaxIo
