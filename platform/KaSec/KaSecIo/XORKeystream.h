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
#include <memory>
#include <string_view>
#include <openssl/evp.h>

namespace KaSecIo {

class XORKeystream {
public:
    static constexpr int BlockSize = 32;

    // Throws KaSecCore::SecCoreException when SHA-256 is not available.
    explicit XORKeystream(std::string_view key);
    XORKeystream(const XORKeystream&) = delete;
    XORKeystream& operator=(const XORKeystream&) = delete;
    ~XORKeystream();

    // XORs the next `length` keystream bytes over `data` in place.
    void Apply(char* data, int length);
    // Keystream bytes used so far.
    std::uint64_t GetPosition() const noexcept { return position_; }

private:
    void NextBlock();

    struct MdCtxFree {
        void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
    };
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> keyed_;  // hash state after the key
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> work_;
    unsigned char block_[BlockSize] = {};
    int used_ = BlockSize;
    std::uint64_t counter_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace KaSecIo
