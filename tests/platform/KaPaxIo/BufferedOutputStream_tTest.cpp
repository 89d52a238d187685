#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "platform/KaPaxIo/TestStreams.h"

using namespace KaPaxIo;
using TestStreams::SinkImpl_t;

TEST(BufferedOutputStream, SizeZeroWritesThrough) {
    auto* sink = new SinkImpl_t;
    BufferedOutputStream_t out(OutputStream_t(sink), 0);
    out.Write("ab", 2);
    out.Write('c');
    EXPECT_EQ(sink->bytes, "abc");
    EXPECT_EQ(sink->writes, (std::vector<int>{2, 1}));
}

TEST(BufferedOutputStream, SmallWritesCollectUntilFlush) {
    auto* sink = new SinkImpl_t;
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
    auto* sink = new SinkImpl_t;
    BufferedOutputStream_t out(OutputStream_t(sink), 8);
    out.Write("ab", 2);
    const std::string big = TestStreams::Pattern(100);
    out.Write(big.data(), 100);
    EXPECT_EQ(sink->bytes, "ab" + big);
    EXPECT_EQ(sink->writes, (std::vector<int>{2, 100}));
}

TEST(BufferedOutputStream, CloseFlushesThenCloses) {
    auto* sink = new SinkImpl_t;
    BufferedOutputStream_t out(OutputStream_t(sink), 8);
    out.Write("xy", 2);
    out.Close();
    EXPECT_EQ(sink->bytes, "xy");
    EXPECT_TRUE(sink->closed);
}

TEST(BufferedOutputStream, ReleaseWithoutCloseWritesNothing) {
    auto* sink = new SinkImpl_t;
    OutputStream_t keep(sink);
    {
        BufferedOutputStream_t out(keep, 8);
        out.Write("xy", 2);
    }
    EXPECT_TRUE(sink->bytes.empty());
    EXPECT_FALSE(sink->closed);
}
