/*
 * Tests a byte buffer placed over another input stream. The fixture wraps a scripted source, which
 * hands `data` out in pieces of `piece` bytes and can throw one time-out at a byte offset, in a
 * buffer of `size` bytes. It keeps the raw source pointer so the tests can read the source's
 * counters. The checks cover the following: Peek leaves bytes in place for Read; single-byte reads
 * are served from the buffer; large reads go past it; a time-out neither drops nor repeats bytes;
 * FromStream recovers the buffer from a generic handle; an empty buffer can give its storage back.
 */
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;
using KaNuvTest::ScriptedInputStreamImpl;

namespace {

// `data` in pieces of `piece` bytes, with a read time-out once at `timeOutAt` if that is not negative.
struct Fixture_t {
    // `src` is declared before `in`, so it is set first and can be handed to InputStream_t in the
    // same initializer list; swapping the two members would pass an unset pointer.
    Fixture_t(const std::string& data, int piece, int size, int timeOutAt = -1)
        : src(new ScriptedInputStreamImpl(Script(data, piece, timeOutAt))), in(InputStream_t(src), size) {}
    static std::vector<KaNuvTest::Step> Script(const std::string& data, int piece, int timeOutAt) {
        std::vector<KaNuvTest::Step> script = KaNuvTest::Pieces(data, static_cast<size_t>(piece));
        // A negative offset means no fault, so the cast to size_t below only ever sees a
        // non-negative value.
        if (timeOutAt < 0) return script;
        return KaNuvTest::FaultAt(std::move(script), static_cast<size_t>(timeOutAt), KaNuvTest::TimeOut());
    }
    ScriptedInputStreamImpl* src;  // owned by the stream
    BufferedInputStream_t in;
};

}  // namespace

TEST(BufferedInputStream, PeekDoesNotConsumeAndReadSeesTheSameBytes) {
    Fixture_t f("\x16\x03\x01rest of the data", 1, 64);
    char peek[8] = {};
    ASSERT_EQ(f.in.Peek(peek, 3), 3);  // filled one byte per underlying read
    EXPECT_EQ(std::string(peek, 3), "\x16\x03\x01");
    EXPECT_EQ(f.in.GetBufferedCount(), 3);
    EXPECT_EQ(f.in.Read(), 0x16);
    char buf[64];
    int n = f.in.Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "\x03\x01");  // only what was buffered
    EXPECT_EQ(KaNuvTest::ReadAll(f.in), "rest of the data");
}

TEST(BufferedInputStream, PeekIsLimitedToTheBufferAndReportsTheEnd) {
    // Ten bytes in pieces of 4 against a 6-byte buffer: a Peek of 16 stops at the buffer's 6
    // bytes, not at what was asked.
    Fixture_t f("abcdefghij", 4, 6);
    char peek[16];
    EXPECT_EQ(f.in.Peek(peek, 16), 6);
    EXPECT_EQ(std::string(peek, 6), "abcdef");
    // ReadAll with 3-byte chunks first drains the six peeked bytes, then reads the rest, so
    // nothing is seen twice.
    EXPECT_EQ(KaNuvTest::ReadAll(f.in, 3), "abcdefghij");
    // Once every byte is consumed, Peek reports the end as -1 rather than 0.
    EXPECT_EQ(f.in.Peek(peek, 1), -1);
}

TEST(BufferedInputStream, SingleByteReadsUseTheWindow) {
    const std::string data = KaNuvTest::Pattern(20000);
    // Pieces larger than the data let the source fill all it is asked for, so only the buffer size
    // decides how many calls are made: 8192 + 8192 + 3616 bytes.
    Fixture_t f(data, 100000, 8192);
    std::string got;
    for (int c; (c = f.in.Read()) >= 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, data);
    // 3 fills of 8192 bytes and the read that sees the end: no call per byte.
    EXPECT_EQ(f.src->reads, 4);
}

TEST(BufferedInputStream, MixedReadsWithOneByteSourceKeepOrder) {
    const std::string data = KaNuvTest::Pattern(3000, 7);
    // Size 1 caps each Peek of 5 at one byte, and 4096 holds far more than a turn consumes, so
    // both ends of the window logic are exercised.
    for (int size : {1, 2, 7, 16, 4096}) {
        Fixture_t f(data, 1, size);
        std::string got;
        char buf[13];
        // The turn limit stops a stuck stream from looping forever.
        for (int i = 0; got.size() < data.size() && i < 100000; ++i) {
            if (i % 3 == 0) {
                int c = f.in.Read();
                ASSERT_GE(c, 0);
                got += static_cast<char>(c);
            } else if (i % 3 == 1) {
                char p[5];
                int pn = f.in.Peek(p, 5);
                ASSERT_GT(pn, 0);
                // A Peek does not advance the position, so its bytes must match the data from the
                // consumed count onward.
                EXPECT_EQ(std::string(p, pn), data.substr(got.size(), pn)) << "size " << size;
            } else {
                int n = f.in.Read(buf, sizeof buf);
                ASSERT_GT(n, 0);
                got.append(buf, n);
            }
        }
        EXPECT_EQ(got, data) << "size " << size;
        EXPECT_EQ(f.in.Read(), -1);
    }
}

TEST(BufferedInputStream, TimeOutLosesAndRepeatsNothing) {
    const std::string data = KaNuvTest::Pattern(5000, 3);
    // Faults land on the first byte, the second, inside, on 4096 and on the last byte; piece 10000
    // hands the whole data over in one read.
    for (int throwAt : {0, 1, 100, 4096, 4999}) {
        for (int piece : {1, 37, 10000}) {
            Fixture_t f(data, piece, 64, throwAt);
            std::string got;
            int timeouts = 0;
            char buf[50];
            for (int i = 0; i < 100000; ++i) {
                try {
                    // Even turns peek and then take one byte; a Peek that finds nothing becomes -1
                    // and ends the loop. Odd turns do a bulk read of up to 50 bytes.
                    int r = (i % 2) ? f.in.Read(buf, sizeof buf) : (f.in.Peek(buf, 10) > 0 ? f.in.Read() : -1);
                    if (i % 2 == 0) {
                        if (r < 0) break;
                        got += static_cast<char>(r);
                    } else {
                        if (r < 0) break;
                        got.append(buf, r);
                    }
                } catch (const InterruptedIOException_t&) {
                    ++timeouts;
                }
            }
            // Exactly one time-out, together with an exact copy of the data, shows the fault cost
            // no byte and repeated none.
            EXPECT_EQ(timeouts, 1);
            EXPECT_EQ(got, data) << "throwAt " << throwAt << " piece " << piece;
        }
    }
}

TEST(BufferedInputStream, LargeReadsBypassTheBuffer) {
    const std::string data = KaNuvTest::Pattern(1000);
    // A 1000-byte read into a 16-byte buffer is served from the source directly, so nothing is
    // left buffered.
    Fixture_t f(data, 100000, 16);
    char buf[1000];
    EXPECT_EQ(f.in.Read(buf, 1000), 1000);
    EXPECT_EQ(std::string(buf, 1000), data);
    EXPECT_EQ(f.in.GetBufferedCount(), 0);
}

// What the buffer holds, without asking the source (a look at a socket costs a system call); the
// source's count once the buffer is empty.
TEST(BufferedInputStream, AvailableIsTheBufferedBytesElseTheSources) {
    BufferedInputStream_t in(CharArrayInputStream_t("hello world"), 4);
    EXPECT_EQ(in.Available(), 11);
    EXPECT_EQ(in.Read(), 'h');
    EXPECT_EQ(in.Available(), 3);  // 3 buffered; the 7 in the array are not asked for

    // The scripted source answers Available with -1, so any count above that must come from the
    // buffer.
    Fixture_t f("ab", 2, 8);
    char p[2];
    ASSERT_EQ(f.in.Peek(p, 2), 2);
    EXPECT_EQ(f.in.Available(), 2);  // source says -1, but bytes are buffered
    // Skipping the two buffered bytes empties the buffer, and Available falls back to the source's
    // -1.
    f.in.Skip(2);
    EXPECT_EQ(f.in.Available(), -1);
}

TEST(BufferedInputStream, FromStreamFindsTheSameBuffer) {
    BufferedInputStream_t in(CharArrayInputStream_t("xyz"));
    // The generic handle shares its state with `in`, so a byte read through one is gone for the
    // other.
    InputStream_t generic = in;
    BufferedInputStream_t back = BufferedInputStream_t::FromStream(generic);
    ASSERT_FALSE(back.IsNull());
    EXPECT_EQ(generic.Read(), 'x');
    char p[2];
    EXPECT_EQ(back.Peek(p, 2), 2);
    EXPECT_EQ(std::string(p, 2), "yz");
    // A stream with no buffer, and a null handle, both give a null result rather than a new
    // buffer.
    EXPECT_TRUE(BufferedInputStream_t::FromStream(CharArrayInputStream_t("a")).IsNull());
    EXPECT_TRUE(BufferedInputStream_t::FromStream(InputStream_t()).IsNull());
}

TEST(BufferedInputStream, SkipAndCloseReachTheSource) {
    // Ten digits in 3-byte pieces with a 4-byte buffer: after '0', Skip(5) passes '1' to '5',
    // partly from the buffer and partly past it, so '6' comes next.
    Fixture_t f("0123456789", 3, 4);
    EXPECT_EQ(f.in.Read(), '0');
    EXPECT_EQ(f.in.Skip(5), 5);
    EXPECT_EQ(f.in.Read(), '6');
    f.in.Close();
    // Close reaches the source exactly once and also drops what was buffered.
    EXPECT_EQ(f.src->closes, 1);
    EXPECT_EQ(f.in.GetBufferedCount(), 0);
}

TEST(BufferedInputStream, ZeroSizeGetsTheDefault) {
    BufferedInputStream_t in(CharArrayInputStream_t("a"), 0);
    EXPECT_EQ(in.GetBufferSize(), 8192);
}

// An idle connection's buffer gives its storage back between reads; every kind of read, a
// time-out included, carries on afterwards with the same bytes in the same order.
TEST(BufferedInputStream, EmptyBufferGivesItsStorageBackAndNothingIsLost) {
    const std::string data = KaNuvTest::Pattern(3000, 5);
    for (int piece : {1, 7, 100000}) {
        for (int throwAt : {-1, 0, 1500}) {
            Fixture_t f(data, piece, 16, throwAt);
            // ReleaseIfEmpty lives on the implementation, so the test reaches it through GetImpl.
            auto* impl = static_cast<BufferedInputStreamImpl_t*>(f.in.GetImpl());
            std::string got;
            int released = 0;
            char buf[13];
            for (int i = 0; got.size() < data.size() && i < 100000; ++i) {
                const int before = f.in.GetBufferedCount();
                // It is tried before every turn, so the release is checked both with bytes waiting
                // and with an empty buffer.
                const bool gone = impl->ReleaseIfEmpty();
                // Never while bytes wait in the buffer, and those stay as they were.
                EXPECT_EQ(gone, before == 0);
                EXPECT_EQ(f.in.GetBufferedCount(), before);
                released += gone ? 1 : 0;
                try {
                    if (i % 3 == 0) {
                        const int c = f.in.Read();
                        ASSERT_GE(c, 0);
                        got += static_cast<char>(c);
                    } else if (i % 3 == 1) {
                        char p[5];
                        const int pn = f.in.Peek(p, 5);
                        ASSERT_GT(pn, 0);
                        EXPECT_EQ(std::string(p, pn), data.substr(got.size(), pn));
                    } else {
                        const int n = f.in.Read(buf, sizeof buf);
                        ASSERT_GT(n, 0);
                        got.append(buf, n);
                    }
                } catch (const InterruptedIOException_t&) {
                    // Nothing taken: the next turn reads on.
                }
            }
            EXPECT_EQ(got, data) << "piece " << piece << " throwAt " << throwAt;
            // At least one turn must find the buffer empty and release it, or the test would not
            // exercise the refill after a release.
            EXPECT_GT(released, 0);
            // After the last byte is taken the buffer is empty, so the release succeeds.
            EXPECT_TRUE(impl->ReleaseIfEmpty());
            EXPECT_EQ(f.in.Read(), -1);
            // Giving the storage back leaves the configured size at 16.
            EXPECT_EQ(f.in.GetBufferSize(), 16);
        }
    }
}
