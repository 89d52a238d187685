// Decoder of the chunked transfer coding. Its whole parsing state lives in the
// members, so a read time-out of the wrapped stream in the middle of a size line
// or trailer leaves it ready to go on with the next Read.
#pragma once
#include "KaPaxIo/FilterInputStreamImpl_t.h"

namespace KaNuvHttp {

class ChunkedInputStreamImpl : public KaPaxIo::FilterInputStreamImpl_t {
public:
    // Longest size line (with its extensions) and longest trailer accepted.
    static constexpr int MaxSizeLineLength = 4096;
    static constexpr int MaxTrailerLength = 8192;

    explicit ChunkedInputStreamImpl(const KaPaxIo::InputStream_t& in);
    ~ChunkedInputStreamImpl() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;

private:
    enum ChunkState : int { ExpectSize = 0, InChunk = 1, AfterDataCR = 2, LastChunk = 3, Done = 4 };

    void ReadSizeLine();
    void SkipTrailer();
    [[noreturn]] void FailSizeLine(int line);
    [[noreturn]] void FailData(bool insideData, int line);

    bool open_ = true;
    int chunkState_ = ExpectSize;
    // Position inside a size line (0..5) or the trailer (6..8).
    int lineState_ = 0;
    // Bytes of the current chunk still to deliver; the size accumulator while a size line is read.
    int remaining_ = 0;
    // Bytes of the current size line or of the trailer so far.
    int lineLength_ = 0;
};

}  // namespace KaNuvHttp
