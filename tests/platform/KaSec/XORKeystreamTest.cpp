// The scrambling keystream must give the bytes it always gave: stored body files and peers that
// read "NUVBody" bodies depend on them. Every case is checked against digests taken from the first
// form of the keystream (one digest context per block) and against a plain computation of the
// formula, for keys on both sides of the lengths where the hashed text spans one or two blocks.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>
#include "KaSecIo/XORKeystream.h"

namespace {

std::string Hex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (size_t i = 0; i < n; ++i) {
        h += digits[data[i] >> 4];
        h += digits[data[i] & 15];
    }
    return h;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    return Hex(digest, length);
}

// The formula written out: SHA-256(key || 64-bit big-endian block number) per 32 bytes.
std::string ReferenceKeystream(const std::string& key, uint64_t offset, size_t length) {
    std::string out;
    for (uint64_t block = offset / 32; out.size() < offset % 32 + length; ++block) {
        std::string text = key;
        for (int i = 0; i < 8; ++i) text += static_cast<char>(block >> (56 - 8 * i));
        unsigned char digest[32];
        unsigned int n = 0;
        EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr), 1);
        out.append(reinterpret_cast<const char*>(digest), n);
    }
    return out.substr(static_cast<size_t>(offset % 32), length);
}

// The keystream bytes from `offset` for `length`, taken through Apply in pieces of `piece` bytes
// (the bytes before `offset` in pieces too, so that the reading starts in the middle of a block).
std::string Keystream(const std::string& key, uint64_t offset, size_t length, size_t piece) {
    KaSecIo::XORKeystream keystream(key);
    std::string skipped(static_cast<size_t>(offset), '\0');
    for (size_t at = 0; at < skipped.size(); at += piece)
        keystream.Apply(skipped.data() + at, static_cast<int>(std::min(piece, skipped.size() - at)));
    std::string out(length, '\0');
    for (size_t at = 0; at < out.size(); at += piece)
        keystream.Apply(out.data() + at, static_cast<int>(std::min(piece, out.size() - at)));
    EXPECT_EQ(keystream.GetPosition(), offset + length);
    return out;
}

std::string KeyOfLength(size_t n) {
    std::string key;
    for (size_t i = 0; i < n; ++i) key += static_cast<char>('a' + i % 26);
    return key;
}

struct GoldenCase {
    std::string key;
    uint64_t offset;
    size_t length;
    size_t piece;
    const char* sha256;  // of the keystream bytes, as the first form of the keystream gave them
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << "key of " << c.key.size() << " bytes, offset " << c.offset << ", length " << c.length << ", pieces of "
        << c.piece;
}

class XORKeystreamGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(XORKeystreamGolden, GivesTheBytesOfTheFirstFormAndOfTheFormula) {
    const GoldenCase& c = GetParam();
    const std::string bytes = Keystream(c.key, c.offset, c.length, c.piece);
    EXPECT_EQ(Sha256Hex(bytes), c.sha256);
    EXPECT_TRUE(bytes == ReferenceKeystream(c.key, c.offset, c.length));
}

// Key lengths around the places where key, block number and padding take one or two hashed
// blocks (47/48, 55/56, 63/64) and above one block; a key with every byte value 0 to 255.
std::string AllBytes() {
    std::string key;
    for (int i = 0; i < 256; ++i) key += static_cast<char>(i);
    return key;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, XORKeystreamGolden,
    testing::Values(
        GoldenCase{"NUVBody", 0, 44, 44, "0aba8b2bf70ce2c75e88af5a2c46fb0c037b605c9a8edcdd2b68ef22aaad1f5b"},
        GoldenCase{"NUVBody", 5, 1000, 7, "e16c9945d1b4f1167012b9ad6eb5ddc42307df0dc966cf7d058ce66556d82f2f"},
        GoldenCase{"snfd1/snf1A", 0, 102400, 65536, "fd8b61fff3cdea85b469174ffc69c2d8c438873a7539a164879dfc4739b3ce49"},
        GoldenCase{"snfd1/snf1A", 31, 4097, 1, "b42e48cf51a5c37722133cce8bd6c5087b8ea9dc6d0adcb7cbd1175547f10b9c"},
        GoldenCase{"snfd1/snf1A", 33, 31, 64, "8872b3cb7a8a363ab861f6dd0aecf36845a1691ba5dbf7896d7aee9c0bb0def0"},
        GoldenCase{"snfd12/snfFFFFFFFF", 100, 100003, 4096,
                   "99fefd1793c49a428d941a99f0225e64b74b38a6110252d5f39226cf10afcdfd"},
        GoldenCase{"", 0, 1000, 1000, "529d132551c0d7b7f137c39fce61f608de27036f121d9967bcaa48153e76b26d"},
        GoldenCase{"", 17, 333, 13, "f71829fe67fc79ee9a01d4b5ac17b7d330f0f4ae81989f3b6c7ec7aecd539d5a"},
        GoldenCase{KeyOfLength(1), 0, 65, 3, "90d41f04b70b3641fe783e8e3fe969c741d16a017596052a07003ecf4d9fb0d8"},
        GoldenCase{KeyOfLength(47), 0, 1000, 100, "bcbe1936a55a7a9f487de41fc219cf49a956321ab7ecb785efb84c1e7f47e055"},
        GoldenCase{KeyOfLength(48), 1, 1000, 100, "b024bdf2fd5c13670dd413c5ecbd2639b9378cd6b3c63f34be94a608b5266e4c"},
        GoldenCase{KeyOfLength(55), 2, 1000, 100, "4b75ab26ce4e1b65742a00147dfa8e1abde9cbd9db981e1cf32465845a9ea641"},
        GoldenCase{KeyOfLength(56), 3, 1000, 100, "2375abf04f39d76865f895ad1833f919b805103813d304541f4e8ab46d3a15c0"},
        GoldenCase{KeyOfLength(63), 4, 1000, 100, "58302deac6866e4fea3f3f9a5b0bb61de0754695a3957f8d0d4eb12d9cd3e27e"},
        GoldenCase{KeyOfLength(64), 5, 1000, 100, "c29ce76833ba6b66c0a7d3efed4febd94a2082484cca97174fae26a484f72e26"},
        GoldenCase{KeyOfLength(65), 6, 1000, 100, "adf6913c45416d5b8703832ca5421a878bb40879aea360945b277cf582395934"},
        GoldenCase{KeyOfLength(111), 7, 1000, 100, "84e73ad23b998f62568ab9e847699a7eeecfdc55bd05b508da806728207cafab"},
        GoldenCase{KeyOfLength(112), 8, 1000, 100, "d68fc0bf2cbf013d091b2118f6505fe3abaad519fc34207d553538aed67cbeec"},
        GoldenCase{KeyOfLength(128), 9, 1000, 100, "ee3a95926dc0357a97954ca5cac0f25ea153be66eed9562071a35bb9625a6229"},
        GoldenCase{KeyOfLength(300), 10, 5000, 999, "1d56769b8bd98fdbbc0aeb368eaf44205c0658ff1543f50edcf9a22582e3247e"},
        GoldenCase{AllBytes(), 0, 3000, 31, "3b5b1f6af2a4947e58e0c7f478968d448c64e45c5a89711795e7aa664b19e296"},
        GoldenCase{std::string("a\0b", 3), 64, 64, 32,
                   "72a9ca01abc200542984377ee1be36f083f2afedf8b38651c592b7b4f01e9030"},
        GoldenCase{"snfd1/snf1", 2000000, 200003, 65536,
                   "2d41a0a4add1f2f08003b2284cf2c57678d0d87d68117baae1f68bc0beef0565"}));

}  // namespace
