// The storage of stream buffers given back while their stream waits (a kept-alive connection
// between two requests), kept a little while for the next stream that needs one: the buffers of
// a busy server then change hands instead of being freed and allocated per request, and a
// waiting connection still holds none. Bounded for the whole process, however many connections
// and threads there are; buffers of another size than the one kept are freed as ever.
#pragma once
#include <memory>

namespace KaPaxIo {

class SpareBuffers_t {
public:
    // The size of the buffers kept: the default of the buffered streams.
    static constexpr int KeptSize = 8192;
    // Lists the spares are kept in, each with its own lock; a thread uses one of them.
    static constexpr int Shards = 16;
    // Spares per list: at most Shards * PerShard * KeptSize bytes (1 MiB) wait in all.
    static constexpr int PerShard = 8;

    SpareBuffers_t() = delete;

    // A buffer of `size` bytes, a spare one when there is one.
    static std::unique_ptr<char[]> Take(int size);
    // Keeps `buffer` (of `size` bytes) for a later Take, or frees it when the list is full.
    static void Give(std::unique_ptr<char[]> buffer, int size) noexcept;
    // Bytes of the spares waiting now (memory that belongs to no stream).
    static long KeptBytes() noexcept;
};

}  // namespace KaPaxIo
