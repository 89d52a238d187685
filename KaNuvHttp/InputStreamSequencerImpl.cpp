/*
 * Defines the input sequencer's lifecycle and its hand-out of substreams: construction stores the
 * shared stream, Create pairs each new substream with the next turn, Close waits for turns and
 * then closes the stream, and destruction waits without closing it.
 */
#include "KaNuvHttp/InputStreamSequencerImpl.h"

#include "KaNuvCore/TraceSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/SeqInputStream.h"

namespace KaNuvHttp {

InputStreamSequencerImpl::InputStreamSequencerImpl(const KaPaxIo::InputStream_t& in, int closeTimeout)
    : SequencerImpl(closeTimeout), in_(in) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl constructor");
}

InputStreamSequencerImpl::~InputStreamSequencerImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl destructor");
    in_ = KaPaxIo::InputStream_t();
    try {
        // Exceptions are swallowed, since the destructor must not throw.
        CloseAndWait();
    } catch (...) {
    }
}

KaPaxIo::InputStream_t InputStreamSequencerImpl::Create() {
    // Traces and throws through Messages::Throw, passing the component, exception name, file and
    // line explicitly.
    if (!open_)
        KaNuvCore::Messages::Throw<KaPaxIo::IOException_t>(
            KaNuvCore::ExceptionTracer::Http, "KaPaxIo::IOException_t",
            KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "InputStreamSequencer", __FILE__,
            __LINE__);
    std::unique_ptr<SeqElement> turn = Next();
    return SeqInputStream(new SeqInputStreamImpl(in_, std::move(turn)));
}

void InputStreamSequencerImpl::Close() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl::Close()");
    if (!open_) return;
    // Waiting comes before closing the shared stream, so substreams still holding turns are not
    // cut off mid-read.
    if (IsOpen()) CloseAndWait();
    in_.Close();
    in_ = KaPaxIo::InputStream_t();
    open_ = false;
}

}  // namespace KaNuvHttp
