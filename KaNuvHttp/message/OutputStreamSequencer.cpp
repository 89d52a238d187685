/*
 * Hands out output sub-streams that share one connection output and write to it in the order they
 * were created. Each sub-stream holds a SeqElement turn taken from the SequencerImpl base. Its
 * first Write, WriteFile or Flush blocks in Acquire until every earlier turn was released, and its
 * Close releases the turn so the next sub-stream can run. Reopen gives a closed sub-stream a fresh
 * turn in place of a new object. Closing the sequencer waits, within a bound, for outstanding
 * turns and then closes the shared output.
 */
#include "KaNuvHttp/OutputStreamSequencer.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/OutputStreamSequencerImpl.h"
#include "KaNuvHttp/message/SeqOutputStream.h"
#include "KaNuvHttp/message/SeqOutputStreamImpl.h"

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

// Waits only on the first call; later calls return at once while acquired_ holds. A false Wait
// means the turn was aborted by a close or abandon of the sequencer, so the operation fails as if
// the sub-stream were closed.
void SeqOutputStreamImpl::Acquire() {
    if (acquired_) return;
    if (!element_->Wait())
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::OutputSubstreamClosed));
    acquired_ = true;
}

void SeqOutputStreamImpl::Write(const char* data, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::OutputSubstreamClosed));
    Acquire();
    out_.Write(data, length);
}

long long SeqOutputStreamImpl::WriteFile(int fd, long long offset, long long count) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::OutputSubstreamClosed));
    Acquire();
    return out_.WriteFile(fd, offset, count);
}

void SeqOutputStreamImpl::Flush() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::OutputSubstreamClosed));
    Acquire();
    out_.Flush();
}

void SeqOutputStreamImpl::Close() {
    if (open_) {
        open_ = false;
        // acquired_ is reset before the release so that a later Reopen makes the next write wait
        // for its new turn.
        acquired_ = false;
        // Releases the turn (one never taken waits for it first); failures swallowed, as when
        // the element goes.
        try {
            element_->Release();
        } catch (...) {
        }
    }
    // Only this sub-stream's handle is dropped; Close is never called on the shared output here,
    // since the sequencer's own Close does that.
    out_ = KaPaxIo::OutputStream_t();
}

// NextInto runs first because it throws once the sequencer is closed; the sub-stream then stays
// closed with its old state. The element's previous turn must already have been released, as Close
// does.
void SeqOutputStreamImpl::Reopen(const KaPaxIo::OutputStream_t& out, SequencerImpl& sequencer) {
    sequencer.NextInto(*element_);
    out_ = out;
    acquired_ = false;
    open_ = true;
}

SeqOutputStream::SeqOutputStream(SeqOutputStreamImpl* impl) : KaPaxIo::OutputStream_t(impl) {}

SeqOutputStream::~SeqOutputStream() = default;

OutputStreamSequencerImpl::OutputStreamSequencerImpl(const KaPaxIo::OutputStream_t& out, int closeWaitMs)
    : SequencerImpl(closeWaitMs), out_(out) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "OutputStreamSequencerImpl constructor");
}

OutputStreamSequencerImpl::~OutputStreamSequencerImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "OutputStreamSequencerImpl destructor");
    // Unlike Close, the destructor never calls Close on the connection output; it drops the
    // handle, then waits for the turns handed out, swallowing failures.
    out_ = KaPaxIo::OutputStream_t();
    try {
        CloseAndWait();
    } catch (...) {
    }
}

void OutputStreamSequencerImpl::Reopen(SeqOutputStreamImpl& stream) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "OutputStreamSequencer");
    stream.Reopen(out_, *this);
}

KaPaxIo::OutputStream_t OutputStreamSequencerImpl::Create() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "OutputStreamSequencer");
    // Each call takes the next number, so sub-streams created as turns 0, 1 and 2 write strictly
    // in that order.
    std::unique_ptr<SeqElement> turn = Next();
    return SeqOutputStream(new SeqOutputStreamImpl(out_, std::move(turn)));
}

void OutputStreamSequencerImpl::Close() {
    // open_ is this class's own flag, so a second Close returns here; the base may already be
    // closed by Abandon, which the IsOpen check covers.
    if (!open_) return;
    try {
        if (IsOpen()) CloseAndWait();
    } catch (...) {
    }
    try {
        // Closing the connection output is attempted even when waiting for the turns failed.
        if (!out_.IsNull()) out_.Close();
    } catch (...) {
    }
    out_ = KaPaxIo::OutputStream_t();
    open_ = false;
}

OutputStreamSequencer::OutputStreamSequencer(const KaPaxIo::OutputStream_t& stream, int closeWaitMs) {
    NUV_CREATE_IMPL(OutputStreamSequencerImpl, Http, "OutputStreamSequencer::OutputStreamSequencer", stream,
                    closeWaitMs);
}

OutputStreamSequencer::~OutputStreamSequencer() = default;

KaPaxIo::OutputStream_t OutputStreamSequencer::Create() {
    return NUV_IMPL(OutputStreamSequencerImpl, Http, "OutputStreamSequencer::Create()")->Create();
}

void OutputStreamSequencer::Close() {
    NUV_IMPL(OutputStreamSequencerImpl, Http, "OutputStreamSequencer::Close()")->Close();
}

// impl is held as the generic handle pointer and is cast back to the type NUV_CREATE_IMPL stored
// in it.
OutputStreamSequencerImpl* OutputStreamSequencer::operator->() const {
    return static_cast<OutputStreamSequencerImpl*>(impl);
}

}  // namespace KaNuvHttp
