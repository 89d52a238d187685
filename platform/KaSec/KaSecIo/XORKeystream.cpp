// The block hash goes through OpenSSL's one-block SHA-256 transform: the digest interface would
// copy a context, pad and finish for every 32 bytes of keystream.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "KaSecIo/XORKeystream.h"
#include <openssl/sha.h>
#include <algorithm>
#include <cstring>

namespace KaSecIo {

namespace {

void PutBigEndian64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

}  // namespace

XORKeystream::XORKeystream(std::string_view key) {
    SHA256_CTX keyed;
    SHA256_Init(&keyed);
    const size_t whole = key.size() / HashBlockBytes * HashBlockBytes;
    // Whole blocks only: they leave nothing in the context's buffer, its state is all there is.
    SHA256_Update(&keyed, key.data(), whole);
    std::memcpy(prefix_, keyed.h, sizeof prefix_);
    const size_t rest = key.size() - whole;
    std::memcpy(tail_, key.data() + whole, rest);
    counterAt_ = static_cast<int>(rest);
    // The rest, 8 bytes of block number, the 0x80 byte and the 8-byte bit length.
    tailBlocks_ = rest + 8 + 1 + 8 <= HashBlockBytes ? 1 : 2;
    tail_[rest + 8] = 0x80;
    PutBigEndian64(tail_ + tailBlocks_ * HashBlockBytes - 8, (static_cast<std::uint64_t>(key.size()) + 8) * 8);
}

XORKeystream::~XORKeystream() = default;

void XORKeystream::MakeBlocks(int count) {
    SHA256_CTX work;
    for (int b = 0; b < count; ++b) {
        PutBigEndian64(tail_ + counterAt_, counter_++);
        std::memcpy(work.h, prefix_, sizeof prefix_);
        SHA256_Transform(&work, tail_);
        if (tailBlocks_ == 2) SHA256_Transform(&work, tail_ + HashBlockBytes);
        unsigned char* out = stream_ + b * BlockSize;
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t word = work.h[i];
            out[4 * i] = static_cast<unsigned char>(word >> 24);
            out[4 * i + 1] = static_cast<unsigned char>(word >> 16);
            out[4 * i + 2] = static_cast<unsigned char>(word >> 8);
            out[4 * i + 3] = static_cast<unsigned char>(word);
        }
    }
    made_ = count * BlockSize;
    used_ = 0;
}

void XORKeystream::Apply(char* data, int length) {
    // A run of bytes at a time, up to the end of the blocks made: the inner loop has no test for
    // a block's end, and the compiler XORs it in wide words.
    for (int i = 0; i < length;) {
        if (used_ == made_) {
            // As many blocks as the rest of this call needs, up to a batch: nothing is made
            // beyond the block the call ends in.
            const int needed = (length - i + BlockSize - 1) / BlockSize;
            MakeBlocks(std::min(BatchBlocks, needed));
        }
        const int run = std::min(made_ - used_, length - i);
        unsigned char* out = reinterpret_cast<unsigned char*>(data + i);
        const unsigned char* key = stream_ + used_;
        for (int k = 0; k < run; ++k) out[k] = static_cast<unsigned char>(out[k] ^ key[k]);
        used_ += run;
        i += run;
    }
    if (length > 0) position_ += static_cast<std::uint64_t>(length);
}

}  // namespace KaSecIo
