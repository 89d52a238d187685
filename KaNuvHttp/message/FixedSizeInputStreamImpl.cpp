/*
 * Limits reads from the wrapped stream to the announced body length and drains the rest on Close.
 * Read and Available count down remaining_, and Read returns -1 once it reaches zero. Read throws
 * with the missing count when the stream below fails first. Close reads away what is left, marks
 * the filter closed and closes the stream below, after which Read and Available throw.
 */
#include "KaNuvHttp/FixedSizeInputStream.h"

#include <algorithm>

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/message/FixedSizeInputStreamImpl.h"

namespace KaNuvHttp {

FixedSizeInputStreamImpl::FixedSizeInputStreamImpl(const KaPaxIo::InputStream_t& in, int length)
    : FilterInputStreamImpl_t(in), length_(length), remaining_(length) {}

FixedSizeInputStreamImpl::~FixedSizeInputStreamImpl() = default;

int FixedSizeInputStreamImpl::Read(char* buffer, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "FixedSizeInputStream");
    // The end check comes first, so a finished body answers -1 even to a read of zero bytes.
    if (remaining_ <= 0) return -1;
    if (length <= 0) return 0;
    int n = in_.Read(buffer, std::min(remaining_, length));
    if (n < 0) {
        // What is missing goes with the failure, after the text that callers know it by.
        KaPaxMsg::MessageList_t messages(KaPaxMsg::CreateWarn_t("FilterInputStream"));
        // Worked: a 100-byte body whose stream fails after 60 bytes reports 40 bytes missing of
        // 100.
        messages.Add(KaNuvCore::Messages::Error(KaNuvCore::Messages::BodyCutShort) << remaining_ << length_);
        NUV_THROW(KaPaxIo::IOException_t, Http, messages);
    }
    remaining_ -= n;
    return n;
}

int FixedSizeInputStreamImpl::Available() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "FixedSizeInputStream");
    if (remaining_ <= 0) return 0;
    return std::max(0, std::min(remaining_, in_.Available()));
}

void FixedSizeInputStreamImpl::Close() {
    if (!open_) return;
    // Drain the unread rest so that a sequencer sub-stream below passes its turn on
    // with the connection positioned after the body.
    char scratch[DrainBufferBytes];
    try {
        while (remaining_ > 0) {
            int n = in_.Read(scratch, std::min(remaining_, static_cast<int>(sizeof scratch)));
            if (n < 0)
                remaining_ = 0;
            else
                remaining_ -= n;
        }
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        // An interrupted drain still closes both layers before the exception goes on, while an
        // EOFException only ends the drain.
        open_ = false;
        FilterInputStreamImpl_t::Close();
        throw;
    } catch (const KaPaxIo::EOFException_t&) {
    }
    open_ = false;
    FilterInputStreamImpl_t::Close();
}

FixedSizeInputStream::FixedSizeInputStream(const KaPaxIo::InputStream_t& stream, int length)
    : KaPaxIo::FilterInputStream_t(new FixedSizeInputStreamImpl(stream, length)) {}

FixedSizeInputStream::~FixedSizeInputStream() = default;

}  // namespace KaNuvHttp
