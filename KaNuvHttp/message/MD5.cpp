/*
 * Computes an MD5 digest incrementally. Update gathers input into 64-byte blocks and runs
 * Transform on each full block, keeping the total bit count in two 32-bit words. Final pads the
 * message, appends the bit count, writes the 16-byte digest little-endian and then zeroes all
 * state. The state is not reinitialised afterwards, so a new digest needs a new object.
 */
#include "KaNuvHttp/MD5.h"

#include <cstring>

namespace KaNuvHttp {

namespace {

// The four round mixing functions; Rotl rotates left, and n here is always between 4 and 23.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and sine-derived constants of the four rounds.
constexpr int Shifts[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
constexpr uint32_t SineConstants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Writes each word low byte first, filling 4 * words bytes.
void EncodeLE(unsigned char* out, const uint32_t* in, int words) {
    for (int i = 0; i < words; ++i) {
        out[4 * i] = static_cast<unsigned char>(in[i]);
        out[4 * i + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[4 * i + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[4 * i + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

}  // namespace

// state_ starts at the standard MD5 initial words; count_ is the message length in bits, low word
// first.
MD5::MD5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, count_{0, 0}, buffer_{} {}

void MD5::Transform(const unsigned char block[64]) {
    // The block read as 16 little-endian words.
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // The round (i / 16) picks the mixing function and the order in which message words are
        // used, e.g. i = 17 gives g = (85 + 1) % 16 = 6.
        switch (i / 16) {
            case 0:
                f = F(b, c, d);
                g = i;
                break;
            case 1:
                f = G(b, c, d);
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = H(b, c, d);
                g = (3 * i + 5) % 16;
                break;
            default:
                f = I(b, c, d);
                g = (7 * i) % 16;
                break;
        }
        // Each step produces a new b and rotates the other three registers along by one.
        uint32_t next = b + Rotl(a + f + SineConstants[i] + x[g], Shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding the block's result onto the running state chains each block to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void MD5::Update(const unsigned char* input, unsigned int length) {
    if (length == 0) return;
    // Bytes already waiting in buffer_: bit count / 8, mod 64. After 70 bytes, count_[0] is 560
    // and index is 6.
    unsigned int index = (count_[0] >> 3) & 0x3F;
    // length << 3 can wrap. A wrapped sum is smaller than bitsLow, which detects the carry, and
    // length >> 29 adds the top bits that the shift dropped.
    uint32_t bitsLow = static_cast<uint32_t>(length) << 3;
    count_[0] += bitsLow;
    if (count_[0] < bitsLow) ++count_[1];
    count_[1] += static_cast<uint32_t>(length) >> 29;

    // If the input can finish the buffered block, that block is completed, whole 64-byte blocks
    // are hashed straight from input, and the rest is buffered from 0. With index 6 and length
    // 100: 58 bytes complete the block, 121 < 100 fails, and 42 bytes are buffered.
    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (length >= partLen) {
        std::memcpy(&buffer_[index], input, partLen);
        Transform(buffer_);
        for (i = partLen; i + 63 < length; i += 64) Transform(&input[i]);
        index = 0;
    }
    std::memcpy(&buffer_[index], &input[i], length - i);
}

void MD5::Final(unsigned char digest[16]) {
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // Encoded before padding so that the appended length excludes the padding itself.
    EncodeLE(bits, count_, 2);
    unsigned int index = (count_[0] >> 3) & 0x3F;
    // Padding brings the length to 56 mod 64 so the 8 count bytes end a block: index 55 pads 1
    // byte, index 56 pads 64.
    unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    Update(padding, padLen);
    Update(bits, 8);
    EncodeLE(digest, state_, 4);
    // Zeroes state, count and buffer so nothing of the message stays in the object.
    std::memset(state_, 0, sizeof state_);
    std::memset(count_, 0, sizeof count_);
    std::memset(buffer_, 0, sizeof buffer_);
}

}  // namespace KaNuvHttp
