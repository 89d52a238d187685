/*
 * Encodes UTF-16 text into bytes_ in slices and passes the bytes to the wrapped stream once 8192
 * collect, and on Flush, Close or destruction; after Close, Write and Flush throw.
 */
#include "KaPaxIo/OutputStreamWriterImpl_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

namespace {
constexpr size_t ByteBufSize = 8192;
}

OutputStreamWriterImpl_t::OutputStreamWriterImpl_t(const OutputStream_t& out, const KaPaxCodeset::Codeset_t& codeset)
    : out_(out), encoder_(codeset) {
    if (out_.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("OutputStreamWriter: the stream is empty");
}

OutputStreamWriterImpl_t::~OutputStreamWriterImpl_t() {
    if (closed_) return;
    try {
        encoder_.Finish(bytes_);
        WriteBytes();
    } catch (...) {
    }
}

void OutputStreamWriterImpl_t::WriteBytes() {
    if (bytes_.empty()) return;
    std::string pending;
    // Swapping the bytes out first leaves bytes_ empty even when the stream's Write throws, so
    // those bytes are not written again.
    pending.swap(bytes_);
    out_.Write(pending.data(), static_cast<int>(pending.size()));
}

void OutputStreamWriterImpl_t::Write(const unsigned short* text, int length) {
    if (closed_) throw IOException_t("OutputStreamWriter is already closed.");
    // Encoded in slices so the buffer stays small whatever the length.
    constexpr int Slice = 4096;
    while (length > 0) {
        const int n = length > Slice ? Slice : length;
        encoder_.Encode(text, n, bytes_);
        text += n;
        length -= n;
        if (bytes_.size() >= ByteBufSize) WriteBytes();
    }
}

void OutputStreamWriterImpl_t::Flush() {
    if (closed_) throw IOException_t("OutputStreamWriter is already closed.");
    WriteBytes();
    out_.Flush();
}

void OutputStreamWriterImpl_t::Close() {
    if (closed_) return;
    // Set before the work, so a Close that fails is neither retried nor redone by the destructor.
    closed_ = true;
    try {
        encoder_.Finish(bytes_);
        WriteBytes();
    } catch (...) {
        // The stream is still closed when ending or writing fails, and the first failure is the
        // one rethrown; a second one from Close is dropped.
        try {
            out_.Close();
        } catch (...) {
        }
        throw;
    }
    out_.Close();
}

}  // namespace KaPaxIo
