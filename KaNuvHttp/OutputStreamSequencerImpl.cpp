/*
 * Hands out ordered sub-streams that all write to one shared output stream. Each Create draws the
 * next turn from the SequencerImpl base and wraps it, together with the stream, in a
 * SeqOutputStreamImpl that waits for that turn before writing. Close runs the base's CloseAndWait,
 * then closes the shared stream, swallowing exceptions from both steps.
 */
#include "KaNuvHttp/OutputStreamSequencerImpl.h"

#include "KaNuvCore/TraceSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/SeqOutputStream.h"

namespace KaNuvHttp {

OutputStreamSequencerImpl::OutputStreamSequencerImpl(const KaPaxIo::OutputStream_t& out, int closeTimeout)
    : SequencerImpl(closeTimeout), out_(out) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "OutputStreamSequencerImpl constructor");
}

OutputStreamSequencerImpl::~OutputStreamSequencerImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "OutputStreamSequencerImpl destructor");
    // The destructor drops the shared stream before CloseAndWait and never closes it; only Close
    // closes it.
    out_ = KaPaxIo::OutputStream_t();
    try {
        CloseAndWait();
    } catch (...) {
    }
}

KaPaxIo::OutputStream_t OutputStreamSequencerImpl::Create() {
    if (!open_)
        KaNuvCore::Messages::Throw<KaPaxIo::IOException_t>(
            KaNuvCore::ExceptionTracer::Http, "KaPaxIo::IOException_t",
            KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "OutputStreamSequencer", __FILE__,
            __LINE__);
    std::unique_ptr<SeqElement> turn = Next();
    // The turn moves into the sub-stream, so it is released when that sub-stream closes or is
    // destroyed.
    return SeqOutputStream(new SeqOutputStreamImpl(out_, std::move(turn)));
}

void OutputStreamSequencerImpl::Close() {
    // A second Close returns here, so the shared stream is closed at most once.
    if (!open_) return;
    try {
        if (IsOpen()) CloseAndWait();
    } catch (...) {
    }
    try {
        if (!out_.IsNull()) out_.Close();
    } catch (...) {
    }
    out_ = KaPaxIo::OutputStream_t();
    open_ = false;
}

}  // namespace KaNuvHttp
