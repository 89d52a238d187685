#include "KaNuvHttp/ChunkedInputStream.h"

#include <algorithm>
#include <climits>

#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/ChunkedInputStreamImpl.h"

namespace KaNuvHttp {

namespace {

int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte no chunk extension and no trailer line holds: a control byte other than a tab. A bare LF
// or CR among them would end the line for one reader while another reads on to the CRLF, and the
// two would then split the rest of the connection into different messages.
bool IsLineControl(int c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

ChunkedInputStreamImpl::ChunkedInputStreamImpl(const KaPaxIo::InputStream_t& in) : FilterInputStreamImpl_t(in) {}

ChunkedInputStreamImpl::~ChunkedInputStreamImpl() = default;

void ChunkedInputStreamImpl::FailSizeLine(SizeLineFault fault) {
    chunkState_ = ChunkState::Done;
    // What went wrong goes with the failure, after the text that callers know it by.
    KaPaxMsg::MessageList_t messages(KaPaxMsg::CreateWarn_t("ChunkedInputStream"));
    using KaNuvCore::Messages;
    switch (fault) {
        case SizeLineFault::Malformed: messages.Add(Messages::Error(Messages::ChunkSizeLineMalformed)); break;
        case SizeLineFault::Ended: messages.Add(Messages::Error(Messages::ChunkedEndInSizeLine)); break;
        case SizeLineFault::SizeLineTooLong:
            messages.Add(Messages::Error(Messages::ChunkLineTooLong) << MaxSizeLineBytes);
            break;
        case SizeLineFault::TrailerTooLong:
            messages.Add(Messages::Error(Messages::ChunkLineTooLong) << MaxTrailerBytes);
            break;
    }
    NUV_THROW(KaPaxIo::EOFException_t, Http, messages);
}

void ChunkedInputStreamImpl::FailData(bool insideData) {
    chunkState_ = ChunkState::Done;
    NUV_THROW(KaPaxIo::EOFException_t, Http,
              KaNuvCore::Messages::Error(insideData ? KaNuvCore::Messages::ChunkedEndInData
                                                    : KaNuvCore::Messages::ChunkedEndAfterData));
}

void ChunkedInputStreamImpl::StartSizeLine() {
    chunkState_ = ChunkState::ExpectSize;
    lineState_ = LineState::BeforeSize;
    lineLength_ = 0;
}

void ChunkedInputStreamImpl::ReadSizeLine() {
    for (;;) {
        int c = in_.Read();
        if (c < 0) FailSizeLine(SizeLineFault::Ended);
        if (++lineLength_ > MaxSizeLineBytes) FailSizeLine(SizeLineFault::SizeLineTooLong);
        if (c == '\n') {
            // Only a CRLF ends a size line: a bare LF is refused wherever it stands.
            if (lineState_ != LineState::CrAfterSize && lineState_ != LineState::CrInExtension)
                FailSizeLine(SizeLineFault::Malformed);
            if (remaining_ > 0) {
                chunkState_ = ChunkState::InChunk;
            } else {
                chunkState_ = ChunkState::LastChunk;
                lineState_ = LineState::TrailerLineStart;
                lineLength_ = 0;
            }
            NUV_TRACE(GetHttpTracer, 9, "ChunkedInputStream: new chunk size = " << remaining_);
            return;
        }
        switch (lineState_) {
            case LineState::BeforeSize:
            case LineState::InSize: {
                int digit = HexValue(c);
                if (digit >= 0) {
                    // A size beyond 31 bits is refused rather than wrapped.
                    if (remaining_ > (INT_MAX - digit) / 16) FailSizeLine(SizeLineFault::Malformed);
                    remaining_ = remaining_ * 16 + digit;
                    lineState_ = LineState::InSize;
                } else if (lineState_ == LineState::BeforeSize) {
                    FailSizeLine(SizeLineFault::Malformed);
                } else if (c == ' ' || c == '\t') {
                    lineState_ = LineState::BlanksAfterSize;
                } else if (c == '\r') {
                    lineState_ = LineState::CrAfterSize;
                } else if (c == ';') {
                    lineState_ = LineState::InExtension;
                } else {
                    FailSizeLine(SizeLineFault::Malformed);
                }
                break;
            }
            case LineState::BlanksAfterSize:
                if (c == '\r')
                    lineState_ = LineState::CrAfterSize;
                else if (c == ';')
                    lineState_ = LineState::InExtension;
                else if (c != ' ' && c != '\t')
                    FailSizeLine(SizeLineFault::Malformed);
                break;
            case LineState::CrAfterSize: FailSizeLine(SizeLineFault::Malformed);
            case LineState::InExtension:
                if (c == '\r')
                    lineState_ = LineState::CrInExtension;
                else if (IsLineControl(c))
                    FailSizeLine(SizeLineFault::Malformed);
                break;
            // A CR that is not the line's end is a control byte in the extension.
            case LineState::CrInExtension:
            default: FailSizeLine(SizeLineFault::Malformed);
        }
    }
}

void ChunkedInputStreamImpl::SkipTrailer() {
    // The trailer's lines obey the size line's rule: each ends in CRLF alone, and none holds a
    // control byte but a tab. The empty line that ends the trailer is a CRLF too.
    for (;;) {
        int c = in_.Read();
        if (c < 0) FailSizeLine(SizeLineFault::Ended);
        if (++lineLength_ > MaxTrailerBytes) FailSizeLine(SizeLineFault::TrailerTooLong);
        switch (lineState_) {
            case LineState::TrailerLineStart:
            case LineState::InTrailerLine:
                if (c == '\r')
                    lineState_ = lineState_ == LineState::TrailerLineStart ? LineState::CrAtTrailerLineStart
                                                                           : LineState::CrInTrailerLine;
                else if (IsLineControl(c))
                    FailSizeLine(SizeLineFault::Malformed);
                else
                    lineState_ = LineState::InTrailerLine;
                break;
            case LineState::CrInTrailerLine:
                if (c != '\n') FailSizeLine(SizeLineFault::Malformed);
                lineState_ = LineState::TrailerLineStart;
                break;
            case LineState::CrAtTrailerLineStart:
                if (c != '\n') FailSizeLine(SizeLineFault::Malformed);
                return;
            default: FailSizeLine(SizeLineFault::Malformed);
        }
    }
}

int ChunkedInputStreamImpl::Read(char* buffer, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedInputStream");
    if (length <= 0) return chunkState_ == ChunkState::Done ? -1 : 0;
    for (;;) {
        switch (chunkState_) {
            case ChunkState::ExpectSize: ReadSizeLine(); break;
            case ChunkState::InChunk:
                if (remaining_ > 0) {
                    int n = in_.Read(buffer, std::min(remaining_, length));
                    if (n < 0) FailData(true);
                    remaining_ -= n;
                    return n;
                } else {
                    // The data ends in a CRLF. Another byte there (a bare LF too) means the sizes
                    // do not frame the body: malformed, not an end of the stream.
                    const int c = in_.Read();
                    if (c < 0) FailData(false);
                    if (c != '\r') FailSizeLine(SizeLineFault::Malformed);
                    chunkState_ = ChunkState::AfterDataCR;
                }
                break;
            case ChunkState::AfterDataCR: {
                const int c = in_.Read();
                if (c < 0) FailData(false);
                if (c != '\n') FailSizeLine(SizeLineFault::Malformed);
                StartSizeLine();
                break;
            }
            case ChunkState::LastChunk:
                SkipTrailer();
                chunkState_ = ChunkState::Done;
                break;
            case ChunkState::Done:
                NUV_TRACE(GetHttpTracer, 9, "ChunkedInputStream: Read(" << length << "): " << -1);
                return -1;
        }
    }
}

int ChunkedInputStreamImpl::Available() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedInputStream");
    // Outside chunk data `remaining_` may hold a half-read size, which is no body byte.
    if (chunkState_ != ChunkState::InChunk || remaining_ <= 0) return 0;
    return std::max(0, std::min(remaining_, in_.Available()));
}

void ChunkedInputStreamImpl::Close() {
    if (!open_) return;
    NUV_TRACE(GetHttpTracer, 9, "ChunkedInputStream::Close()");
    if (chunkState_ != ChunkState::Done) {
        // Drain the rest of the body so that the connection is positioned after it.
        char scratch[DrainBufferBytes];
        try {
            while (Read(scratch, sizeof scratch) != -1) {
            }
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            open_ = false;
            FilterInputStreamImpl_t::Close();
            throw;
        } catch (const KaPaxMsg::Exception_t&) {
        }
    }
    open_ = false;
    FilterInputStreamImpl_t::Close();
}

ChunkedInputStream::ChunkedInputStream(const KaPaxIo::InputStream_t& stream)
    : KaPaxIo::FilterInputStream_t(new ChunkedInputStreamImpl(stream)) {}

ChunkedInputStream::~ChunkedInputStream() = default;

}  // namespace KaNuvHttp
