/*
 * Builds a BufferedConnection over a fake connection whose input yields "hello world" in one piece
 * and whose output records the bytes it gets, and checks the buffering, stream handles and closing
 * through it. Each fake's Close appends a name to a shared event list, so the order of closing can
 * be compared. The constructor's first size is the input buffer, as GetBufferSize shows, and the
 * second is the output buffer. A default-constructed handle must throw on every stream accessor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KaNuvHttp/BufferedConnection.h"
#include "support/StreamFakes.h"

using namespace KaNuvTest;
using KaNuvHttp::BufferedConnection;

namespace {

// Close calls of the fakes append here in call order; it is global, so a test clears it before it
// compares.
std::vector<std::string> gEvents;

class TestConnectionImpl : public KaPaxIo::ConnectionImpl_t {
public:
    TestConnectionImpl(const KaPaxIo::InputStream_t& in, const KaPaxIo::OutputStream_t& out) : in_(in), out_(out) {}
    KaPaxIo::InputStream_t GetInputStream() override { return in_; }
    KaPaxIo::OutputStream_t GetOutputStream() override { return out_; }
    void Close() override { gEvents.push_back("connection"); }

private:
    KaPaxIo::InputStream_t in_;
    KaPaxIo::OutputStream_t out_;
};

class EventInputImpl : public ScriptedInputStreamImpl {
public:
    using ScriptedInputStreamImpl::ScriptedInputStreamImpl;
    void Close() override { gEvents.push_back("input"); }
};

class EventOutputImpl : public RecordingOutputStreamImpl {
public:
    void Close() override { gEvents.push_back("output"); }
};

struct Fixture {
    KaPaxIo::InputStream_t in{new EventInputImpl({Piece("hello world")})};
    // Kept as a raw pointer so tests can read the bytes that reached the underlying output.
    EventOutputImpl* outImpl = new EventOutputImpl;
    KaPaxIo::OutputStream_t out{outImpl};
    KaPaxIo::Connection_t connection{new TestConnectionImpl(in, out)};
};

TEST(BufferedConnection, BothHandlesShareOneBuffer) {
    Fixture f;
    BufferedConnection c(f.connection, 64, 0);
    char buf[6];
    ASSERT_EQ(c.GetBufferedInputStream().Read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "hello ");
    // The plain handle reads from the same buffer: of the 11 bytes taken in at once, 6 are gone,
    // so 5 remain.
    ASSERT_EQ(c.GetInputStream().Read(buf, 6), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(c.GetInputStream(), c.GetBufferedInputStream());
    EXPECT_EQ(c.GetOutputStream(), c.GetBufferedOutputStream());
    EXPECT_EQ(c.GetBufferedInputStream().GetBufferSize(), 64);
}

TEST(BufferedConnection, ReportsBufferedInputToSocketSets) {
    Fixture f;
    BufferedConnection c(f.connection, 64, 0);
    KaPaxIo::ConnectionImpl_t* impl = c.GetImpl();
    EXPECT_FALSE(impl->HasBufferedInput());
    char buf[6];
    // One read took all 11 bytes into the buffer and handed out 6, so 5 wait there; after the next
    // read hands them out, nothing does.
    ASSERT_EQ(c.GetInputStream().Read(buf, 6), 6);  // "hello world" arrived at once
    EXPECT_TRUE(impl->HasBufferedInput());
    ASSERT_EQ(c.GetInputStream().Read(buf, 6), 5);
    EXPECT_FALSE(impl->HasBufferedInput());
}

TEST(BufferedConnection, OutputSizeZeroWritesThrough) {
    Fixture f;
    BufferedConnection c(f.connection, 0, 0);
    c.GetOutputStream().Write("abc", 3);
    EXPECT_EQ(f.outImpl->bytes, "abc");
}

TEST(BufferedConnection, DefaultSizesBuffer) {
    Fixture f;
    BufferedConnection c(f.connection);
    c.GetOutputStream().Write("abc", 3);
    // With default sizes the 3 bytes wait in the output buffer until Flush.
    EXPECT_EQ(f.outImpl->bytes, "") << "held in the output buffer";
    c.GetOutputStream().Flush();
    EXPECT_EQ(f.outImpl->bytes, "abc");
}

TEST(BufferedConnection, CloseClosesInputOutputThenTheConnection) {
    Fixture f;
    gEvents.clear();
    {
        BufferedConnection c(f.connection, 0, 0);
        c.Close();
        EXPECT_EQ(gEvents, (std::vector<std::string>{"input", "output", "connection"}));
    }
    gEvents.clear();
    {
        Fixture g;
        // A fresh fixture, and a write of 1 byte into a 16-byte output buffer, before the handle
        // goes out of scope without Close.
        BufferedConnection c(g.connection, 0, 16);
        c.GetOutputStream().Write("x", 1);
    }
    EXPECT_TRUE(gEvents.empty()) << "releasing the last handle closes nothing";
}

TEST(BufferedConnection, EmptyHandle) {
    BufferedConnection c;
    EXPECT_TRUE(c.IsNull());
    const char* members[] = {"GetInputStream()", "GetOutputStream()", "GetBufferedInputStream()",
                             "GetBufferedOutputStream()"};
    // Each accessor must throw IllegalStateError number 16 naming itself; ADD_FAILURE records an
    // accessor that returned instead.
    for (int i = 0; i < 4; ++i) {
        try {
            switch (i) {
                case 0: c.GetInputStream(); break;
                case 1: c.GetOutputStream(); break;
                case 2: c.GetBufferedInputStream(); break;
                default: c.GetBufferedOutputStream(); break;
            }
            ADD_FAILURE() << members[i];
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(e.GetMessageList().Get(0).GetNumber(), 16);
            EXPECT_EQ(e.GetMessageList().Get(0).GetText().Std(),
                      std::string("Unexpected null pointer encountered in BufferedConnection::") + members[i] + ".");
        }
    }
}

}  // namespace
