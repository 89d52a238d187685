/*
 * Tests the compressing output stream and the decompressing input stream against each other and
 * against zlib itself. Compress writes data in pieces into a byte-array sink and closes the
 * stream; Inflate feeds compressed bytes in scripted pieces and reads them back in chunks;
 * ZlibGunzip decodes with zlib directly as an independent check. The cases cover many sizes, gzip,
 * zlib and raw input, concatenated members, damaged input, Flush, Close, and the reuse of pooled
 * compressors across streams and threads.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/DataInputStream_t.h"
#include "KaPaxIo/DeflaterOutputStream_t.h"
#include "KaPaxIo/InflaterInputStream_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;

namespace {

// Made by Python's gzip module (mtime 0): "Hello from python gzip\n" three times.
const unsigned char PythonGzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xf3, 0x48,
                                    0xcd, 0xc9, 0xc9, 0x57, 0x48, 0x2b, 0xca, 0xcf, 0x55, 0x28, 0xa8, 0x2c,
                                    0xc9, 0xc8, 0xcf, 0x53, 0x48, 0xaf, 0xca, 0x2c, 0xe0, 0xf2, 0x20, 0x49,
                                    0x18, 0x00, 0xab, 0xbb, 0x8e, 0xa6, 0x45, 0x00, 0x00, 0x00};
const char PythonText[] = "Hello from python gzip\nHello from python gzip\nHello from python gzip\n";
// Raw deflate (no header) of "raw deflate text, raw deflate text".
const unsigned char RawDeflate[] = {0x2b, 0x4a, 0x2c, 0x57, 0x48, 0x49, 0x4d, 0xcb, 0x49, 0x2c, 0x49, 0x55,
                                    0x28, 0x49, 0xad, 0x28, 0xd1, 0x51, 0x28, 0x42, 0x13, 0x01, 0x00};

// The explicit length keeps the zero bytes that the tables contain.
std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string Compress(const std::string& data,
                     DeflaterOutputStream_t::Format_t format = DeflaterOutputStreamImpl_t::Gzip, int piece = 1 << 30) {
    CharArrayOutputStream_t sink;
    DeflaterOutputStream_t out(sink, -1, format);
    // Each call writes `piece` bytes, the last one whatever remains; the default makes a single
    // write.
    for (size_t i = 0; i < data.size(); i += static_cast<size_t>(piece))
        out.Write(data.data() + i, static_cast<int>(std::min<size_t>(piece, data.size() - i)));
    // The sink is read only after Close has ended the compressed stream.
    out.Close();
    return sink.ToCharArray().ToStdString();
}

// The default piece and chunk sizes hand over and read back the whole input in large blocks.
std::string Inflate(const std::string& compressed, int piece = 1 << 20, int chunk = 4096) {
    InflaterInputStream_t in(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(compressed, piece)));
    return KaNuvTest::ReadAll(in, chunk);
}

// zlib's own gzip decoder, independent of the stream classes.
std::string ZlibGunzip(const std::string& gz) {
    z_stream zs{};
    // zlib documents that adding 16 to the window bits selects gzip decoding.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out;
    char buf[65536];
    // zlib's input pointer is not const, but inflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Each round appends what inflate wrote: the buffer size minus the room left.
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

}  // namespace

TEST(DeflaterInflater, RoundTripOfManySizes) {
    for (size_t size :
         {size_t(0), size_t(1), size_t(100), size_t(16383), size_t(16385), size_t(200000), size_t(1) << 20}) {
        // Each sample is followed by a run of 'a' half its length, so it has both a pattern and a
        // long repeat.
        const std::string data = KaNuvTest::Pattern(size, static_cast<unsigned>(size)) + std::string(size / 2, 'a');
        const std::string gz = Compress(data, DeflaterOutputStreamImpl_t::Gzip, 1000);
        EXPECT_EQ(Inflate(gz), data) << size;
        // The slow path, with 7-byte pieces and one-byte reads, runs only for sizes up to 20000.
        if (size <= 20000) {
            EXPECT_EQ(Inflate(gz, 7, 1), data) << size;
        }
    }
}

TEST(DeflaterInflater, SmallPiecesAndSingleBytes) {
    const std::string data = KaNuvTest::Pattern(5000, 9);
    const std::string gz = Compress(data, DeflaterOutputStreamImpl_t::Gzip, 3);
    EXPECT_EQ(Inflate(gz, 1, 1), data);
    // Without scripted pieces, the source hands over the whole input at once, and every byte is
    // taken by a single-byte Read.
    InflaterInputStream_t in{CharArrayInputStream_t(gz)};
    std::string got;
    for (int c; (c = in.Read()) >= 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, data);
}

TEST(DeflaterInflater, OutputIsStandardGzip) {
    const std::string data = "interop " + KaNuvTest::Pattern(3000);
    const std::string gz = Compress(data);
    // A gzip member has a 10-byte header and an 8-byte trailer, so 18 bytes is the least a whole
    // member can take.
    ASSERT_GE(gz.size(), 18u);
    // 0x1f 0x8b is the gzip magic number.
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(ZlibGunzip(gz), data);
}

TEST(DeflaterInflater, ReadsPythonGzipZlibAndRaw) {
    // The same call reads gzip, zlib and raw deflate, so the input stream finds the format by
    // itself.
    EXPECT_EQ(Inflate(Bytes(PythonGzip, sizeof PythonGzip)), PythonText);
    EXPECT_EQ(Inflate(Bytes(PythonGzip, sizeof PythonGzip), 1, 1), PythonText);
    const std::string text = "zlib format " + KaNuvTest::Pattern(100);
    EXPECT_EQ(Inflate(Compress(text, DeflaterOutputStreamImpl_t::Zlib)), text);
    EXPECT_EQ(Inflate(Bytes(RawDeflate, sizeof RawDeflate)), "raw deflate text, raw deflate text");
}

// Raw deflate whose first two bytes also pass as a zlib header (a stored block of length 1 read
// as "78 01"): the zlib reading fails only at the third byte, and the raw reading that follows
// must start again at the first byte, however the bytes came in.
TEST(DeflaterInflater, RawDeflateThatBeginsLikeZlibReadsTheSameInAnyPieces) {
    const std::string raw("\x78\x01\x00\xfe\xff\x41\x01\x00\x00\xff\xff", 11);
    // Every piece size from 1 to 11 puts a read boundary at each position, including around the
    // third byte, where the zlib reading fails.
    for (size_t piece = 1; piece <= raw.size(); ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(Inflate(raw, static_cast<int>(piece)), "A");
        EXPECT_EQ(Inflate(raw, static_cast<int>(piece), 1), "A");
    }
}

TEST(DeflaterInflater, ConcatenatedGzipMembers) {
    // Two gzip members back to back decode as one body.
    const std::string two = Compress("first,") + Compress("second");
    EXPECT_EQ(Inflate(two), "first,second");
    EXPECT_EQ(Inflate(two, 1), "first,second");
}

// Empty input gives an empty body rather than an error.
TEST(DeflaterInflater, EmptyInputIsAnEmptyBody) { EXPECT_EQ(Inflate(""), ""); }

TEST(DeflaterInflater, CorruptOrTruncatedInputThrows) {
    const std::string gz = Compress(KaNuvTest::Pattern(10000));
    std::string flipped = gz;
    // XOR with 0x55 changes a byte in the middle of the compressed data.
    flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x55);
    std::string badCrc = gz;
    // The last 8 bytes of a gzip member are the CRC-32 and then the length, so size minus 6 is a
    // byte of the CRC.
    badCrc[gz.size() - 6] = static_cast<char>(badCrc[gz.size() - 6] ^ 1);
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"flipped byte", flipped},
        {"bad checksum", badCrc},
        {"truncated", gz.substr(0, gz.size() / 2)},
        {"header only", gz.substr(0, 10)},
        {"garbage", std::string("\x1f\x8b\x08\x00garbage and more garbage", 29)},
        {"text", std::string(2000, 'x')},
    };
    for (const auto& c : cases) {
        // Each damaged input must throw both when read whole and when fed and read one byte at a
        // time.
        EXPECT_THROW(Inflate(c.data), IOException_t) << c.name;
        EXPECT_THROW(Inflate(c.data, 1, 1), IOException_t) << c.name;
    }
}

TEST(DeflaterInflater, FlushMakesWrittenDataDecodable) {
    auto* sink = new KaNuvTest::RecordingOutputStreamImpl;
    DeflaterOutputStream_t out{OutputStream_t(sink)};
    out.Write("line one\n", 9);
    // Flush also reaches the sink's own flush, once.
    out.Flush();
    EXPECT_EQ(sink->flushes, 1);
    // What has reached the sink so far decodes to the line, although the stream is not finished.
    InflaterInputStream_t in{CharArrayInputStream_t(sink->bytes)};
    DataInputStream_t lines(in);
    EXPECT_EQ(lines.ReadLine(), "line one");
    out.Close();
    EXPECT_EQ(sink->closes, 1);
    // After Close the sink holds a complete gzip member that zlib accepts.
    EXPECT_EQ(ZlibGunzip(sink->bytes), "line one\n");
    // Writing after Close throws instead of adding bytes.
    EXPECT_THROW(out.Write("x", 1), IOException_t);
}

TEST(DeflaterInflater, CloseClosesTheSource) {
    auto* src = new KaNuvTest::ScriptedInputStreamImpl(KaNuvTest::Pieces(Compress("abc"), 100));
    InflaterInputStream_t in{InputStream_t(src)};
    EXPECT_EQ(in.Read(), 'a');
    in.Close();
    // Closing the decompressing stream closes its source exactly once.
    EXPECT_EQ(src->closes, 1);
}

// A closed stream's compressor serves the next stream of the same settings: its output is the same
// as a new compressor's, whatever the stream before it left behind (even one that failed mid-way),
// and settings never mix.
TEST(DeflaterInflater, ACompressorServesTheNextStreamAsANewOne) {
    const std::string first(100000, 'a');
    const std::string text = "the next body, compressed by a compressor used before";
    const std::string fresh = Compress(text);
    // The pool count is taken first so that the final check can show no compressor was lost.
    const size_t before = DeflaterOutputStreamImpl_t::PooledCompressors();
    // Closing this stream returns its compressor to the pool, so the next gzip stream can take it.
    Compress(first);
    ASSERT_GE(DeflaterOutputStreamImpl_t::PooledCompressors(), 1u);
    // The pool never holds more than MaxPooledCompressors.
    EXPECT_LE(DeflaterOutputStreamImpl_t::PooledCompressors(), DeflaterOutputStreamImpl_t::MaxPooledCompressors);
    EXPECT_EQ(Compress(text), fresh);
    EXPECT_EQ(ZlibGunzip(Compress(text)), text);
    {
        // Left unclosed in the middle of a body.
        CharArrayOutputStream_t sink;
        DeflaterOutputStream_t out(sink, -1, DeflaterOutputStreamImpl_t::Gzip);
        // This stream is dropped in the middle of a 100000-byte body; the gzip output below must
        // still match a new compressor's.
        out.Write(first.data(), static_cast<int>(first.size()));
    }
    EXPECT_EQ(Compress(text), fresh);
    // Another format takes no gzip compressor: its bytes are its own.
    EXPECT_EQ(Inflate(Compress(text, DeflaterOutputStreamImpl_t::Zlib)), text);
    // The first byte of the zlib output is 0x78, not gzip's 0x1f, so no gzip compressor was handed
    // out for it.
    EXPECT_EQ(static_cast<unsigned char>(Compress(text, DeflaterOutputStreamImpl_t::Zlib)[0]), 0x78);
    EXPECT_EQ(Compress(text), fresh);
    // The pool never ends up smaller than it was at the start of the test.
    EXPECT_GE(DeflaterOutputStreamImpl_t::PooledCompressors(), before);
}

// Streams closed on many threads at once share the pool without mixing their bytes.
TEST(DeflaterInflater, StreamsOnManyThreadsShareThePool) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 50; ++i) {
                // Each thread and turn has its own length and letter, so bytes mixed between
                // streams would change the decoded text.
                const std::string data(static_cast<size_t>(1000 + 37 * t + i), static_cast<char>('a' + t));
                if (Inflate(Compress(data, DeflaterOutputStreamImpl_t::Gzip, 333)) != data) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // The bound on the pool holds even after many closes at once.
    EXPECT_LE(DeflaterOutputStreamImpl_t::PooledCompressors(), DeflaterOutputStreamImpl_t::MaxPooledCompressors);
}
