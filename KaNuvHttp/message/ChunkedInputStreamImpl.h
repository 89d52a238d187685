// Decoder of the chunked transfer coding. Its whole parsing state lives in the
// members, so a read time-out of the wrapped stream in the middle of a size line
// or trailer leaves it ready to go on with the next Read.
#pragma once
#include "KaPaxIo/FilterInputStreamImpl_t.h"

namespace KaNuvHttp {

class ChunkedInputStreamImpl : public KaPaxIo::FilterInputStreamImpl_t {
public:
    // Longest size line (with its extensions) and longest trailer accepted; a longer
    // one is a malformed size line, so a peer cannot keep the reader busy forever.
    static constexpr int MaxSizeLineBytes = 4096;
    static constexpr int MaxTrailerBytes = 8192;
    // Scratch buffer with which Close drains the rest of the body.
    static constexpr int DrainBufferBytes = 1024;

    explicit ChunkedInputStreamImpl(const KaPaxIo::InputStream_t& in);
    ~ChunkedInputStreamImpl() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;

private:
    enum class ChunkState { ExpectSize, InChunk, AfterDataCR, LastChunk, Done };
    // Position inside a size line (BeforeSize to CrInExtension) or the trailer.
    enum class LineState {
        BeforeSize,
        InSize,
        BlanksAfterSize,
        CrAfterSize,
        InExtension,
        CrInExtension,
        TrailerLineStart,
        InTrailerLine,
        CrAtTrailerLineStart,
        CrInTrailerLine,
    };

    // Why a size line, the CRLF after a chunk's data or the trailer failed; the cause the failure
    // carries. A size line and a trailer line end in CRLF alone and hold no control byte but a tab.
    enum class SizeLineFault { Malformed, Ended, SizeLineTooLong, TrailerTooLong };

    void ReadSizeLine();
    void SkipTrailer();
    void StartSizeLine();
    // Both end the body for good: later reads return -1 and Close does not drain.
    [[noreturn]] void FailSizeLine(SizeLineFault fault);
    [[noreturn]] void FailData(bool insideData);

    bool open_ = true;
    ChunkState chunkState_ = ChunkState::ExpectSize;
    LineState lineState_ = LineState::BeforeSize;
    // Bytes of the current chunk still to deliver; the size accumulator while a size line is read.
    int remaining_ = 0;
    // Bytes of the current size line or of the trailer so far.
    int lineLength_ = 0;
};

}  // namespace KaNuvHttp
