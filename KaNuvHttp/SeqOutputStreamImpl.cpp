/*
 * Writes one turn's share of a shared output stream. The first Write or Flush blocks in the
 * element's Wait until the turn comes, then writes straight to the shared stream. Close gives the
 * turn up by destroying the element and drops the stream without closing it, so any later Write or
 * Flush throws OutputSubstreamClosed.
 */
#include "KaNuvHttp/SeqOutputStreamImpl.h"

#include "KaNuvCore/TraceSite.h"
#include "KaNuvCore/Messages.h"

namespace KaNuvHttp {

SeqOutputStreamImpl::SeqOutputStreamImpl(const KaPaxIo::OutputStream_t& out, std::unique_ptr<SeqElement> element)
    : out_(out), element_(std::move(element)) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqOutputStreamImpl constructor");
}

SeqOutputStreamImpl::~SeqOutputStreamImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqOutputStreamImpl destructor");
    try {
        Close();
    } catch (...) {
    }
}

void SeqOutputStreamImpl::FailClosed(int line) {
    KaNuvCore::Messages::Throw<KaPaxIo::IOException_t>(
        KaNuvCore::ExceptionTracer::Http, "KaPaxIo::IOException_t",
        KaNuvCore::Messages::Error(KaNuvCore::Messages::OutputSubstreamClosed), __FILE__, line);
}

void SeqOutputStreamImpl::Acquire() {
    if (acquired_) return;
    // Wait returns false once the element has been released, and the sub-stream then fails as
    // closed.
    if (!element_->Wait()) FailClosed(__LINE__);
    // Remembered so that later writes skip the element entirely.
    acquired_ = true;
}

void SeqOutputStreamImpl::Write(const char* data, int length) {
    if (!open_) FailClosed(__LINE__);
    Acquire();
    out_.Write(data, length);
}

void SeqOutputStreamImpl::Flush() {
    if (!open_) FailClosed(__LINE__);
    Acquire();
    out_.Flush();
}

void SeqOutputStreamImpl::Close() {
    if (open_) {
        open_ = false;
        acquired_ = false;
        // Destroying the element releases its turn, letting the next sub-stream go ahead.
        element_.reset();
    }
    // Runs even when the sub-stream is already closed; the shared stream is only dropped here, and
    // closing it is left to the sequencer's Close.
    out_ = KaPaxIo::OutputStream_t();
}

}  // namespace KaNuvHttp
