/*
 * Tests BufferedConnection, which puts one buffered input stream and one buffered output stream
 * over a KaPaxIo connection. Fake connection and stream classes record each Close call in gEvents,
 * so the tests can check the order of closing. The scripted and recording fakes let the tests
 * control when bytes arrive and what was written. The tests cover the buffer shared by the plain
 * and buffered handles, HasBufferedInput after different kinds of read, reads that do not wait,
 * giving storage back, output sizes and the null handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KaNuvHttp/BufferedConnection.h"
#include "KaNuvHttp/message/BufferedConnectionImpl.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/SpareBuffers_t.h"
#include "support/HeapInUse.h"
#include "support/StreamFakes.h"

using namespace KaNuvTest;
using KaNuvHttp::BufferedConnection;

namespace {

// Shared by every fake's Close, so a test that checks it must clear it first, as the close-order
// test does.
std::vector<std::string> gEvents;

// Returns the same stream handles it was built with, and its Close records only "connection"
// without closing them, so any input/output closing seen in gEvents comes from BufferedConnection.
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

// Field order matters: in and out must exist before connection copies them. outImpl stays a raw
// pointer so tests can read the written bytes after out owns the object. The input delivers "hello
// world" (11 bytes) as one piece.
struct Fixture {
    KaPaxIo::InputStream_t in{new EventInputImpl({Piece("hello world")})};
    EventOutputImpl* outImpl = new EventOutputImpl;
    KaPaxIo::OutputStream_t out{outImpl};
    KaPaxIo::Connection_t connection{new TestConnectionImpl(in, out)};
};

TEST(BufferedConnection, BothHandlesShareOneBuffer) {
    Fixture f;
    BufferedConnection c(f.connection, 64, 0);
    char buf[6];
    // This six-byte read pulls all 11 arrived bytes into the buffer, so the plain handle below
    // finds the remaining 5 there.
    ASSERT_EQ(c.GetBufferedInputStream().Read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "hello ");
    ASSERT_EQ(c.GetInputStream().Read(buf, 6), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(c.GetInputStream(), c.GetBufferedInputStream());
    EXPECT_EQ(c.GetOutputStream(), c.GetBufferedOutputStream());
    EXPECT_EQ(c.GetBufferedInputStream().GetBufferSize(), 64);
}

// After the first read, 5 of the 11 bytes remain buffered, so the answer is true. Reading them
// turns it back to false.
TEST(BufferedConnection, ReportsBufferedInputToSocketSets) {
    Fixture f;
    BufferedConnection c(f.connection, 64, 0);
    KaPaxIo::ConnectionImpl_t* impl = c.GetImpl();
    EXPECT_FALSE(impl->HasBufferedInput());
    char buf[6];
    ASSERT_EQ(c.GetInputStream().Read(buf, 6), 6);  // "hello world" arrived at once
    EXPECT_TRUE(impl->HasBufferedInput());
    ASSERT_EQ(c.GetInputStream().Read(buf, 6), 5);
    EXPECT_FALSE(impl->HasBufferedInput());
}

// Not waiting: the bytes that have arrived are read, a read that would wait for more throws a
// time-out without asking the layer below, and the end of the input still reads as an end.
TEST(BufferedConnection, WithoutWaitingTakesOnlyWhatHasArrived) {
    // faults goes from 0 to 1 only when a read reaches the scripted time-out, which shows whether
    // the buffer consulted the layer below.
    auto* below = new ScriptedInputStreamImpl({Piece("GET"), TimeOut(), Piece(" /x")});
    KaPaxIo::InputStream_t in(below);
    KaPaxIo::OutputStream_t out(new RecordingOutputStreamImpl);
    BufferedConnection c(KaPaxIo::Connection_t(new TestConnectionImpl(in, out)), 64, 0);
    auto* impl = static_cast<KaNuvHttp::BufferedConnectionImpl*>(c.GetImpl());
    impl->SetWaitForInput(false);
    KaPaxIo::InputStream_t input = c.GetInputStream();
    char buf[8];
    // The first fill takes all of "GET", so one byte remains buffered for the next read.
    ASSERT_EQ(input.Read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "GE");
    ASSERT_EQ(input.Read(buf, 8), 1) << "the buffered byte, although nothing more has arrived";
    EXPECT_EQ(buf[0], 'T');
    EXPECT_THROW(input.Read(buf, 8), KaPaxIo::InterruptedIOException_t);
    EXPECT_EQ(below->faults, 0) << "the layer below was asked to wait";
    impl->SetWaitForInput(true);
    EXPECT_THROW(input.Read(buf, 8), KaPaxIo::InterruptedIOException_t);
    EXPECT_EQ(below->faults, 1) << "a waiting read goes down to the layer below";
    impl->SetWaitForInput(false);
    // The time-out step has been used up, so the next step is the " /x" piece, which this
    // non-waiting read takes. The read after it meets the end of the script and returns -1.
    ASSERT_EQ(input.Read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), " /x");
    EXPECT_EQ(input.Read(buf, 8), -1);
}

// The reading thread stops for now: a buffer that holds bytes keeps them (and says so), an empty one
// gives its storage back; reads carry on with the same bytes either way.
TEST(BufferedConnection, StoppingGivesAnEmptyBufferBackAndKeepsBufferedBytes) {
    // 200 connections of 8192 bytes each. Odd ones read 6 of "hello world" and leave 5 bytes
    // buffered; even ones read all 11. The "!" piece stays below in both cases.
    constexpr int Connections = 200;
    constexpr int BufferBytes = 8192;
    std::vector<BufferedConnection> all;
    std::vector<KaPaxIo::InputStream_t> inputs;
    for (int i = 0; i < Connections; ++i) {
        KaPaxIo::InputStream_t in(new ScriptedInputStreamImpl({Piece("hello world"), Piece("!")}));
        KaPaxIo::OutputStream_t out(new RecordingOutputStreamImpl);
        all.emplace_back(KaPaxIo::Connection_t(new TestConnectionImpl(in, out)), BufferBytes, 0);
        inputs.push_back(all.back().GetInputStream());
    }
    char buf[16];
    for (int i = 0; i < Connections; ++i) {
        // Odd ones leave bytes in their buffer.
        ASSERT_EQ(inputs[i].Read(buf, i % 2 ? 6 : 11), i % 2 ? 6 : 11);
    }
    // A buffer given back may wait in the process's bounded store of spares, which no connection holds.
    const auto heldHeap = [] { return HeapInUse() - static_cast<size_t>(KaPaxIo::SpareBuffers_t::KeptBytes()); };
    // The count is taken after every buffer has been filled, so any drop comes only from
    // PublishBufferedInput.
    const size_t before = heldHeap();
    for (int i = 0; i < Connections; ++i) {
        auto* impl = static_cast<KaNuvHttp::BufferedConnectionImpl*>(all[i].GetImpl());
        impl->PublishBufferedInput(true);
        EXPECT_EQ(impl->HasBufferedInput(), i % 2 == 1) << i;
    }
    const size_t after = heldHeap();
    // Half of them held nothing and gave their buffers back.
    EXPECT_GE(before - std::min(before, after), static_cast<size_t>(Connections / 2 * BufferBytes));
    EXPECT_LT(before - std::min(before, after), static_cast<size_t>((Connections / 2 + 1) * BufferBytes));
    for (int i = 0; i < Connections; ++i) {
        std::string rest;
        // Odd connections still return the buffered "world" and then "!"; even ones return only
        // "!".
        for (int n; (n = inputs[i].Read(buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(rest, i % 2 ? "world!" : "!") << i;
    }
}

// With an output size of zero, the write reaches the recording stream at once, with no Flush.
TEST(BufferedConnection, OutputSizeZeroWritesThrough) {
    Fixture f;
    BufferedConnection c(f.connection, 0, 0);
    c.GetOutputStream().Write("abc", 3);
    EXPECT_EQ(f.outImpl->bytes, "abc");
}

// The default sizes include a nonzero output buffer, so nothing is written below until Flush.
TEST(BufferedConnection, DefaultSizesBuffer) {
    Fixture f;
    BufferedConnection c(f.connection);
    c.GetOutputStream().Write("abc", 3);
    EXPECT_EQ(f.outImpl->bytes, "") << "held in the output buffer";
    c.GetOutputStream().Flush();
    EXPECT_EQ(f.outImpl->bytes, "abc");
}

TEST(BufferedConnection, CloseClosesInputOutputThenTheConnection) {
    Fixture f;
    gEvents.clear();
    {
        // With both sizes zero, Close must still close input, then output, then the connection.
        BufferedConnection c(f.connection, 0, 0);
        c.Close();
        EXPECT_EQ(gEvents, (std::vector<std::string>{"input", "output", "connection"}));
    }
    gEvents.clear();
    {
        // Only the handles are released here, with a byte still pending in the 16-byte output
        // buffer. No Close is recorded for the streams or for the connection.
        Fixture g;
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
    // Each getter on the default-constructed handle must throw IllegalStateError_t whose first
    // message has number 16 and names that getter. If a getter returns normally, ADD_FAILURE
    // reports which one.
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

// One parameter case: name labels the test, inputSize is the input buffer size, reads runs the
// reads, and expected is the HasBufferedInput answer afterwards.
struct AnswerCase {
    const char* name;
    int inputSize;
    std::function<void(const BufferedConnection&)> reads;
    bool expected;
};

// Lets gtest print a case by its name rather than its raw bytes; the struct holds a std::function.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class BufferedInputAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BufferedInputAnswer, FollowsWhatTheReadsLeftInTheBuffer) {
    const AnswerCase& c = GetParam();
    Fixture f;
    BufferedConnection b(f.connection, c.inputSize, 0);
    c.reads(b);
    EXPECT_EQ(b.GetImpl()->HasBufferedInput(), c.expected);
}

// An ASSERT in a void helper only returns from the helper, so a failed read is reported but the
// case's remaining reads still run.
void ReadSome(const BufferedConnection& b, int n) {
    std::vector<char> buf(static_cast<size_t>(n));
    ASSERT_GT(b.GetInputStream().Read(buf.data(), n), 0);
}

// The last lambda names each instance after its case. In LargeReadPassesTheBufferBy, a 64-byte
// read with a 4-byte buffer goes past the buffer, so nothing is left buffered.
INSTANTIATE_TEST_SUITE_P(
    BufferedConnection, BufferedInputAnswer,
    ::testing::Values(
        AnswerCase{"NothingRead", 64, [](const BufferedConnection&) {}, false},
        AnswerCase{"PartOfWhatArrived", 64, [](const BufferedConnection& b) { ReadSome(b, 6); }, true},
        AnswerCase{"AllThatArrived", 64,
                   [](const BufferedConnection& b) {
                       // The first read buffers all 11 bytes and the second takes the last 5,
                       // leaving the buffer empty.
                       ReadSome(b, 6);
                       ReadSome(b, 6);
                   },
                   false},
        AnswerCase{"LookedAtOnly", 64,
                   [](const BufferedConnection& b) {
                       char buf[3];
                       // Peek copies bytes without consuming them, so all 11 stay buffered.
                       ASSERT_EQ(b.GetBufferedInputStream().Peek(buf, 3), 3);
                   },
                   true},
        AnswerCase{"FilledOnly", 64,
                   [](const BufferedConnection& b) { ASSERT_GT(b.GetBufferedInputStream().Fill(), 0); }, true},
        AnswerCase{"SkippedToTheEnd", 64,
                   [](const BufferedConnection& b) {
                       ReadSome(b, 1);
                       // After 1 byte was read, exactly 10 remain, and skipping them empties the
                       // buffer.
                       ASSERT_EQ(b.GetInputStream().Skip(10), 10);
                   },
                   false},
        AnswerCase{"LargeReadPassesTheBufferBy", 4, [](const BufferedConnection& b) { ReadSome(b, 64); }, false},
        AnswerCase{"InlineBytesThenTheEnd", 64,
                   [](const BufferedConnection& b) {
                       const KaPaxIo::InputStream_t in = b.GetInputStream();
                       // Eleven single-byte reads consume the whole piece, and the twelfth reports
                       // the end, so nothing is left.
                       for (int i = 0; i < 11; ++i) ASSERT_GE(in.Read(), 0);
                       ASSERT_EQ(in.Read(), -1);
                   },
                   false},
        AnswerCase{"InlineBytesLeaveSomeBehind", 64,
                   [](const BufferedConnection& b) {
                       // The one-byte read buffers all 11 bytes. Five single-byte reads then leave
                       // 11 - 1 - 5 = 5 behind.
                       ReadSome(b, 1);
                       const KaPaxIo::InputStream_t in = b.GetInputStream();
                       for (int i = 0; i < 5; ++i) ASSERT_GE(in.Read(), 0);
                   },
                   true},
        AnswerCase{"ClosedWithBytesInTheBuffer", 64,
                   [](const BufferedConnection& b) {
                       ReadSome(b, 6);
                       // Closing the input while 5 bytes are still buffered makes the answer
                       // false.
                       b.GetInputStream().Close();
                   },
                   false}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// A socket set asks from its own thread while the handler's thread reads: the
// answer must never touch what the reader is changing (the ThreadSanitizer build
// reports it when it does), and once everything was read it is false.
TEST(BufferedConnection, AnswersWhileAnotherThreadReads) {
    // 2000 pieces of 97 bytes make 194000 bytes, which pass through a 256-byte buffer many times
    // while the main thread keeps asking.
    constexpr int Pieces = 2000;
    constexpr int PieceBytes = 97;
    std::vector<Step> script;
    for (int i = 0; i < Pieces; ++i) script.push_back(Piece(std::string(PieceBytes, static_cast<char>('a' + i % 26))));
    KaPaxIo::InputStream_t in(new ScriptedInputStreamImpl(script));
    KaPaxIo::OutputStream_t out(new RecordingOutputStreamImpl);
    KaPaxIo::Connection_t connection(new TestConnectionImpl(in, out));
    BufferedConnection b(connection, 256, 0);
    std::atomic<bool> done{false};
    std::atomic<bool> asking{false};
    // Written only by the reader. join() below orders those writes before the main thread checks
    // the total.
    long long total = 0;
    std::thread reader([&] {
        // On a loaded machine the reader could otherwise finish before the first question.
        while (!asking.load()) std::this_thread::yield();
        const KaPaxIo::InputStream_t s = b.GetInputStream();
        char buf[13];
        for (int n = 0;; ++n) {
            int r;
            // Every third read takes a single byte and the others take up to 13, so both read
            // paths run against the concurrent questions.
            if (n % 3 == 0) {
                r = s.Read() >= 0 ? 1 : -1;
            } else {
                r = s.Read(buf, sizeof buf);
            }
            if (r < 0) break;
            total += r;
        }
        done = true;
    });
    long long asked = 0;
    KaPaxIo::ConnectionImpl_t* impl = b.GetImpl();
    // asking is set only after a question has been asked, so the reader starts after at least one
    // question and asked is always above zero.
    while (!done.load()) {
        impl->HasBufferedInput();
        ++asked;
        asking = true;
    }
    reader.join();
    EXPECT_EQ(total, static_cast<long long>(Pieces) * PieceBytes);
    EXPECT_GT(asked, 0);
    // Once the reader has seen the end, nothing can remain buffered.
    EXPECT_FALSE(impl->HasBufferedInput());
}

}  // namespace
