/*
 * Decodes an HTTP chunked body read from the wrapped stream. For each chunk, Read moves
 * chunkState_ from ExpectSize through InChunk and AfterDataCR back to ExpectSize; a zero size
 * leads to LastChunk and then Done. ReadSizeLine and SkipTrailer advance lineState_ one byte at a
 * time, using remaining_ and lineLength_ as accumulators. Every parse failure sets Done before
 * throwing EOFException_t, so later reads report end of stream.
 */
#include "KaNuvHttp/ChunkedInputStream.h"

#include <algorithm>
#include <climits>

#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/ChunkedInputStreamImpl.h"

namespace KaNuvHttp {

namespace ChunkedInputStreamImpl_LNS {

// Value of one hex digit in either case, or -1 for any other byte.
int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Line states of a size line and of the trailer.
enum : int {
    BeforeSize = 0,
    InSize = 1,
    BlanksAfterSize = 2,
    CrAfterSize = 3,
    InExtension = 4,
    CrInExtension = 5,
    TrailerLineStart = 6,
    InTrailerLine = 7,
    CrAtTrailerLineStart = 8,
};

}  // namespace ChunkedInputStreamImpl_LNS

using namespace ChunkedInputStreamImpl_LNS;

ChunkedInputStreamImpl::ChunkedInputStreamImpl(const KaPaxIo::InputStream_t& in) : FilterInputStreamImpl_t(in) {}

ChunkedInputStreamImpl::~ChunkedInputStreamImpl() = default;

// Sets Done first so that a later Read returns -1 and Close does not try to drain.
void ChunkedInputStreamImpl::FailSizeLine(int line) {
    chunkState_ = Done;
    KaNuvCore::Messages::Throw<KaPaxIo::EOFException_t>(KaNuvCore::ExceptionTracer::Http, "KaPaxIo::EOFException_t",
                                                        KaPaxMsg::CreateWarn_t("ChunkedInputStream"), __FILE__, line);
}

void ChunkedInputStreamImpl::FailData(bool insideData, int line) {
    chunkState_ = Done;
    KaNuvCore::Messages::Throw<KaPaxIo::EOFException_t>(
        KaNuvCore::ExceptionTracer::Http, "KaPaxIo::EOFException_t",
        KaNuvCore::Messages::Error(insideData ? KaNuvCore::Messages::ChunkedEndInData
                                              : KaNuvCore::Messages::ChunkedEndAfterData),
        __FILE__, line);
}

// Reads bytes up to the size line's LF, and the LF counts toward MaxSizeLineLength. Extensions
// after ';' are skipped unread. After the size and any blanks, a CR must be followed by LF; inside
// an extension a stray CR is tolerated.
void ChunkedInputStreamImpl::ReadSizeLine() {
    for (;;) {
        int c = in_.Read();
        if (c < 0) FailSizeLine(__LINE__);
        if (++lineLength_ > MaxSizeLineLength) FailSizeLine(__LINE__);
        if (c == '\n') {
            // A line with no size digits, such as a bare LF, is refused.
            if (lineState_ == BeforeSize) FailSizeLine(__LINE__);
            // A size of zero marks the last chunk; the trailer then counts its length from zero.
            if (remaining_ > 0) {
                chunkState_ = InChunk;
            } else {
                chunkState_ = LastChunk;
                lineState_ = TrailerLineStart;
                lineLength_ = 0;
            }
            NUV_TRACE(GetHttpTracer, 9, "ChunkedInputStream: new chunk size = " << remaining_);
            return;
        }
        switch (lineState_) {
            case BeforeSize:
            case InSize: {
                int digit = HexValue(c);
                if (digit >= 0) {
                    // A size beyond 31 bits is refused rather than wrapped.
                    if (remaining_ > (INT_MAX - digit) / 16) FailSizeLine(__LINE__);
                    // For example, "1a" gives 0*16+1 = 1, then 1*16+10 = 26.
                    remaining_ = remaining_ * 16 + digit;
                    lineState_ = InSize;
                } else if (lineState_ == BeforeSize) {
                    FailSizeLine(__LINE__);
                } else if (c == ' ' || c == '\t') {
                    lineState_ = BlanksAfterSize;
                } else if (c == '\r') {
                    lineState_ = CrAfterSize;
                } else if (c == ';') {
                    lineState_ = InExtension;
                } else {
                    FailSizeLine(__LINE__);
                }
                break;
            }
            case BlanksAfterSize:
                if (c == '\r')
                    lineState_ = CrAfterSize;
                else if (c == ';')
                    lineState_ = InExtension;
                else if (c != ' ' && c != '\t')
                    FailSizeLine(__LINE__);
                break;
            // Only LF may follow this CR, and LF is handled above, so any byte here fails.
            case CrAfterSize: FailSizeLine(__LINE__);
            case InExtension:
                if (c == '\r') lineState_ = CrInExtension;
                break;
            // A CR not followed by LF inside an extension is taken as extension text.
            case CrInExtension: lineState_ = InExtension; break;
            // Trailer states cannot occur while a size line is read.
            default: FailSizeLine(__LINE__);
        }
    }
}

// Skips trailer lines until an empty one, which ends with LF or CR LF at a line start. lineLength_
// counts the whole trailer, not one line, against MaxTrailerLength. For "X: y\r\n\r\n", the CR LF
// after "y" returns to TrailerLineStart and the second CR LF ends the trailer.
void ChunkedInputStreamImpl::SkipTrailer() {
    for (;;) {
        int c = in_.Read();
        if (c < 0) FailSizeLine(__LINE__);
        if (++lineLength_ > MaxTrailerLength) FailSizeLine(__LINE__);
        switch (lineState_) {
            case TrailerLineStart:
                if (c == '\n') return;
                lineState_ = c == '\r' ? CrAtTrailerLineStart : InTrailerLine;
                break;
            case InTrailerLine:
                if (c == '\n') lineState_ = TrailerLineStart;
                break;
            case CrAtTrailerLineStart:
                if (c == '\n') return;
                lineState_ = InTrailerLine;
                break;
            default: FailSizeLine(__LINE__);
        }
    }
}

// Returns at most the rest of the current chunk per call, reading size lines, the CR LF after
// data, and the trailer as it goes; returns -1 once Done.
int ChunkedInputStreamImpl::Read(char* buffer, int length) {
    if (!open_)
        KaNuvCore::Messages::Throw<KaPaxIo::IOException_t>(
            KaNuvCore::ExceptionTracer::Http, "KaPaxIo::IOException_t",
            KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedInputStream", __FILE__, __LINE__);
    // A non-positive length consumes nothing.
    if (length <= 0) return chunkState_ == Done ? -1 : 0;
    for (;;) {
        switch (chunkState_) {
            case ExpectSize: ReadSizeLine(); break;
            // After a chunk's data a CR LF or a bare LF must follow; anything else, including end
            // of stream, is a failure outside the data.
            case InChunk:
                if (remaining_ > 0) {
                    int n = in_.Read(buffer, std::min(remaining_, length));
                    if (n < 0) FailData(true, __LINE__);
                    remaining_ -= n;
                    return n;
                } else {
                    int c = in_.Read();
                    if (c == '\r') {
                        chunkState_ = AfterDataCR;
                    } else if (c == '\n') {
                        chunkState_ = ExpectSize;
                        lineState_ = BeforeSize;
                        lineLength_ = 0;
                    } else {
                        FailData(false, __LINE__);
                    }
                }
                break;
            case AfterDataCR:
                if (in_.Read() != '\n') FailData(false, __LINE__);
                chunkState_ = ExpectSize;
                lineState_ = BeforeSize;
                lineLength_ = 0;
                break;
            // After the trailer, the next pass through the loop returns -1.
            case LastChunk:
                SkipTrailer();
                chunkState_ = Done;
                break;
            default: NUV_TRACE(GetHttpTracer, 9, "ChunkedInputStream: Read(" << length << "): " << -1); return -1;
        }
    }
}

int ChunkedInputStreamImpl::Available() {
    if (!open_)
        KaNuvCore::Messages::Throw<KaPaxIo::IOException_t>(
            KaNuvCore::ExceptionTracer::Http, "KaPaxIo::IOException_t",
            KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedInputStream", __FILE__, __LINE__);
    // Outside chunk data `remaining_` may hold a half-read size, which is no body byte.
    if (chunkState_ != InChunk || remaining_ <= 0) return 0;
    // The wrapped stream's count may exceed the chunk or be negative; both cases are clipped.
    return std::max(0, std::min(remaining_, in_.Available()));
}

// A repeated Close does nothing.
void ChunkedInputStreamImpl::Close() {
    if (!open_) return;
    NUV_TRACE(GetHttpTracer, 9, "ChunkedInputStream::Close()");
    if (chunkState_ != Done) {
        // Drain the rest of the body so that the connection is positioned after it.
        char scratch[1024];
        try {
            // open_ stays true until draining ends; otherwise Read would refuse with
            // AlreadyClosed.
            while (Read(scratch, sizeof scratch) != -1) {
            }
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            open_ = false;
            FilterInputStreamImpl_t::Close();
            throw;
        } catch (const KaPaxMsg::Exception_t&) {
        }
    }
    // Reached after draining, or after any other failure while draining, which is ignored.
    open_ = false;
    FilterInputStreamImpl_t::Close();
}

ChunkedInputStream::ChunkedInputStream(const KaPaxIo::InputStream_t& stream)
    : KaPaxIo::FilterInputStream_t(new ChunkedInputStreamImpl(stream)) {}

ChunkedInputStream::~ChunkedInputStream() = default;

}  // namespace KaNuvHttp
