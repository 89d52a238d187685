#include "KaPaxIo/BufferedInputStreamImpl_t.h"
#include <algorithm>
#include <climits>
#include <cstring>
#include "KaPaxIo/SpareBuffers_t.h"

namespace KaPaxIo {

BufferedInputStreamImpl_t::BufferedInputStreamImpl_t(const InputStream_t& in, int size)
    : FilterInputStreamImpl_t(in), size_(size <= 0 ? DefaultSize : std::min(size, MaxSizeBytes)) {
    buf_ = SpareBuffers_t::Take(size_);
    rdPtr_ = rdEnd_ = buf_.get();
}

BufferedInputStreamImpl_t::~BufferedInputStreamImpl_t() { SpareBuffers_t::Give(std::move(buf_), size_); }

// Moves the buffered bytes to the start of the buffer. The window is valid before
// and after, so an exception from the next read of the wrapped stream loses nothing.
void BufferedInputStreamImpl_t::Compact() noexcept {
    const int n = GetBufferedCount();
    if (rdPtr_ != buf_.get() && n > 0) std::memmove(buf_.get(), rdPtr_, static_cast<size_t>(n));
    rdPtr_ = buf_.get();
    rdEnd_ = buf_.get() + n;
}

bool BufferedInputStreamImpl_t::ReleaseIfEmpty() noexcept {
    if (GetBufferedCount() > 0) return false;
    SpareBuffers_t::Give(std::move(buf_), size_);
    rdPtr_ = rdEnd_ = nullptr;
    return true;
}

int BufferedInputStreamImpl_t::Fill() {
    if (!buf_) {
        buf_ = SpareBuffers_t::Take(size_);
        rdPtr_ = rdEnd_ = buf_.get();
    }
    Compact();
    const int n = GetBufferedCount();
    if (n >= size_) return 0;
    const int r = in_.Read(buf_.get() + n, size_ - n);
    if (r < 0) return -1;
    rdEnd_ = buf_.get() + n + std::min(r, size_ - n);
    return r;
}

int BufferedInputStreamImpl_t::Read(char* buffer, int length) {
    if (length <= 0) return 0;
    int n = GetBufferedCount();
    if (n == 0) {
        // Large reads go straight to the caller's memory.
        if (length >= size_) return in_.Read(buffer, length);
        const int r = Fill();
        if (r < 0) return -1;
        n = GetBufferedCount();
        if (n == 0) return 0;
    }
    // Only what is buffered: reading more from the wrapped stream here could throw
    // after bytes were taken from the buffer, and those bytes would be lost.
    const int take = std::min(n, length);
    std::memcpy(buffer, rdPtr_, static_cast<size_t>(take));
    rdPtr_ += take;
    return take;
}

int BufferedInputStreamImpl_t::ReadByteSlow() {
    if (rdPtr_ >= rdEnd_) {
        const int r = Fill();
        if (r < 0 || rdPtr_ >= rdEnd_) return -1;
    }
    return static_cast<unsigned char>(*rdPtr_++);
}

int BufferedInputStreamImpl_t::Peek(char* buffer, int length) {
    if (length <= 0) return 0;
    const int want = std::min(length, size_);
    while (GetBufferedCount() < want) {
        const int r = Fill();
        if (r < 0) break;
        if (r == 0) break;
    }
    const int n = std::min(GetBufferedCount(), want);
    if (n == 0) return -1;
    std::memcpy(buffer, rdPtr_, static_cast<size_t>(n));
    return n;
}

int BufferedInputStreamImpl_t::Available() {
    const int n = GetBufferedCount();
    // What the buffer holds can be read without waiting; asking the stream under it as well would cost
    // a system call on every look at a socket's buffered bytes.
    if (n > 0) return n;
    const int a = in_.Available();
    if (a < 0) return n > 0 ? n : -1;
    return static_cast<long long>(n) + a > INT_MAX ? INT_MAX : n + a;
}

long long BufferedInputStreamImpl_t::Skip(long long n) {
    if (n <= 0) return 0;
    const long long fromBuffer = std::min<long long>(n, GetBufferedCount());
    rdPtr_ += fromBuffer;
    if (fromBuffer == n) return n;
    return fromBuffer + in_.Skip(n - fromBuffer);
}

void BufferedInputStreamImpl_t::Close() {
    rdPtr_ = rdEnd_ = buf_.get();
    in_.Close();
}

}  // namespace KaPaxIo
