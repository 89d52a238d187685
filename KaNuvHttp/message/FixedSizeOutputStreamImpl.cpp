/*
 * Holds a body to exactly its announced length. Write passes data through only while it fits in
 * what remains. Close closes the stream below before it complains about any shortfall.
 */
#include "KaNuvHttp/FixedSizeOutputStream.h"

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/message/FixedSizeOutputStreamImpl.h"

namespace KaNuvHttp {

FixedSizeOutputStreamImpl::FixedSizeOutputStreamImpl(const KaPaxIo::OutputStream_t& out, int length)
    : FilterOutputStreamImpl_t(out), remaining_(length) {}

FixedSizeOutputStreamImpl::~FixedSizeOutputStreamImpl() = default;

void FixedSizeOutputStreamImpl::Write(const char* data, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "FixedSizeOutputStream");
    if (length <= 0) return;
    // A write that would overrun is refused whole: with 4 bytes left, a write of 5 sends nothing
    // and leaves 4.
    if (length > remaining_)
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::FixedSizeTooMuch));
    FilterOutputStreamImpl_t::Write(data, length);
    remaining_ -= length;
}

void FixedSizeOutputStreamImpl::Flush() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "FixedSizeOutputStream");
    FilterOutputStreamImpl_t::Flush();
}

void FixedSizeOutputStreamImpl::Close() {
    if (!open_) return;
    // Cleared before the stream below is closed, so a second Close returns quietly and the
    // too-little error is thrown only once, after the stream below is closed.
    open_ = false;
    FilterOutputStreamImpl_t::Close();
    if (remaining_ > 0)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::FixedSizeTooLittle));
}

FixedSizeOutputStream::FixedSizeOutputStream(const KaPaxIo::OutputStream_t& stream, int length)
    : KaPaxIo::FilterOutputStream_t(new FixedSizeOutputStreamImpl(stream, length)) {}

FixedSizeOutputStream::~FixedSizeOutputStream() = default;

}  // namespace KaNuvHttp
