// The block hash goes through a one-block SHA-256 compression from a kept state: the digest
// interface would copy a context, pad and finish for every 32 bytes of keystream. With the
// processor's SHA instructions, eight independent blocks go through the compression side by side,
// which hides the latency of each round's instruction behind the others'.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "KaSecIo/XORKeystream.h"
#include <openssl/sha.h>
#include <algorithm>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KASEC_SHA_EXTENSIONS 1
#endif

namespace KaSecIo {

namespace {

void PutBigEndian64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

void PutBigEndianWords(unsigned char* out, const std::uint32_t* words) {
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(words[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(words[i]);
    }
}

// Blocks hashed side by side with the SHA instructions.
constexpr int Lanes = 8;

#ifdef KASEC_SHA_EXTENSIONS
alignas(16) const std::uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool HasShaExtensions() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    }();
    return has;
}

// SHA-256 compression of one 64-byte block for each of Lanes states: state[l] (the words a to h)
// takes block data[l].
__attribute__((target("sha,sse4.1,ssse3"))) void CompressLanes(std::uint32_t (*state)[8],
                                                               const unsigned char* const* data) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[Lanes], cdgh[Lanes], abefIn[Lanes], cdghIn[Lanes], w[Lanes][4];
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l) {
        const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l]));
        const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l] + 4));
        const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
        abef[l] = abefIn[l] = _mm_alignr_epi8(cdab, efgh, 8);
        cdgh[l] = cdghIn[l] = _mm_blend_epi16(efgh, cdab, 0xF0);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(RoundConstants + 4 * g));
#pragma GCC unroll 8
        for (int l = 0; l < Lanes; ++l) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + 16 * g)), byteSwap);
            } else {
                m = _mm_sha256msg1_epu32(w[l][g & 3], w[l][(g + 1) & 3]);
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[l][(g + 3) & 3], w[l][(g + 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, w[l][(g + 3) & 3]);
            }
            w[l][g & 3] = m;
            const __m128i x = _mm_add_epi32(m, k);
            cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], x);
            abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(x, 0x0E));
        }
    }
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l) {
        const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[l], abefIn[l]), 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[l], cdghIn[l]), 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}
#else
bool HasShaExtensions() { return false; }
void CompressLanes(std::uint32_t (*)[8], const unsigned char* const*) {}
#endif

}  // namespace

XORKeystream::XORKeystream(std::string_view key, Engine engine)
    : wide_(engine == Engine::Fastest && HasShaExtensions()) {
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
    int b = 0;
    if (wide_) {
        // Eight at a time while eight are wanted; the rest one by one below.
        alignas(16) unsigned char texts[Lanes][2 * HashBlockBytes];
        std::uint32_t states[Lanes][8];
        const unsigned char* blocks[Lanes];
        for (; b + Lanes <= count; b += Lanes) {
            for (int l = 0; l < Lanes; ++l) {
                std::memcpy(texts[l], tail_, static_cast<size_t>(tailBlocks_) * HashBlockBytes);
                PutBigEndian64(texts[l] + counterAt_, counter_++);
                std::memcpy(states[l], prefix_, sizeof prefix_);
                blocks[l] = texts[l];
            }
            CompressLanes(states, blocks);
            if (tailBlocks_ == 2) {
                for (int l = 0; l < Lanes; ++l) blocks[l] = texts[l] + HashBlockBytes;
                CompressLanes(states, blocks);
            }
            for (int l = 0; l < Lanes; ++l) PutBigEndianWords(stream_ + (b + l) * BlockSize, states[l]);
        }
    }
    SHA256_CTX work;
    for (; b < count; ++b) {
        PutBigEndian64(tail_ + counterAt_, counter_++);
        std::memcpy(work.h, prefix_, sizeof prefix_);
        SHA256_Transform(&work, tail_);
        if (tailBlocks_ == 2) SHA256_Transform(&work, tail_ + HashBlockBytes);
        PutBigEndianWords(stream_ + b * BlockSize, work.h);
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
