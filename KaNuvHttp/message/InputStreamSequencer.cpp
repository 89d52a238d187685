/*
 * Splits one input stream into sub-streams that read it one after another: each sub-stream holds a
 * turn (a SeqElement taken from SequencerImpl) and blocks on its first read until that turn is
 * granted. All sub-streams share the sequencer's input handle and differ only in when they may use
 * it. Closing a sub-stream releases its turn so the next one can proceed, and Reopen gives a
 * closed sub-stream a fresh turn. Closing the sequencer waits out the outstanding turns while
 * SequencerImpl reports open, then closes the shared input. InputStreamSequencer forwards each
 * call to its InputStreamSequencerImpl.
 */
#include "KaNuvHttp/InputStreamSequencer.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/InputStreamSequencerImpl.h"
#include "KaNuvHttp/message/SeqInputStream.h"
#include "KaNuvHttp/message/SeqInputStreamImpl.h"

namespace KaNuvHttp {

SeqInputStreamImpl::SeqInputStreamImpl(const KaPaxIo::InputStream_t& in, std::unique_ptr<SeqElement> element)
    : in_(in), element_(std::move(element)) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqInputStreamImpl constructor");
}

// A sub-stream dropped without Close still releases its turn here; anything Close throws is
// swallowed because a destructor must not throw.
SeqInputStreamImpl::~SeqInputStreamImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqInputStreamImpl destructor");
    try {
        Close();
    } catch (...) {
    }
}

// Only the first read of a turn waits: once Wait succeeds, acquired_ skips it. A false Wait means
// the turn will never come, and the read fails with an IOException.
void SeqInputStreamImpl::Acquire() {
    if (acquired_) return;
    if (!element_->Wait())
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
    acquired_ = true;
}

// Throws once closed; otherwise waits for the turn, then reads the shared input directly.
int SeqInputStreamImpl::Read(char* buffer, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
    Acquire();
    return in_.Read(buffer, length);
}

int SeqInputStreamImpl::ReadByteSlow() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
    Acquire();
    return in_.Read();
}

// Never blocks. Without the turn it polls with TryWait and reports 0 bytes, so a poller sees 0
// until its turn starts; it throws only if the turn was aborted.
int SeqInputStreamImpl::Available() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
    if (!acquired_) {
        if (!element_->TryWait()) {
            if (element_->IsAborted())
                NUV_THROW(KaPaxIo::IOException_t, Http,
                          KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
            return 0;
        }
        acquired_ = true;
    }
    return in_.Available();
}

// Only the first Close releases the turn, but every call drops this sub-stream's handle to the
// shared input.
void SeqInputStreamImpl::Close() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqInputStreamImpl::Close()");
    if (open_) {
        open_ = false;
        // Reset so that after a Reopen the next read waits for the new turn.
        acquired_ = false;
        // Releases the turn; one never taken waits for it first.
        // Releases the turn (one never taken waits for it first); failures swallowed, as when
        // the element goes.
        try {
            element_->Release();
        } catch (...) {
        }
    }
    in_ = KaPaxIo::InputStream_t();
}

// Loads the next turn into the same element before reinstalling the input, so reads stay blocked
// until that turn is granted. InputStreamSequencerImpl::Reopen checks first that the sequencer is
// still open.
void SeqInputStreamImpl::Reopen(const KaPaxIo::InputStream_t& in, SequencerImpl& sequencer) {
    sequencer.NextInto(*element_);
    in_ = in;
    acquired_ = false;
    open_ = true;
}

SeqInputStream::SeqInputStream(SeqInputStreamImpl* impl) : KaPaxIo::InputStream_t(impl) {}

SeqInputStream::~SeqInputStream() = default;

InputStreamSequencerImpl::InputStreamSequencerImpl(const KaPaxIo::InputStream_t& in, int closeWaitMs)
    : SequencerImpl(closeWaitMs), in_(in) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl constructor");
}

// Drops its handle to the input without calling Close on it, unlike Close, then waits out
// outstanding turns, swallowing failures.
InputStreamSequencerImpl::~InputStreamSequencerImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl destructor");
    in_ = KaPaxIo::InputStream_t();
    try {
        CloseAndWait();
    } catch (...) {
    }
}

void InputStreamSequencerImpl::Reopen(SeqInputStreamImpl& stream) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "InputStreamSequencer");
    stream.Reopen(in_, *this);
}

// Each call takes a new turn and wraps it with a share of the same input; throws once the
// sequencer is closed.
KaPaxIo::InputStream_t InputStreamSequencerImpl::Create() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "InputStreamSequencer");
    std::unique_ptr<SeqElement> turn = Next();
    return SeqInputStream(new SeqInputStreamImpl(in_, std::move(turn)));
}

// Repeat calls return at once. Turns are waited out only while SequencerImpl reports open; the
// shared input is then closed and dropped.
void InputStreamSequencerImpl::Close() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl::Close()");
    if (!open_) return;
    if (IsOpen()) CloseAndWait();
    in_.Close();
    in_ = KaPaxIo::InputStream_t();
    open_ = false;
}

InputStreamSequencer::InputStreamSequencer(const KaPaxIo::InputStream_t& stream, int closeWaitMs) {
    NUV_CREATE_IMPL(InputStreamSequencerImpl, Http, "InputStreamSequencer::InputStreamSequencer", stream, closeWaitMs);
}

InputStreamSequencer::~InputStreamSequencer() = default;

KaPaxIo::InputStream_t InputStreamSequencer::Create() {
    return NUV_IMPL(InputStreamSequencerImpl, Http, "InputStreamSequencer::Create()")->Create();
}

void InputStreamSequencer::Close() {
    NUV_IMPL(InputStreamSequencerImpl, Http, "InputStreamSequencer::Close()")->Close();
}

// The static_cast relies on impl having been created as an InputStreamSequencerImpl by the
// constructor's NUV_CREATE_IMPL.
InputStreamSequencerImpl* InputStreamSequencer::operator->() const {
    return static_cast<InputStreamSequencerImpl*>(impl);
}

}  // namespace KaNuvHttp
