/*
 * Checks that FixedSizeInputStream reads exactly its announced length from a scripted fake stream
 * and leaves any later bytes unread on the wrapped stream. The tests cover empty lengths, the cap
 * on Available, a body that ends early, Close draining the rest and closing the wrapped stream
 * once, and time-outs that lose no bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "KaNuvHttp/FixedSizeInputStream.h"
#include "support/StreamFakes.h"
#include "support/MessageNumber.h"

using namespace KaNuvTest;
using KaNuvHttp::FixedSizeInputStream;
using KaNuvTest::MessageNumber;

namespace {

TEST(FixedSizeInputStream, DeliversTheAnnouncedLengthOnly) {
    ScriptedInputStream wire(std::vector<Step>{Piece("hel"), Piece("loworld")});
    FixedSizeInputStream in(wire, 5);
    char buf[16];
    std::string got;
    // Reading stops at -1; with a length of 5, only "hello" comes out even though the second piece
    // carries 7 bytes.
    for (int n; (n = in.Read(buf, sizeof buf)) >= 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(in.Read(buf, sizeof buf), -1);
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(wire.Impl().Rest(), "world");
}

TEST(FixedSizeInputStream, ZeroOrNegativeLengthIsAnEmptyBody) {
    // Both 0 and -3 act as an empty body, and nothing is taken from the wire.
    for (int length : {0, -3}) {
        ScriptedInputStream wire("abc");
        FixedSizeInputStream in(wire, length);
        char buf[4];
        EXPECT_EQ(in.Read(buf, 4), -1);
        EXPECT_EQ(in.Available(), 0);
        EXPECT_EQ(wire.Impl().Rest(), "abc");
    }
}

TEST(FixedSizeInputStream, AvailableIsCappedByTheBody) {
    FixedSizeInputStream in(ScriptedInputStream("helloworld"), 5);
    EXPECT_EQ(in.Available(), 5);
}

TEST(FixedSizeInputStream, PrematureEnd) {
    FixedSizeInputStream in(ScriptedInputStream("abcd"), 10);
    char buf[16];
    EXPECT_EQ(in.Read(buf, sizeof buf), 4);
    // The EOFException_t clause comes first, so a subclass match fails the test instead of passing
    // as a plain IOException_t.
    try {
        in.Read(buf, sizeof buf);
        FAIL() << "a short body must fail";
    } catch (const KaPaxIo::EOFException_t&) {
        FAIL() << "the premature end is a plain IOException_t";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "FilterInputStream");
        EXPECT_EQ(e.GetMessageList().Get(0).GetSeverity(), KaPaxMsg::Severity_t::Warning);
        // The cause follows: how many of the announced bytes never came.
        ASSERT_EQ(e.GetMessageList().GetCount(), 2);
        EXPECT_EQ(e.GetMessageList().Get(1).GetNumber(), 954);
        EXPECT_EQ(e.GetMessageList().Get(1).GetText().Std(),
                  "The body ended with 6 of its announced 10 bytes missing: the peer closed the connection.");
    }
}

TEST(FixedSizeInputStream, CloseDrainsInPiecesOfAtMost1024) {
    const std::string body(3000, 'b');
    ScriptedInputStream wire(body + "NEXT");
    FixedSizeInputStream in(wire, 3000);
    char buf[100];
    EXPECT_EQ(in.Read(buf, 100), 100);
    // Reads counted from here belong to Close alone, which must stop exactly at the body's end so
    // "NEXT" stays on the wire.
    int readsBefore = wire.Impl().reads;
    in.Close();
    EXPECT_EQ(wire.Impl().reads - readsBefore, 3) << "2900 bytes in reads of 1024, 1024, 852";
    EXPECT_EQ(wire.Impl().Rest(), "NEXT");
    EXPECT_EQ(wire.Impl().closes, 1);
    try {
        in.Read(buf, 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 30);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "FixedSizeInputStream is already closed.");
    }
    in.Close();
    EXPECT_EQ(wire.Impl().closes, 1);
}

TEST(FixedSizeInputStream, CloseStopsQuietlyAtAnEarlyEnd) {
    ScriptedInputStream wire("abc");
    FixedSizeInputStream in(wire, 100);
    // Close drains "abc", meets the end after 3 of 100 bytes and still closes the wrapped stream
    // without throwing.
    EXPECT_NO_THROW(in.Close());
    EXPECT_EQ(wire.Impl().closes, 1);
}

TEST(FixedSizeInputStream, CloseClosesAndPassesOnATimeOut) {
    ScriptedInputStream wire(std::vector<Step>{Piece("ab"), TimeOut(), Piece("cd")});
    FixedSizeInputStream in(wire, 4);
    // The time-out during the drain comes out of Close, yet the wrapped stream is already closed
    // and later reads fail.
    EXPECT_THROW(in.Close(), KaPaxIo::InterruptedIOException_t);
    EXPECT_EQ(wire.Impl().closes, 1);
    char buf[1];
    EXPECT_THROW(in.Read(buf, 1), KaPaxIo::IOException_t);
}

TEST(FixedSizeInputStream, ATimeOutInReadKeepsTheCount) {
    FixedSizeInputStream in(ScriptedInputStream(std::vector<Step>{Piece("ab"), TimeOut(), Piece("cdef")}), 4);
    char buf[8];
    // The time-out throws without counting bytes, so after "ab" the body still owes 2: "cdef" is
    // cut to "cd", then -1.
    EXPECT_EQ(in.Read(buf, 8), 2);
    EXPECT_THROW(in.Read(buf, 8), KaPaxIo::InterruptedIOException_t);
    EXPECT_EQ(in.Read(buf, 8), 2);
    EXPECT_EQ(in.Read(buf, 8), -1);
}

}  // namespace
