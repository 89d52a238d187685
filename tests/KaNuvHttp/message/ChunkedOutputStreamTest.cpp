#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaNuvHttp/ChunkedOutputStream.h"
#include "KaNuvHttp/message/ChunkedOutputStreamImpl.h"
#include "support/StreamFakes.h"

using namespace KaNuvTest;
using KaNuvHttp::ChunkedInputStream;
using KaNuvHttp::ChunkedOutputStream;

namespace {

std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string Encode(const std::vector<std::string>& writes, int chunkSize = 0) {
    RecordingOutputStream wire;
    ChunkedOutputStream out = chunkSize ? ChunkedOutputStream(wire, chunkSize) : ChunkedOutputStream(wire);
    for (const std::string& w : writes) out.Write(w.data(), static_cast<int>(w.size()));
    out.Close();
    EXPECT_EQ(wire.Impl().closes, 1);
    return wire.Impl().bytes;
}

TEST(ChunkedOutputStream, TenBytes) {
    const std::string d = "0123456789";
    EXPECT_EQ(Encode({d}), "A\r\n" + d + "\r\n0\r\n\r\n");
}

TEST(ChunkedOutputStream, LargeWriteGoesOutInFullChunks) {
    const std::string d = Bytes(2500, 1);
    EXPECT_EQ(Encode({d}), "400\r\n" + d.substr(0, 1024) + "\r\n400\r\n" + d.substr(1024, 1024) + "\r\n1C4\r\n" +
                               d.substr(2048) + "\r\n0\r\n\r\n");
}

TEST(ChunkedOutputStream, SmallWritesCollectUntilAChunkIsFull) {
    const std::string d = Bytes(1200, 2);
    EXPECT_EQ(Encode({d.substr(0, 300), d.substr(300)}),
              "400\r\n" + d.substr(0, 1024) + "\r\nB0\r\n" + d.substr(1024) + "\r\n0\r\n\r\n");
}

TEST(ChunkedOutputStream, TheFullChunksOfALargeWriteAreOneWrite) {
    const std::string d = Bytes(3000, 3);
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire, 1000);
    out.Write(d.data(), 3000);
    // Size lines, data and the CR LFs that end the chunks go in one piece: a large body
    // moves in large writes, not in a small one for every size line or every chunk.
    ASSERT_EQ(wire.Impl().writes.size(), 1u);
    EXPECT_EQ(wire.Impl().writes[0], "3E8\r\n" + d.substr(0, 1000) + "\r\n3E8\r\n" + d.substr(1000, 1000) +
                                         "\r\n3E8\r\n" + d.substr(2000, 1000) + "\r\n");
    out.Write("xy", 2);
    out.Close();
    EXPECT_EQ(wire.Impl().bytes, "3E8\r\n" + d.substr(0, 1000) + "\r\n3E8\r\n" + d.substr(1000, 1000) + "\r\n3E8\r\n" +
                                     d.substr(2000, 1000) + "\r\n2\r\nxy\r\n0\r\n\r\n");
}

TEST(ChunkedOutputStream, AWriteOfManyChunksGoesInWholeChunksOfAtMostTheGatherSize) {
    const int size = 8192;
    const std::string d = Bytes(1024 * 1024 + 100, 7);
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire, size);
    out.Write(d.data(), 5000);
    out.Write(d.data() + 5000, static_cast<int>(d.size()) - 5000);
    std::string expected;
    for (size_t at = 0; at + size <= d.size(); at += size) expected += "2000\r\n" + d.substr(at, size) + "\r\n";
    // All full chunks were sent before the write returned; the rest waits for more.
    EXPECT_EQ(wire.Impl().bytes, expected);
    const size_t frame = 6 + size + 2;
    for (const std::string& w : wire.Impl().writes) {
        EXPECT_LE(w.size(), static_cast<size_t>(KaNuvHttp::ChunkedOutputStreamImpl::GatherBytes));
        EXPECT_EQ(w.size() % frame, 0u);
    }
    // 128 chunks: the first topped up alone, the rest gathered.
    EXPECT_LT(wire.Impl().writes.size(), 10u);
    out.Close();
    const size_t tail = d.size() % size;
    EXPECT_EQ(wire.Impl().bytes, expected + "64\r\n" + d.substr(d.size() - tail) + "\r\n0\r\n\r\n");
}

TEST(ChunkedOutputStream, ABufferedChunkIsOneWrite) {
    const std::string d = Bytes(1000, 6);
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire, 1000);
    out.Write(d.data(), 400);
    EXPECT_TRUE(wire.Impl().writes.empty());
    out.Write(d.data() + 400, 600);
    ASSERT_EQ(wire.Impl().writes.size(), 1u);
    EXPECT_EQ(wire.Impl().writes[0], "3E8\r\n" + d + "\r\n");
}

TEST(ChunkedOutputStream, FlushSendsNoPartialChunk) {
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire);
    out.Write("0123456789", 10);
    out.Flush();
    EXPECT_EQ(wire.Impl().bytes, "");
    EXPECT_EQ(wire.Impl().flushes, 1);
}

TEST(ChunkedOutputStream, AFullChunkIsWholeOnTheWireBeforeAFlush) {
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire, 4);
    out.Write("abcd", 4);
    EXPECT_EQ(wire.Impl().bytes, "4\r\nabcd\r\n");
    out.Flush();
    EXPECT_EQ(wire.Impl().bytes, "4\r\nabcd\r\n");
    EXPECT_EQ(wire.Impl().flushes, 1);
    out.Write("ef", 2);
    out.Close();
    EXPECT_EQ(wire.Impl().bytes, "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n");
}

TEST(ChunkedOutputStream, CloseWithoutDataWritesTheLastChunkOnly) {
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire);
    out.Write("", 0);
    out.Close();
    EXPECT_EQ(wire.Impl().bytes, "0\r\n\r\n");
    out.Close();
    EXPECT_EQ(wire.Impl().bytes, "0\r\n\r\n");
    EXPECT_EQ(wire.Impl().closes, 1);
    try {
        out.Write("x", 1);
        FAIL() << "Write after Close must throw";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetNumber(), 30);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "ChunkedOutputStream is already closed.");
    }
    EXPECT_THROW(out.Flush(), KaPaxIo::IOException_t);
}

TEST(ChunkedOutputStream, CloseSwallowsWriteFailuresAndStillCloses) {
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire);
    out.Write("abc", 3);
    wire.Impl().failWrites = true;
    EXPECT_NO_THROW(out.Close());
    EXPECT_EQ(wire.Impl().closes, 1);
}

TEST(ChunkedOutputStream, WriteFailuresReachTheCaller) {
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire, 2);
    wire.Impl().failWrites = true;
    EXPECT_THROW(out.Write("abcd", 4), KaPaxIo::IOException_t);
}

TEST(ChunkedOutputStream, SizesAreUpperCaseHex) {
    const std::string d = Bytes(0xABC, 4);
    std::string wire = Encode({d}, 0x1000);
    EXPECT_EQ(wire.substr(0, 5), "ABC\r\n");
}

TEST(ChunkedOutputStream, NonPositiveSizeGivesTheDefault) {
    const std::string d = Bytes(1500, 5);
    EXPECT_EQ(Encode({d}, -5).substr(0, 5), "400\r\n");
}

// Whatever the chunk size and the pattern of writes, the decoder gives the bytes back.
TEST(ChunkedOutputStream, RoundTrip) {
    const std::string data = Bytes(20000, 6);
    std::mt19937 rng(7);
    for (int size : {1, 7, 1024, 8192, 100000}) {
        for (int maxWrite : {1, 100, 5000, 20000}) {
            std::vector<std::string> writes;
            size_t at = 0;
            while (at < data.size()) {
                size_t n = std::min(data.size() - at, static_cast<size_t>(rng() % maxWrite) + 1);
                writes.push_back(data.substr(at, n));
                at += n;
            }
            std::string wire = Encode(writes, size);
            ChunkedInputStream in{ScriptedInputStream(wire)};
            std::string back;
            std::vector<char> buf(3000);
            for (int n; (n = in.Read(buf.data(), 3000)) >= 0;) back.append(buf.data(), static_cast<size_t>(n));
            ASSERT_EQ(back, data) << "size " << size << ", writes up to " << maxWrite;
        }
    }
}

}  // namespace
