/*
 * Tests the XOR scrambling streams and keystream. Parameterized cases write random data through
 * each writer kind in random pieces and read it back through the matching reader, checking that
 * the length is kept and the bytes come back unchanged. Fixed hex vectors pin the output bytes.
 * Further tests check that applying the keystream in pieces matches applying it at once, that a
 * different key gives other bytes, how writers buffer, that Write fails after Close, and that Skip
 * keeps the keystream aligned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaSecIo/XORBufferedInputStream.h"
#include "KaSecIo/XORBufferedOutputStream.h"
#include "KaSecIo/XORInputStream.h"
#include "KaSecIo/XORKeystream.h"
#include "KaSecIo/XOROutputStream.h"
#include "support/CaseName.h"

namespace {

using KaPaxArray::CharArray_t;
using KaPaxIo::CharArrayInputStream_t;
using KaPaxIo::CharArrayOutputStream_t;
using KaPaxIo::InputStream_t;
using KaPaxIo::OutputStream_t;

// Bytes come from a seeded generator, so each case gets the same data on every run.
std::string RandomBytes(size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string Hex(const char* data, int n) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (int i = 0; i < n; ++i) {
        // The cast keeps chars with the high bit set from becoming negative indices into digits.
        auto b = static_cast<unsigned char>(data[i]);
        h += digits[b >> 4];
        h += digits[b & 15];
    }
    return h;
}

// Writes `data` in random piece sizes (1 .. 2 * `maxPiece`).
void WritePieces(const OutputStream_t& out, const std::string& data, std::mt19937& rng, int maxPiece) {
    size_t pos = 0;
    while (pos < data.size()) {
        // Each piece is between 1 and 2 * maxPiece bytes, cut down to what remains.
        size_t piece = std::min<size_t>(data.size() - pos, 1 + rng() % (2 * maxPiece));
        out.Write(data.data() + pos, static_cast<int>(piece));
        pos += piece;
    }
    // Close lets buffered writers push out the bytes they still hold before the sink is read.
    out.Close();
}

// Reads everything, mixing single-byte and block reads of random sizes.
std::string ReadPieces(const InputStream_t& in, std::mt19937& rng, int maxPiece) {
    std::string result;
    std::string buf(static_cast<size_t>(2 * maxPiece), '\0');
    for (;;) {
        // About one in four reads takes a single byte; a negative result from either kind of read
        // means end of stream.
        if (rng() % 4 == 0) {
            int c = in.Read();
            if (c < 0) break;
            result += static_cast<char>(c);
            continue;
        }
        int want = 1 + static_cast<int>(rng() % (2 * maxPiece));
        int n = in.Read(buf.data(), want);
        if (n < 0) break;
        result.append(buf.data(), static_cast<size_t>(n));
    }
    return result;
}

// Kinds: NuvBody streams take no key; Buffered uses the default constructor arguments;
// BufferedSmall passes a third argument of 7 when writing and 5 when reading, against pieces of up
// to 600 bytes.
enum class Kind { NuvBody, Buffered, BufferedSmall };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::NuvBody: return "NuvBody";
        case Kind::Buffered: return "Buffered";
        case Kind::BufferedSmall: return "BufferedSmall";
    }
    // Reached only for values outside the enum.
    return "Other";
}

OutputStream_t MakeOut(Kind kind, const OutputStream_t& sink, const CharArray_t& key) {
    switch (kind) {
        case Kind::NuvBody: return KaSecIo::XOROutputStream(sink);
        case Kind::Buffered: return KaSecIo::XORBufferedOutputStream(sink, key);
        default: return KaSecIo::XORBufferedOutputStream(sink, key, 7);
    }
}

InputStream_t MakeIn(Kind kind, const InputStream_t& source, const CharArray_t& key) {
    switch (kind) {
        case Kind::NuvBody: return KaSecIo::XORInputStream(source);
        case Kind::Buffered: return KaSecIo::XORBufferedInputStream(source, key);
        default: return KaSecIo::XORBufferedInputStream(source, key, 5);
    }
}

class XORRoundTrip : public ::testing::TestWithParam<std::tuple<Kind, size_t>> {};

TEST_P(XORRoundTrip, InputStreamUndoesOutputStreamAndKeepsLength) {
    auto [kind, size] = GetParam();
    // The seed mixes size and kind, so every case is repeatable and the cases differ from each
    // other.
    std::mt19937 rng(static_cast<unsigned>(size * 31 + static_cast<int>(kind)));
    const std::string plain = RandomBytes(size, rng);
    const CharArray_t key("requests/0000017.body");

    CharArrayOutputStream_t sink;
    WritePieces(MakeOut(kind, sink, key), plain, rng, 300);
    CharArray_t scrambled = sink.ToCharArray();
    // XOR adds no header or padding, so the scrambled length must equal the plain length.
    ASSERT_EQ(static_cast<size_t>(scrambled.GetLength()), size);
    // Size 0 gives two empty strings, and a very short run could match by chance, so the
    // difference is checked only from one full 32-byte block on.
    if (size >= 32) {
        EXPECT_NE(scrambled.ToStdString(), plain);
    }

    std::string back = ReadPieces(MakeIn(kind, CharArrayInputStream_t(scrambled), key), rng, 300);
    EXPECT_EQ(back.size(), plain.size());
    EXPECT_TRUE(back == plain);
}

// Sizes sit around the 32-byte block boundary and go up to 1 MiB; three kinds times seven sizes
// give 21 cases.
INSTANTIATE_TEST_SUITE_P(Sizes, XORRoundTrip,
                         ::testing::Combine(::testing::Values(Kind::NuvBody, Kind::Buffered, Kind::BufferedSmall),
                                            ::testing::Values(0u, 1u, 31u, 32u, 33u, 4095u, 1024u * 1024u)),
                         [](const auto& info) {
                             // The case name is built from the index, the kind's name and the
                             // size.
                             return KaNuvTest::CaseName(info.index, KindName(std::get<0>(info.param)),
                                                        std::to_string(std::get<1>(info.param)));
                         });

// Pins the transform: SHA-256("NUVBody" || 64-bit big-endian counter) blocks XORed
// over the data. Peers and stored files depend on these exact bytes.
TEST(XORStream, NuvBodyFixedVector) {
    const std::string plain = "The quick brown fox jumps over the lazy dog.";
    CharArrayOutputStream_t sink;
    KaSecIo::XOROutputStream out(sink);
    out.Write(plain.data(), static_cast<int>(plain.size()));
    // Flush is called before the sink is read.
    out.Flush();
    EXPECT_EQ(Hex(sink.GetData(), sink.GetLength()),
              "49df7ac1a5a6e0da02854f4e990ca7f11ceae1d387dc2fe3a1e2ef1cb9266421e9a90531b4cead66e106afd8");
}

TEST(XORStream, BufferedFixedVectorIsTheKeystreamOfTheKey) {
    // XOR with zeros leaves the keystream itself, so the expected hex is the first 40 keystream
    // bytes for this key.
    const std::string zeros(40, '\0');
    CharArrayOutputStream_t sink;
    KaSecIo::XORBufferedOutputStream out(sink, CharArray_t("snf/req1.body"));
    out.Write(zeros.data(), 40);
    out.Close();
    EXPECT_EQ(Hex(sink.GetData(), sink.GetLength()),
              "6bb2eb8d892b076f75b7a7ca880163787bf01a11f9f7760144be5d7a92c9f7aba247a3b994e9570b");
}

// Pieces of every size from 1 to 70 bytes, so that runs start and end at every place in a block,
// give the same bytes as one call over the whole, and the fixed vector's first block.
TEST(XORStream, KeystreamInPiecesIsTheKeystreamAtOnce) {
    const std::string zeros(3000, '\0');
    std::string whole = zeros;
    KaSecIo::XORKeystream(std::string_view("snf/req1.body")).Apply(whole.data(), static_cast<int>(whole.size()));
    // The first 32 bytes match the start of the vector in the test above, because the key is the
    // same.
    EXPECT_EQ(Hex(whole.data(), 32), "6bb2eb8d892b076f75b7a7ca880163787bf01a11f9f7760144be5d7a92c9f7ab");
    std::string pieces = zeros;
    KaSecIo::XORKeystream keystream(std::string_view("snf/req1.body"));
    int at = 0;
    // The size cycles from 1 to 70 and back to 1. One full cycle is 2485 bytes; the remaining 515
    // bytes take pieces 1 to 31 (496 bytes) and then a final piece cut to 19.
    for (int size = 1; at < static_cast<int>(pieces.size()); size = size % 70 + 1) {
        const int n = std::min(size, static_cast<int>(pieces.size()) - at);
        keystream.Apply(pieces.data() + at, n);
        at += n;
    }
    // The position counts every byte applied, across all pieces.
    EXPECT_EQ(keystream.GetPosition(), pieces.size());
    EXPECT_TRUE(pieces == whole);
}

TEST(XORStream, ChangedKeyGivesOtherBytesAndDoesNotDecode) {
    std::mt19937 rng(7);
    const std::string plain = RandomBytes(4096, rng);
    auto scramble = [&](const char* key) {
        CharArrayOutputStream_t sink;
        KaSecIo::XORBufferedOutputStream out(sink, CharArray_t(key));
        out.Write(plain.data(), static_cast<int>(plain.size()));
        out.Close();
        return sink.ToCharArray();
    };
    CharArray_t a = scramble("dir/a.body");
    CharArray_t b = scramble("dir/b.body");
    EXPECT_NE(a, b);
    // The same key gives the same bytes each time.
    EXPECT_EQ(a, scramble("dir/a.body"));  // deterministic

    KaSecIo::XORBufferedInputStream wrong(CharArrayInputStream_t(a), CharArray_t("dir/b.body"));
    std::string back(plain.size(), '\0');
    int n = 0;
    // Reads until the buffer is full or Read returns zero or less. With the wrong key, the full
    // length still comes back, but not as the plain bytes.
    for (int r;
         n < static_cast<int>(back.size()) && (r = wrong.Read(back.data() + n, static_cast<int>(back.size()) - n)) > 0;)
        n += r;
    EXPECT_EQ(n, static_cast<int>(plain.size()));
    EXPECT_NE(back, plain);
}

TEST(XORStream, BufferedWriterHoldsBytesUntilFlush) {
    CharArrayOutputStream_t sink;
    // With a third argument of 64, a 3-byte write stays in the writer until Flush.
    KaSecIo::XORBufferedOutputStream out(sink, CharArray_t("k"), 64);
    out.Write("abc", 3);
    EXPECT_EQ(sink.GetLength(), 0);
    out.Flush();
    EXPECT_EQ(sink.GetLength(), 3);
}

TEST(XORStream, NuvBodyWriterPassesEachWriteOnAtOnce) {
    CharArrayOutputStream_t sink;
    KaSecIo::XOROutputStream out(sink);
    // The bytes reach the sink on Write, without a Flush.
    out.Write("abc", 3);
    EXPECT_EQ(sink.GetLength(), 3);
}

TEST(XORStream, WriteAfterCloseThrows) {
    CharArrayOutputStream_t sink;
    KaSecIo::XORBufferedOutputStream out(sink, CharArray_t("k"));
    out.Close();
    // Any Write after Close must raise IOException_t.
    EXPECT_THROW(out.Write("x", 1), KaPaxIo::IOException_t);
}

TEST(XORStream, SkipKeepsTheKeystreamInStep) {
    const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    CharArrayOutputStream_t sink;
    KaSecIo::XOROutputStream out(sink);
    out.Write(plain.data(), static_cast<int>(plain.size()));
    // The sink is read without a Flush or Close, relying on XOROutputStream passing each write
    // straight through.
    KaSecIo::XORInputStream in(CharArrayInputStream_t(sink.ToCharArray()));
    // Skipping 40 bytes crosses the first 32-byte block, so the keystream must advance by the
    // skipped amount for the last 6 of the 46 bytes to decode.
    EXPECT_EQ(in.Skip(40), 40);
    char rest[16];
    int n = in.Read(rest, sizeof rest);
    EXPECT_EQ(std::string(rest, static_cast<size_t>(n)), plain.substr(40));
}

}  // namespace
