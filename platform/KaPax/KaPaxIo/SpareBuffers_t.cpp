/*
 * Keeps freed buffers of KeptSize bytes in fixed lists, so Take can hand one out again instead of
 * allocating. Each thread is bound once, round-robin, to one shard, and Take and Give lock only
 * that shard. KeptBytes locks the shards one after another, so its sum is not one snapshot.
 */
#include "KaPaxIo/SpareBuffers_t.h"
#include <atomic>
#include <cstdint>
#include <mutex>

namespace KaPaxIo {

namespace {

struct alignas(64) Shard {
    std::mutex mutex;
    int count = 0;
    char* spares[SpareBuffers_t::PerShard] = {};
};

// Never destroyed: streams of threads that outlive main may still give buffers back.
Shard* const shards = new Shard[SpareBuffers_t::Shards];
std::atomic<std::uint32_t> nextShard{0};

Shard& OwnShard() noexcept {
    // Set on a thread's first call: with 16 shards the 17th thread shares shard 0 with the first.
    thread_local const std::uint32_t own = nextShard.fetch_add(1) % SpareBuffers_t::Shards;
    return shards[own];
}

}  // namespace

std::unique_ptr<char[]> SpareBuffers_t::Take(int size) {
    if (size == KeptSize) {
        Shard& shard = OwnShard();
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.count > 0) return std::unique_ptr<char[]>(shard.spares[--shard.count]);
    }
    return std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
}

void SpareBuffers_t::Give(std::unique_ptr<char[]> buffer, int size) noexcept {
    if (!buffer || size != KeptSize) return;
    Shard& shard = OwnShard();
    std::lock_guard<std::mutex> lock(shard.mutex);
    // A full shard leaves `buffer` owning the memory, which is then freed on return.
    if (shard.count < PerShard) shard.spares[shard.count++] = buffer.release();
}

long SpareBuffers_t::KeptBytes() noexcept {
    long bytes = 0;
    for (int i = 0; i < Shards; ++i) {
        std::lock_guard<std::mutex> lock(shards[i].mutex);
        bytes += static_cast<long>(shards[i].count) * KeptSize;
    }
    return bytes;
}

}  // namespace KaPaxIo
