// Gathering of a transfer's blocks: a body or a file is read block by block into one larger
// buffer, which is written on in one piece, so that a bulk transfer makes few large writes to
// the disk and to the connection instead of one per block.
#pragma once
#include <algorithm>

namespace KaNuvFx {

// The most bytes gathered before they are written on; a larger block is gathered alone.
constexpr int FxGatherBytes = 256 * 1024;

// The room that gathers blocks of `blockBytes`: a whole number of blocks, at least one.
inline int FxGatherRoom(int blockBytes) { return std::max(1, FxGatherBytes / blockBytes) * blockBytes; }

// Reads `in` into the `roomBytes` at `room`, in reads of at most `blockBytes`, until the room is
// full or the stream ends (`ended` set); the count gathered. A failing read first hands the bytes
// gathered to `write`, so that they are kept as if each block had been written on as it came,
// then goes on.
template <class In, class Write>
int FxGatherBlocks(In& in, char* room, int roomBytes, int blockBytes, bool& ended, Write&& write) {
    int fill = 0;
    try {
        while (fill < roomBytes) {
            const int n = in.Read(room + fill, std::min(blockBytes, roomBytes - fill));
            if (n < 0) {
                ended = true;
                break;
            }
            fill += n;
        }
    } catch (...) {
        if (fill > 0) write(room, fill);
        throw;
    }
    return fill;
}

}  // namespace KaNuvFx
