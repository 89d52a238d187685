/*
 * Unscrambles a wrapped input stream by passing each byte read through the keystream's Apply,
 * either in a private read window or directly in the caller's buffer. Bytes go through Apply once
 * each, in the order the wrapped stream delivers them. Direct reads happen only while the window
 * is empty, so the two paths never reorder bytes. A capacity of 0 means no window at all.
 */
#include "KaSecIo/XORInputStreamImpl.h"

#include <algorithm>
#include <cstring>
#include "KaPaxIo/IOException_t.h"

namespace KaSecIo {

XORInputStreamImpl::XORInputStreamImpl(const KaPaxIo::InputStream_t& in, std::string_view key, int bufferSize)
    : FilterInputStreamImpl_t(in),
      keystream_(key),
      capacity_(bufferSize > 0 ? std::min(bufferSize, MaxBufferBytes) : 0),
      buffer_(capacity_ > 0 ? new char[static_cast<size_t>(capacity_)] : nullptr) {}

XORInputStreamImpl::~XORInputStreamImpl() = default;

// Refills the read window from the wrapped stream; the count, or -1 at its end.
int XORInputStreamImpl::Refill() {
    int r = in_.Read(buffer_.get(), capacity_);
    // A zero-byte read from the wrapped stream counts as its end too.
    if (r <= 0) return -1;
    keystream_.Apply(buffer_.get(), r);
    rdPtr_ = buffer_.get();
    rdEnd_ = rdPtr_ + r;
    return r;
}

int XORInputStreamImpl::Read(char* buffer, int length) {
    if (length < 0 || (length > 0 && !buffer)) throw KaPaxIo::IOException_t("Read with an invalid buffer");
    if (length == 0) return 0;
    // Bytes left in the window are served first without touching the wrapped stream, so a read may
    // return fewer bytes than asked.
    if (rdPtr_ < rdEnd_) {
        int n = std::min(length, static_cast<int>(rdEnd_ - rdPtr_));
        std::memcpy(buffer, rdPtr_, static_cast<size_t>(n));
        rdPtr_ += n;
        return n;
    }
    // A request at least as large as the window skips it: with capacity 8192, a 10000-byte read
    // goes straight into the caller's buffer.
    if (capacity_ == 0 || length >= capacity_) {
        int r = in_.Read(buffer, length);
        if (r <= 0) return -1;
        keystream_.Apply(buffer, r);
        return r;
    }
    if (Refill() < 0) return -1;
    // The recursion goes at most one level deep: after a successful refill the window is
    // non-empty, so the first branch returns.
    return Read(buffer, length);
}

int XORInputStreamImpl::ReadByteSlow() {
    // Without a window, the base class's single-byte path is used.
    if (capacity_ == 0) return InputStreamImpl_t::ReadByteSlow();
    if (rdPtr_ >= rdEnd_ && Refill() < 0) return -1;
    // The cast makes byte 0xFF read as 255, distinct from the end value -1.
    return static_cast<unsigned char>(*rdPtr_++);
}

int XORInputStreamImpl::Available() {
    int window = static_cast<int>(rdEnd_ - rdPtr_);
    int more = in_.Available();
    // When the wrapped stream cannot tell, only the window counts, or -1 if it is empty.
    if (more < 0) return window > 0 ? window : -1;
    // The sum is capped at 0x7FFFFFFF: a window of 100 with 0x7FFFFFFF more gives 0x7FFFFFFF.
    return window + std::min(more, 0x7FFFFFFF - window);
}

void XORInputStreamImpl::Close() {
    // The window is emptied so later reads cannot return buffered bytes; the buffer memory stays
    // allocated.
    rdPtr_ = rdEnd_ = nullptr;
    in_.Close();
}

}  // namespace KaSecIo
