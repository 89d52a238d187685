/*
 * Stores appended bytes in a chain of pieces whose sizes grow with the body, and reads them back
 * in order. Each full piece is freed once it has been read whole. Append and Read share the piece
 * list, so a reader may find the last piece partly filled and take only what is there.
 */
#include "KaNuvHttp/client/MemoryBodyStream.h"
#include <algorithm>
#include <climits>
#include <cstring>

namespace KaNuvHttp {

void MemoryBodyStream::Append(const char* data, int length) {
    while (length > 0) {
        if (pieces_.empty() || pieces_.back().used == pieces_.back().size) {
            // Each new piece is as large as the body so far, kept between 16384 bytes and 1 MiB:
            // pieces of 16384, 16384, 32768, 65536 and so on.
            const long long next = std::clamp<long long>(length_, FirstPieceBytes, MaxPieceBytes);
            Piece piece;
            piece.bytes = std::make_unique<char[]>(static_cast<size_t>(next));
            piece.size = static_cast<int>(next);
            pieces_.push_back(std::move(piece));
            capacity_ += next;
        }
        Piece& last = pieces_.back();
        const int take = std::min(length, last.size - last.used);
        std::memcpy(last.bytes.get() + last.used, data, static_cast<size_t>(take));
        last.used += take;
        length_ += take;
        data += take;
        length -= take;
    }
}

int MemoryBodyStream::Read(char* buffer, int length) {
    if (length <= 0) return 0;
    int copied = 0;
    while (copied < length && readPiece_ < pieces_.size()) {
        Piece& piece = pieces_[readPiece_];
        const int take = std::min(length - copied, piece.used - readAt_);
        // Zero means the current piece holds no unread bytes yet but is not full, so Append may
        // still add to it and it must stay.
        if (take == 0) break;
        std::memcpy(buffer + copied, piece.bytes.get() + readAt_, static_cast<size_t>(take));
        copied += take;
        readAt_ += take;
        if (readAt_ == piece.size) {
            // Full and read whole: its memory goes now, not with the response.
            piece.bytes.reset();
            ++readPiece_;
            readAt_ = 0;
        }
    }
    read_ += copied;
    // -1 whenever nothing at all was copied, including when the body read so far is simply used
    // up.
    return copied == 0 ? -1 : copied;
}

int MemoryBodyStream::Available() { return static_cast<int>(std::min<long long>(length_ - read_, INT_MAX)); }

int MemoryBodyStream::ReadByteSlow() {
    char c;
    return Read(&c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

}  // namespace KaNuvHttp
