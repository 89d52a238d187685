/*
 * Scrambles written bytes in an owned buffer and passes them to the wrapped stream. Write copies
 * each piece into buffer_ and XORs it there, so the caller's data stays unchanged, and Drain hands
 * the filled part on. Without gathering, every Write drains before it returns.
 */
#include "KaSecIo/XOROutputStreamImpl.h"

#include <algorithm>
#include <cstring>
#include "KaPaxIo/IOException_t.h"

namespace KaSecIo {

namespace {
constexpr int ScratchSize = 8192;
}

XOROutputStreamImpl::XOROutputStreamImpl(const KaPaxIo::OutputStream_t& out, std::string_view key, int bufferSize)
    : FilterOutputStreamImpl_t(out),
      keystream_(key),
      gather_(bufferSize > 0),
      capacity_(bufferSize > 0 ? std::min(bufferSize, MaxBufferBytes) : ScratchSize),
      buffer_(new char[static_cast<size_t>(capacity_)]) {}

XOROutputStreamImpl::~XOROutputStreamImpl() = default;

void XOROutputStreamImpl::Drain() {
    if (count_ == 0) return;
    out_.Write(buffer_.get(), count_);
    count_ = 0;
}

void XOROutputStreamImpl::Write(const char* data, int length) {
    if (closed_) throw KaPaxIo::IOException_t("Write on a closed scrambling stream");
    if (length < 0 || (length > 0 && !data)) throw KaPaxIo::IOException_t("Write with an invalid buffer");
    while (length > 0) {
        if (count_ == capacity_) Drain();
        int n = std::min(length, capacity_ - count_);
        std::memcpy(buffer_.get() + count_, data, static_cast<size_t>(n));
        keystream_.Apply(buffer_.get() + count_, n);
        count_ += n;
        data += n;
        length -= n;
    }
    if (!gather_) Drain();
}

void XOROutputStreamImpl::Flush() {
    if (closed_) return;
    Drain();
    out_.Flush();
}

void XOROutputStreamImpl::Close() {
    if (closed_) return;
    Drain();
    closed_ = true;
    out_.Close();
}

}  // namespace KaSecIo
