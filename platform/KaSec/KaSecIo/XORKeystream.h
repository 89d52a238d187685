// The keystream of the library's scrambling streams. Stored body files and peers
// depend on it, so it must never change:
//
//   block(i) = SHA-256(key || i as 64-bit big-endian), i = 0, 1, 2, ...
//   keystream = block(0) || block(1) || ...
//   output byte n = input byte n XOR keystream byte n
//
// This is scrambling, not encryption: the key is known to both ends (for "NUVBody"
// bodies it is a fixed text) and nothing authenticates the data. It keeps casual
// readers and content scanners from seeing bodies in the clear, nothing more.
#pragma once
#include <cstdint>
#include <string_view>

namespace KaSecIo {

class XORKeystream {
public:
    static constexpr int BlockSize = 32;

    explicit XORKeystream(std::string_view key);
    XORKeystream(const XORKeystream&) = delete;
    XORKeystream& operator=(const XORKeystream&) = delete;
    ~XORKeystream();

    // XORs the next `length` keystream bytes over `data` in place.
    void Apply(char* data, int length);
    // Keystream bytes used so far.
    std::uint64_t GetPosition() const noexcept { return position_; }

private:
    // Blocks made in one go when a call needs that many: the XOR then runs over long stretches.
    static constexpr int BatchBlocks = 16;
    static constexpr int HashBlockBytes = 64;

    void MakeBlocks(int count);

    // Every block hashes the same key: the hash state after the key's whole 64-byte blocks is
    // kept, and each block hashes only the prepared rest (the key's last bytes, the block number
    // and the padding: one or two 64-byte blocks) from that state.
    std::uint32_t prefix_[8] = {};
    unsigned char tail_[2 * HashBlockBytes] = {};
    int tailBlocks_ = 1;
    int counterAt_ = 0;  // where the block number goes in tail_
    unsigned char stream_[BatchBlocks * BlockSize] = {};
    int made_ = 0;  // keystream bytes in stream_
    int used_ = 0;  // of them used
    std::uint64_t counter_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace KaSecIo
