/*
 * Tests the output buffer over a recording sink that logs every write, flush and close call. After
 * construction the sink belongs to the OutputStream_t handle, and the test keeps the raw pointer
 * only to read the sink's records.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;
using KaNuvTest::RecordingOutputStreamImpl;

TEST(BufferedOutputStream, SizeZeroWritesThrough) {
    auto* sink = new RecordingOutputStreamImpl;
    BufferedOutputStream_t out(OutputStream_t(sink), 0);
    out.Write("ab", 2);
    out.Write('c');
    EXPECT_EQ(sink->bytes, "abc");
    // With size 0 nothing is held back: each call arrives at the sink as a separate write.
    EXPECT_EQ(sink->writes, (std::vector<std::string>{"ab", "c"}));
}

TEST(BufferedOutputStream, SmallWritesCollectUntilFlush) {
    auto* sink = new RecordingOutputStreamImpl;
    BufferedOutputStream_t out(OutputStream_t(sink), 8);
    out.Write("abc", 3);
    out.Write("def", 3);
    EXPECT_TRUE(sink->bytes.empty());
    out.Write("ghi", 3);  // does not fit: the first six go out
    EXPECT_EQ(sink->bytes, "abcdef");
    out.Flush();
    EXPECT_EQ(sink->bytes, "abcdefghi");
    EXPECT_EQ(sink->flushes, 1);
}

TEST(BufferedOutputStream, LargeWritesBypassTheBufferInOrder) {
    auto* sink = new RecordingOutputStreamImpl;
    BufferedOutputStream_t out(OutputStream_t(sink), 8);
    out.Write("ab", 2);
    const std::string big = KaNuvTest::Pattern(100);
    out.Write(big.data(), 100);
    EXPECT_EQ(sink->bytes, "ab" + big);
    // The buffered "ab" goes out as its own write before the big block, which reaches the sink
    // whole rather than being copied through the 8-byte buffer.
    EXPECT_EQ(sink->writes, (std::vector<std::string>{"ab", big}));
}

TEST(BufferedOutputStream, CloseFlushesThenCloses) {
    auto* sink = new RecordingOutputStreamImpl;
    BufferedOutputStream_t out(OutputStream_t(sink), 8);
    out.Write("xy", 2);
    out.Close();
    EXPECT_EQ(sink->bytes, "xy");
    EXPECT_EQ(sink->closes, 1);
}

TEST(BufferedOutputStream, ReleaseWithoutCloseWritesNothing) {
    auto* sink = new RecordingOutputStreamImpl;
    // `keep` holds the sink after `out` is gone, so its records can still be read.
    OutputStream_t keep(sink);
    {
        BufferedOutputStream_t out(keep, 8);
        out.Write("xy", 2);
    }
    // Dropping the stream without Close neither writes the buffered bytes nor closes the sink.
    EXPECT_TRUE(sink->bytes.empty());
    EXPECT_EQ(sink->closes, 0);
}
