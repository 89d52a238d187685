#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaNuvHttp/ChunkedOutputStream.h"
#include "KaNuvHttp/message/ChunkedOutputStreamImpl.h"
#include "support/MessageNumber.h"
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

// A file's bytes written through WriteFile.

// A file of its own holding `bytes`, removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        char path[] = "/tmp/kanuv-chunked-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int Fd() const { return fd_; }
    void Truncate(off_t length) const { EXPECT_EQ(::ftruncate(fd_, length), 0); }

private:
    int fd_ = -1;
    std::string path_;
};

// Records the file pieces handed down to it, then takes them as the base class does (read, then
// written).
class FileRecordingOutputStreamImpl : public RecordingOutputStreamImpl {
public:
    long long WriteFile(int fd, long long offset, long long count) override {
        handedDown.emplace_back(offset, count);
        return OutputStreamImpl_t::WriteFile(fd, offset, count);
    }
    std::vector<std::pair<long long, long long>> handedDown;
};

struct FileCase {
    const char* name;
    int chunk;
    size_t before;  // bytes written before the file's
    long long offset;
    long long count;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ChunkedWriteFileTest : public ::testing::TestWithParam<FileCase> {};

// The wire carries exactly what Write of the same bytes gives: the same chunks, whatever was
// written before, the file's range and the chunk size (read into the framed room, or passed down
// between the size lines for large chunks).
TEST_P(ChunkedWriteFileTest, TheWireCarriesWhatWriteWouldGive) {
    const FileCase& c = GetParam();
    const std::string file = Bytes(600000, 21);
    const std::string before = Bytes(c.before, 22);
    const TempFile source(file);
    const std::string part = file.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.count));

    auto* impl = new FileRecordingOutputStreamImpl;
    const KaPaxIo::OutputStream_t wire(impl);
    ChunkedOutputStream out(wire, c.chunk);
    out.Write(before.data(), static_cast<int>(before.size()));
    EXPECT_EQ(out.WriteFile(source.Fd(), c.offset, c.count), c.count);
    out.Write("xy", 2);
    out.Close();
    EXPECT_EQ(impl->bytes, Encode({before, part, "xy"}, c.chunk));
    // Large chunks leave the file's bytes to the layer below, small ones never do.
    const bool large = c.chunk >= KaNuvHttp::ChunkedOutputStreamImpl::PassDownChunkBytes;
    if (large && c.count >= c.chunk + c.chunk) {
        EXPECT_FALSE(impl->handedDown.empty());
    }
    if (!large) {
        EXPECT_TRUE(impl->handedDown.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkedWriteFileTest,
                         ::testing::Values(FileCase{"Small", 7, 0, 0, 1000},
                                           FileCase{"DefaultWhole", 8192, 0, 0, 600000},
                                           FileCase{"DefaultAfterAPartChunk", 8192, 100, 3, 500000},
                                           FileCase{"DefaultAfterAFullChunk", 8192, 8192 + 5, 8191, 300001},
                                           FileCase{"DefaultWithinOneChunk", 8192, 10, 10, 50},
                                           FileCase{"Nothing", 8192, 5, 7, 0},
                                           FileCase{"PassedDown", 65536, 0, 0, 600000},
                                           FileCase{"PassedDownAfterAPartChunk", 100000, 99999, 1, 400000},
                                           FileCase{"PassedDownUnaligned", 1 << 20, 3, 12345, 587655}),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// A file that ends early (it shrank): what it still had goes as Write would send it, and the body
// ends properly; the count says how much that was.
TEST(ChunkedOutputStream, AFileThatEndsEarlyGivesWhatItHad) {
    const std::string file = Bytes(100000, 23);
    const TempFile source(file);
    source.Truncate(30000);
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire, 8192);
    EXPECT_EQ(out.WriteFile(source.Fd(), 1000, 99000), 29000);
    out.Close();
    EXPECT_EQ(wire.Impl().bytes, Encode({file.substr(1000, 29000)}, 8192));
}

// One that ends inside a chunk whose size line went out cannot be framed any more: the stream
// throws, and its close adds no last chunk that would make the body look whole.
TEST(ChunkedOutputStream, AFileThatEndsInsideAPassedDownChunkBreaksTheBody) {
    const int chunk = 1 << 17;
    const std::string file = Bytes(3 * chunk, 24);
    const TempFile source(file);
    source.Truncate(chunk + 100);
    RecordingOutputStream wire;
    ChunkedOutputStream out(wire, chunk);
    try {
        out.WriteFile(source.Fd(), 0, 3 * chunk);
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 993);
    }
    out.Close();
    EXPECT_FALSE(wire.Impl().bytes.ends_with("0\r\n\r\n"));
    EXPECT_TRUE(wire.Impl().bytes.starts_with("20000\r\n" + file.substr(0, chunk) + "\r\n20000\r\n"));
    EXPECT_THROW(out.Write("x", 1), KaPaxIo::IOException_t);
}

}  // namespace
