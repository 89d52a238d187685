/*
 * Lets several consumers read one connection input stream in turn. The sequencer hands out
 * SeqInputStream substreams, each holding a turn element from Next(); a substream waits on that
 * element before its first read and then reads through the shared stream. While it holds its turn,
 * a substream mirrors the inner stream's buffered window in rdPtr_ and rdEnd_. WindowLoan writes
 * the position back before each call on the inner stream and takes the new window afterwards.
 * Closing a substream returns its window and then drops its element; closing the sequencer waits
 * for outstanding turns and then closes the shared stream.
 */
#include "KaNuvHttp/InputStreamSequencer.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/InputStreamSequencerImpl.h"
#include "KaNuvHttp/SeqInputStream.h"
#include "KaNuvHttp/SeqInputStreamImpl.h"

namespace KaNuvHttp {

// Hands the window back to the connection stream for one call on it, and takes
// the stream's new window afterwards, whether the call returns or throws.
class SeqInputStreamImpl::WindowLoan {
public:
    // Returning the window on construction and borrowing on destruction brackets one inner call,
    // so bytes consumed through the mirror are counted before the inner stream reads.
    explicit WindowLoan(SeqInputStreamImpl& s) noexcept : s_(s) { s_.ReturnWindow(); }
    ~WindowLoan() { s_.BorrowWindow(); }
    WindowLoan(const WindowLoan&) = delete;
    WindowLoan& operator=(const WindowLoan&) = delete;

private:
    SeqInputStreamImpl& s_;
};

SeqInputStreamImpl::SeqInputStreamImpl(const KaPaxIo::InputStream_t& in, std::unique_ptr<SeqElement> element)
    : in_(in), element_(std::move(element)) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqInputStreamImpl constructor");
}

SeqInputStreamImpl::~SeqInputStreamImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqInputStreamImpl destructor");
    try {
        Close();
    } catch (...) {
    }
}

// The write-back happens only if the inner end still matches and the saved position lies inside
// the inner window; if the inner buffer was refilled meanwhile, the stale position is dropped. The
// mirror is emptied in every case.
void SeqInputStreamImpl::ReturnWindow() noexcept {
    KaPaxIo::InputStreamImpl_t* inner = in_.GetImpl();
    // Only a window that is still the stream's own is handed back; the stream may
    // have been read behind our back through another handle.
    if (inner && rdPtr_ && rdEnd_ == inner->rdEnd_ && rdPtr_ >= inner->rdPtr_ && rdPtr_ <= inner->rdEnd_)
        inner->rdPtr_ = rdPtr_;
    rdPtr_ = rdEnd_ = nullptr;
}

// A closed substream, or one whose turn has not come, gets an empty window and so reads nothing
// through it.
void SeqInputStreamImpl::BorrowWindow() noexcept {
    KaPaxIo::InputStreamImpl_t* inner = in_.GetImpl();
    if (open_ && acquired_ && inner) {
        rdPtr_ = inner->rdPtr_;
        rdEnd_ = inner->rdEnd_;
    } else {
        rdPtr_ = rdEnd_ = nullptr;
    }
}

void SeqInputStreamImpl::Acquire() {
    if (acquired_) return;
    // Blocks until the turn arrives; a false result means the turn will not be granted, and the
    // read fails as a closed substream.
    if (!element_->Wait())
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
    acquired_ = true;
    // Acquiring happens once; later calls return at the first line.
    BorrowWindow();
}

int SeqInputStreamImpl::Read(char* buffer, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
    Acquire();
    // The loan's destructor retakes the window even when the inner read throws.
    WindowLoan loan(*this);
    return in_.Read(buffer, length);
}

int SeqInputStreamImpl::ReadByteSlow() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Error(KaNuvCore::Messages::InputSubstreamClosed));
    Acquire();
    WindowLoan loan(*this);
    return in_.Read();
}

// Never blocks. Before the turn arrives it returns 0, unless the element reports an abort, which
// fails like a closed substream.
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
        // This acquires without BorrowWindow; the loan below returns an empty mirror and borrows
        // the fresh window when the call ends.
        acquired_ = true;
    }
    WindowLoan loan(*this);
    return in_.Available();
}

void SeqInputStreamImpl::Close() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SeqInputStreamImpl::Close()");
    if (open_) {
        // The window goes back before the turn is released, so the next substream starts from the
        // position this one reached.
        ReturnWindow();
        open_ = false;
        acquired_ = false;
        // Releases the turn; one never taken waits for it first.
        element_.reset();
    }
    // Drops this substream's handle to the shared stream without closing it, even when the
    // substream was already closed.
    in_ = KaPaxIo::InputStream_t();
}

SeqInputStream::SeqInputStream(SeqInputStreamImpl* impl) : KaPaxIo::InputStream_t(impl) {}

SeqInputStream::~SeqInputStream() = default;

// closeWaitMs is passed unchanged to SequencerImpl.
InputStreamSequencerImpl::InputStreamSequencerImpl(const KaPaxIo::InputStream_t& in, int closeWaitMs)
    : SequencerImpl(closeWaitMs), in_(in) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl constructor");
}

InputStreamSequencerImpl::~InputStreamSequencerImpl() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl destructor");
    // The destructor only drops its handle before waiting; unlike Close, it does not close the
    // shared stream.
    in_ = KaPaxIo::InputStream_t();
    try {
        CloseAndWait();
    } catch (...) {
    }
}

// Each substream gets the element that Next() returns and reads only after that element's Wait
// succeeds.
KaPaxIo::InputStream_t InputStreamSequencerImpl::Create() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "InputStreamSequencer");
    std::unique_ptr<SeqElement> turn = Next();
    return SeqInputStream(new SeqInputStreamImpl(in_, std::move(turn)));
}

void InputStreamSequencerImpl::Close() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "InputStreamSequencerImpl::Close()");
    // Repeated calls return at once; the base is waited on only while it still reports open, and
    // the shared stream is closed after any wait.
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

InputStreamSequencerImpl* InputStreamSequencer::operator->() const {
    return static_cast<InputStreamSequencerImpl*>(impl);
}

}  // namespace KaNuvHttp
