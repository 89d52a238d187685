// The body of a memory-based response, kept in pieces that never move to grow and read from where
// they lie. A body near the cap of such a response so takes about the cap and one piece, where one
// block grown by doubling and then copied into the stream it is read from would take twice the cap
// at its peak. Not a MemoryBody: those count towards the process-wide total that bounds a server's
// request bodies, and an answer to this process as a client must take nothing from that budget.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>
#include "KaPaxIo/InputStreamImpl_t.h"

namespace KaNuvHttp {

class MemoryBodyStream final : public KaPaxIo::InputStreamImpl_t {
public:
    // The first piece; each next one is as large as all before it, up to MaxPieceBytes.
    static constexpr int FirstPieceBytes = 16384;
    static constexpr int MaxPieceBytes = 1024 * 1024;

    MemoryBodyStream() = default;
    MemoryBodyStream(const MemoryBodyStream&) = delete;
    MemoryBodyStream& operator=(const MemoryBodyStream&) = delete;

    // Adds `length` bytes at the end; fails only as an allocation does.
    void Append(const char* data, int length);
    // Bytes appended.
    long long Length() const noexcept { return length_; }
    // Bytes allocated for them: at most Length() and one piece.
    long long Capacity() const noexcept { return capacity_; }

    int Read(char* buffer, int length) override;
    int Available() override;
    int ReadByteSlow() override;

private:
    struct Piece {
        std::unique_ptr<char[]> bytes;
        int size = 0;
        int used = 0;
    };

    std::vector<Piece> pieces_;
    long long length_ = 0;
    long long capacity_ = 0;
    // Where reading stands: the piece, the offset in it, and the bytes read so far.
    size_t readPiece_ = 0;
    int readAt_ = 0;
    long long read_ = 0;
};

}  // namespace KaNuvHttp
