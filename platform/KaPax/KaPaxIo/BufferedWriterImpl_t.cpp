/*
 * Collects UTF-16 units in a buffer of size_ units and passes them to the wrapped writer when the
 * next write would not fit, on Flush, on Close, and on destruction unless already closed. Writes
 * of at least the buffer's size flush the buffer and then go straight through.
 */
#include "KaPaxIo/BufferedWriterImpl_t.h"
#include <algorithm>
#include <cstring>
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

BufferedWriterImpl_t::BufferedWriterImpl_t(const Writer_t& out, int size)
    : out_(out), size_(size <= 0 ? DefaultSize : std::min(size, MaxSizeUnits)) {
    if (out_.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("BufferedWriter: the writer is empty");
    buf_ = std::make_unique<unsigned short[]>(static_cast<size_t>(size_));
}

BufferedWriterImpl_t::~BufferedWriterImpl_t() {
    if (closed_) return;
    try {
        FlushBuffer();
    } catch (...) {
    }
}

void BufferedWriterImpl_t::FlushBuffer() {
    if (count_ == 0) return;
    const int n = count_;
    // count_ is cleared before the write, so a failing write drops the buffered units instead of
    // sending them again later.
    count_ = 0;
    out_.Write(buf_.get(), n);
}

void BufferedWriterImpl_t::Write(const unsigned short* text, int length) {
    // Write and Flush throw after Close, while Close itself may be repeated.
    if (closed_) throw IOException_t("BufferedWriter is already closed.");
    if (length <= 0) return;
    if (length >= size_) {
        FlushBuffer();
        out_.Write(text, length);
        return;
    }
    if (length > size_ - count_) FlushBuffer();
    std::memcpy(buf_.get() + count_, text, static_cast<size_t>(length) * sizeof(unsigned short));
    count_ += length;
}

void BufferedWriterImpl_t::Flush() {
    if (closed_) throw IOException_t("BufferedWriter is already closed.");
    FlushBuffer();
    out_.Flush();
}

void BufferedWriterImpl_t::Close() {
    if (closed_) return;
    // Set before flushing, so a failed close is not tried again and the destructor does not flush.
    closed_ = true;
    try {
        FlushBuffer();
    } catch (...) {
        // A failing flush still closes the wrapped writer; a failure of that close is dropped, and
        // the flush failure is rethrown.
        try {
            out_.Close();
        } catch (...) {
        }
        throw;
    }
    out_.Close();
}

}  // namespace KaPaxIo
