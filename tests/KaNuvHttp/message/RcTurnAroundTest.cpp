// The reader of a reverse channel's turn-around: exactly the 38 bytes, whatever pieces they come in,
// never a byte past them, and refused at the first byte that differs; and the writer of them.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/message/RcTurnAround.h"
#include "KaPaxIo/IOException_t.h"
#include "support/MessageNumber.h"
#include "support/StreamFakes.h"

namespace {

using KaNuvHttp::RcTurnAround;
using KaNuvTest::CutAt;
using KaNuvTest::ScriptedInputStream;

const std::string Turn = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
// What the node sends next: its answer to the proxy's first request.
const std::string Next = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

// Reads with Read; the catalog number of its failure (0 when none) and the bytes it left.
int ReadFrom(ScriptedInputStream& in) {
    try {
        KaPaxIo::InputStream_t stream = in;
        RcTurnAround::Read(stream);
        return 0;
    } catch (const KaNuvHttp::ProtocolException& e) {
        return KaNuvTest::MessageNumber(e);
    }
}

TEST(RcTurnAroundTest, TheBytesAreThe38OfA200WithoutBody) {
    EXPECT_EQ(Turn.size(), 38u);
    EXPECT_EQ(std::string(RcTurnAround::StatusLine) + std::string(RcTurnAround::Fields), Turn);
}

TEST(RcTurnAroundTest, SplitAtEveryOffsetTheyAreReadAndNothingAfterThem) {
    for (size_t cut = 0; cut <= Turn.size() + Next.size(); ++cut) {
        SCOPED_TRACE(cut);
        ScriptedInputStream in(CutAt(Turn + Next, {cut}));
        EXPECT_EQ(ReadFrom(in), 0);
        EXPECT_EQ(in.Impl().Rest(), Next);
    }
    // A byte at a time.
    ScriptedInputStream bytewise(CutAt(Turn + Next, KaNuvTest::EveryByte(Turn.size() + Next.size())));
    EXPECT_EQ(ReadFrom(bytewise), 0);
    EXPECT_EQ(bytewise.Impl().Rest(), Next);
}

TEST(RcTurnAroundTest, FedInTwoPiecesAtEveryOffsetItCompletesOnce) {
    for (size_t cut = 0; cut <= Turn.size(); ++cut) {
        RcTurnAround reader;
        EXPECT_EQ(reader.Feed(Turn.data(), static_cast<int>(cut)), static_cast<int>(cut));
        EXPECT_EQ(reader.GetState(), cut == Turn.size() ? RcTurnAround::State::Complete : RcTurnAround::State::Reading);
        const std::string rest = Turn.substr(cut) + Next;
        EXPECT_EQ(reader.Feed(rest.data(), static_cast<int>(rest.size())), static_cast<int>(Turn.size() - cut));
        EXPECT_EQ(reader.GetState(), RcTurnAround::State::Complete);
        EXPECT_EQ(reader.GetMatched(), RcTurnAround::Length);
    }
}

TEST(RcTurnAroundTest, AByteThatDiffersAnywhereRefusesItThereAndReadsNoFurther) {
    for (size_t at = 0; at < Turn.size(); ++at) {
        SCOPED_TRACE(at);
        std::string wrong = Turn;
        wrong[at] = wrong[at] == 'x' ? 'y' : 'x';
        ScriptedInputStream in(wrong + Next);
        EXPECT_EQ(ReadFrom(in), KaNuvCore::Messages::RcTurnAroundDiffers.number);
        // The reads never go past the 38 bytes, wherever the difference is.
        EXPECT_EQ(in.Impl().Rest(), Next);
        RcTurnAround reader;
        EXPECT_EQ(reader.Feed(wrong.data(), static_cast<int>(wrong.size())), static_cast<int>(at + 1));
        EXPECT_EQ(reader.GetState(), RcTurnAround::State::Refused);
        EXPECT_EQ(reader.GetMatched(), static_cast<int>(at));
    }
}

TEST(RcTurnAroundTest, OtherAnswersAreRefused) {
    for (const std::string& other :
         {std::string("HTTP/1.1 500 Internal Server error\r\nContent-Length: 0\r\n\r\n"),
          std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nServer: x\r\n\r\n"),
          std::string("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), std::string("HTTP/1.1 200 OK\r\n\r\n"),
          std::string("http/1.1 200 ok\r\ncontent-length: 0\r\n\r\n"),
          std::string("HTTP/1.1 200 OK\nContent-Length: 0\n\n")}) {
        SCOPED_TRACE(other);
        ScriptedInputStream in(other);
        EXPECT_EQ(ReadFrom(in), KaNuvCore::Messages::RcTurnAroundDiffers.number);
    }
}

TEST(RcTurnAroundTest, AnEndBeforeThe38BytesIsRefusedAtEveryOffset) {
    for (size_t end = 0; end < Turn.size(); ++end) {
        SCOPED_TRACE(end);
        ScriptedInputStream in(Turn.substr(0, end));
        EXPECT_EQ(ReadFrom(in), KaNuvCore::Messages::RcTurnAroundEnded.number);
    }
}

TEST(RcTurnAroundTest, ATimeOutPassesAsTheStreamThrowsIt) {
    ScriptedInputStream in(KaNuvTest::FaultAt(CutAt(Turn, {10}), 10, KaNuvTest::TimeOut()));
    KaPaxIo::InputStream_t stream = in;
    EXPECT_THROW(RcTurnAround::Read(stream), KaPaxIo::InterruptedIOException_t);
}

// In one write: over TLS each write leaves as a record and a segment of its own.
TEST(RcTurnAroundTest, TheWriterSendsTheLineOnlyFor200InOneWriteAndFlushes) {
    KaNuvTest::RecordingOutputStream ok;
    KaPaxIo::OutputStream_t okStream = ok;
    RcTurnAround::Write(okStream, true);
    EXPECT_EQ(ok.Impl().bytes, Turn);
    EXPECT_EQ(ok.Impl().writes, std::vector<std::string>{Turn});
    EXPECT_EQ(ok.Impl().flushes, 1);
    KaNuvTest::RecordingOutputStream other;
    KaPaxIo::OutputStream_t otherStream = other;
    RcTurnAround::Write(otherStream, false);
    EXPECT_EQ(other.Impl().bytes, "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(other.Impl().writes.size(), 1u);
}

}  // namespace
