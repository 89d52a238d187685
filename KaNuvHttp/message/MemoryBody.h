// The bytes of a body held in memory (a memory-based request body, a memory-based response), kept
// once: in pieces that never move to grow, the large ones mapped from the system each on its own, so
// that their memory goes back to the system with them. Read from the front, a piece goes as soon as
// its last byte is read or written out. Every piece counts towards one process-wide total of the
// bodies held in memory, which a request body must fit within its server's budget.
// One thread uses a body at a time; the process-wide total is shared.
#pragma once
#include <cstddef>
#include <deque>
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class MemoryBody {
public:
    // The first piece of a body of unknown size; each further piece doubles, up to PieceBytes.
    static constexpr size_t FirstPieceBytes = 4096;
    static constexpr size_t PieceBytes = 1024 * 1024;
    // From this size on a piece is mapped from the system on its own instead of taken from the heap.
    static constexpr size_t MappedPieceBytes = 64 * 1024;

    MemoryBody() = default;
    ~MemoryBody() { Clear(); }
    MemoryBody(const MemoryBody&) = delete;
    MemoryBody& operator=(const MemoryBody&) = delete;

    // Bytes that all bodies of the process hold or have reserved now.
    static long long TotalHeld() noexcept;

    // Makes sure that this body may grow to `totalBytes` while the process-wide total stays within
    // `limit` (negative: no bound), counting them now; false, with nothing counted, when they do not
    // fit. `limit` also bounds any growth beyond them.
    bool Reserve(long long totalBytes, long long limit) noexcept;
    // Appends the bytes, in a new piece when the last one is full (sized for `expected` more bytes
    // when that is above 0). False, with nothing appended, when the new piece would take the
    // process-wide total past the limit given to Reserve.
    bool Append(const char* data, size_t length, size_t expected = 0);
    // The free room of the last piece, which a reader may fill and then Commit.
    char* Room(size_t& size) noexcept;
    void Commit(size_t length) noexcept;
    // The body is whole: what was reserved and is not held goes back to the process-wide total.
    void Seal() noexcept;

    // Bytes not read yet.
    size_t Size() const noexcept { return size_; }
    // Bytes this body counts in the process-wide total now (held or reserved).
    long long Counted() const noexcept { return counted_; }
    // Up to `length` bytes from the front; each piece goes once read. 0 when nothing is left.
    size_t Read(char* buffer, size_t length) noexcept;
    // Writes every byte not read yet to `out`, each piece going once written.
    void WriteTo(const KaPaxIo::OutputStream_t& out);
    // Lets every piece and the reservation go.
    void Clear() noexcept;

private:
    struct Piece {
        char* data;
        size_t capacity;
        size_t begin;
        size_t end;
        bool mapped;
    };

    // A new last piece of `capacity` bytes; false when it does not fit within the limit.
    bool AddPiece(size_t capacity);
    void DropFront() noexcept;
    // Gives back what is counted beyond the pieces held (and beyond the reservation while unsealed).
    void GiveBack() noexcept;

    std::deque<Piece> pieces_;
    size_t size_ = 0;
    // Bytes of the pieces held, and bytes this body counts in the process-wide total.
    long long held_ = 0;
    long long counted_ = 0;
    // Counted for the body whatever it holds, until Seal.
    long long reserved_ = 0;
    long long limit_ = -1;
    size_t lastCapacity_ = 0;
};

}  // namespace KaNuvHttp
