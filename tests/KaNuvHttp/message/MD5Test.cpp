/*
 * Checks the MD5 class against OpenSSL's EVP digest for every length from 0 to 300 bytes of seeded
 * random data, each length fed through Update in random pieces.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "KaNuvHttp/MD5.h"

// Lengths around the 56- and 64-byte padding boundaries, fed in uneven pieces,
// against an independent implementation.
TEST(MD5, MatchesOpenSslAcrossBlockBoundaries) {
    std::mt19937 rng(11);
    std::string data(300, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    for (size_t n = 0; n <= data.size(); ++n) {
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), n, expected, &len, EVP_md5(), nullptr), 1);
        KaNuvHttp::MD5 md5;
        size_t at = 0;
        while (at < n) {
            // Pieces of 0 to 69 bytes, so empty updates and pieces that cross a 64-byte block both
            // occur; min keeps the last piece inside n.
            size_t piece = std::min(n - at, static_cast<size_t>(rng() % 70));
            md5.Update(reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<unsigned>(piece));
            at += piece;
        }
        unsigned char digest[16];
        md5.Final(digest);
        ASSERT_EQ(0, std::memcmp(digest, expected, 16)) << "length " << n;
    }
}
