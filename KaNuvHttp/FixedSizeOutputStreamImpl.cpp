/*
 * Holds a wrapped output stream to an exact byte count. Write forwards data only while it fits in
 * what remains and then subtracts it, and Close reports an error if fewer bytes were written than
 * promised. After Close, Write and Flush throw an already-closed IOException, and a second Close
 * does nothing.
 */
#include "KaNuvHttp/FixedSizeOutputStream.h"

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/FixedSizeOutputStreamImpl.h"

namespace KaNuvHttp {

FixedSizeOutputStreamImpl::FixedSizeOutputStreamImpl(const KaPaxIo::OutputStream_t& out, int length)
    : FilterOutputStreamImpl_t(out), remaining_(length) {}

FixedSizeOutputStreamImpl::~FixedSizeOutputStreamImpl() = default;

// Always throws; the caller passes its own __LINE__ so the trace points at the refused call.
void FixedSizeOutputStreamImpl::FailClosed(int line) {
    KaNuvCore::Messages::Throw<KaPaxIo::IOException_t>(
        KaNuvCore::ExceptionTracer::Http, "KaPaxIo::IOException_t",
        KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "FixedSizeOutputStream", __FILE__, line);
}

void FixedSizeOutputStreamImpl::Write(const char* data, int length) {
    if (!open_) FailClosed(__LINE__);
    if (length <= 0) return;
    // An overrunning write is refused whole and nothing is forwarded: with 3 left, a 5-byte write
    // throws and 3 still remain.
    if (length > remaining_)
        KaNuvCore::Messages::Throw<KaPaxMsg::IllegalArgumentError_t>(
            KaNuvCore::ExceptionTracer::Http, "KaPaxMsg::IllegalArgumentError_t",
            KaNuvCore::Messages::Error(KaNuvCore::Messages::FixedSizeTooMuch), __FILE__, __LINE__);
    FilterOutputStreamImpl_t::Write(data, length);
    // Subtracted only after the inner write returns, so an inner write that throws leaves the
    // count unchanged.
    remaining_ -= length;
}

void FixedSizeOutputStreamImpl::Flush() {
    if (!open_) FailClosed(__LINE__);
    FilterOutputStreamImpl_t::Flush();
}

void FixedSizeOutputStreamImpl::Close() {
    if (!open_) return;
    // Cleared before the inner Close, so a throw from it or from the short-count check below still
    // leaves the stream closed and a repeat Close silent.
    open_ = false;
    FilterOutputStreamImpl_t::Close();
    if (remaining_ > 0)
        KaNuvCore::Messages::Throw<KaPaxMsg::IllegalStateError_t>(
            KaNuvCore::ExceptionTracer::Http, "KaPaxMsg::IllegalStateError_t",
            KaNuvCore::Messages::Error(KaNuvCore::Messages::FixedSizeTooLittle), __FILE__, __LINE__);
}

FixedSizeOutputStream::FixedSizeOutputStream(const KaPaxIo::OutputStream_t& stream, int length)
    : KaPaxIo::FilterOutputStream_t(new FixedSizeOutputStreamImpl(stream, length)) {}

FixedSizeOutputStream::~FixedSizeOutputStream() = default;

}  // namespace KaNuvHttp
