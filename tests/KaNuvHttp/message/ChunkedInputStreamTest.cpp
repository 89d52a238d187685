/*
 * Checks a chunked transfer-coding decoder by feeding it scripted wire bytes and comparing what a
 * reader collects with expected outcomes: the decoded body, plus the text of any failure. A table
 * of wire cases runs through parameterized tests. These replay each case whole, with a one-byte
 * buffer, split at every position, with a time-out inserted anywhere and cut short by an end of
 * stream, so the decoded result must not depend on how the bytes arrive. Drain is the shared
 * reader: it retries after time-outs, stops at -1 or at the first library exception, and then
 * checks that the stream stays ended. Further tests cover line-length bounds, the cause attached
 * to size-line failures, Available, Close, reads over a buffered stream and the empty handle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaNuvHttp/message/ChunkedInputStreamImpl.h"
#include "KaPaxIo/BufferedInputStream_t.h"
#include "support/StreamFakes.h"

using namespace KaNuvTest;
using KaNuvHttp::ChunkedInputStream;

namespace {

// What a reader of the decoded body ends up with.
struct Outcome {
    // Holds the bytes delivered before the end or failure, so a failed body still keeps its
    // partial data, e.g. "hel" for a chunk cut inside its data.
    std::string body;
    std::string error;  // "" when the body ended normally, else "<class> <number> <text>"
    // Comparing both fields lets EXPECT_EQ check a whole outcome at once; on a mismatch gtest
    // prints both sides with the operator<< below.
    bool operator==(const Outcome& o) const { return body == o.body && error == o.error; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "body='" << o.body << "' error='" << o.error << "'";
}

// Turns an exception into the form kept in Outcome::error from its class name and first message
// only; the cause carried in a second message is left out, so one constant matches every cause.
std::string Describe(const KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::Message_t& m = e.GetMessageList().Get(0);
    return std::string(e.GetClassName()) + " " + std::to_string(m.GetNumber()) + " " + m.GetText().Std();
}

// Reads to the end, retrying after time-outs; after an error every further Read must give -1.
Outcome Drain(const KaPaxIo::InputStream_t& in, int bufferSize) {
    Outcome o;
    std::vector<char> buf(static_cast<size_t>(bufferSize));
    // The guard caps the loop at 100000 reads, so a decoder that keeps returning 0 or keeps timing
    // out fails the test instead of hanging it.
    for (int guard = 0; guard < 100000; ++guard) {
        try {
            int n = in.Read(buf.data(), bufferSize);
            // A negative count is the normal end; a count of 0 is accepted and simply loops again.
            if (n < 0) return o;
            o.body.append(buf.data(), static_cast<size_t>(n));
        } catch (const KaPaxIo::InterruptedIOException_t&) {
        } catch (const KaPaxMsg::Exception_t& e) {
            o.error = Describe(e);
            // After a failure the stream must report end of stream rather than rethrow or resume
            // decoding past the bad bytes.
            EXPECT_EQ(in.Read(buf.data(), bufferSize), -1) << "a failed body must stay at its end";
            return o;
        }
    }
    ADD_FAILURE() << "the body never ended";
    return o;
}

// The decoder and the scripted wire are temporaries that live until Drain returns.
Outcome DecodeScript(std::vector<Step> script, int bufferSize = 4096) {
    return Drain(ChunkedInputStream(ScriptedInputStream(std::move(script))), bufferSize);
}

// The default 4096-byte buffer holds every table body in one read; a bufferSize of 1 forces one
// Read per decoded byte.
Outcome Decode(const std::string& wire, int bufferSize = 4096) { return DecodeScript({Piece(wire)}, bufferSize); }

// Size-line, trailer and framing errors all reduce to this text, message number 0 with the text
// ChunkedInputStream, as the table rows show.
const std::string kSizeLine = "EOFException_t 0 ChunkedInputStream";
// Used when the wire stops inside a chunk's data; the body keeps the bytes that did arrive.
const std::string kEndInData =
    "EOFException_t 31 The HTTP ChunkedInputStream encountered an unexpected end of data. The peer process has "
    "unexpectedly terminated the message.";
// Used when the wire stops after a chunk's data but before its CRLF is complete.
const std::string kEndAfterData = "EOFException_t 32 ChunkedInputStream: Unexpected end of data.";

// One table row: name becomes the gtest parameter name, wire is fed to the decoder, and expected
// is what Drain must produce from it.
struct Case {
    const char* name;
    std::string wire;
    Outcome expected;
};

// Strings holding a NUL use the (pointer, length) constructor so the NUL and the bytes after it
// are kept; e.g. the trailer case passes 23 so "GET / HTTP/1.1" follows the NUL.
std::vector<Case> Cases() {
    return {
        {"simple", "5\r\nhello\r\n0\r\n\r\n", {"hello", ""}},
        {"extension", "5;name=value\r\nhello\r\n0\r\n\r\n", {"hello", ""}},
        {"tab in extension", "5;a=\"x\ty\"\r\nhello\r\n0\r\n\r\n", {"hello", ""}},
        {"blank after size", "5 \t \r\nhello\r\n0\r\n\r\n", {"hello", ""}},
        {"upper hex", "A\r\n0123456789\r\n0\r\n\r\n", {"0123456789", ""}},
        {"lower hex and leading zeros", "000a\r\n0123456789\r\n0\r\n\r\n", {"0123456789", ""}},
        {"several chunks", "3\r\nabc\r\n1\r\nd\r\n4;x=1\r\nefgh\r\n0\r\n\r\n", {"abcdefgh", ""}},
        {"trailer skipped", "0\r\nX-Check: 1\r\n\r\n", {"", ""}},
        {"trailers after data", "2\r\nok\r\n0\r\nA: b\r\nC: d\r\n\r\n", {"ok", ""}},
        {"tabs and bytes above ASCII in a trailer", "0\r\nA:\tb\tc\r\nD: \xc3\xa9\r\n\r\n", {"", ""}},
        // The trailer obeys the size line's rule: its lines end in CRLF alone and hold no control
        // byte but a tab. Read otherwise, its lines would swallow what follows the body, or show it.
        {"NUL after a CR at a trailer line's start",
         std::string("0\r\n\r\0GET / HTTP/1.1\r\n\r\n", 23),
         {"", kSizeLine}},
        {"CR after a CR at a trailer line's start", "0\r\n\r\r\n\r\n", {"", kSizeLine}},
        {"letter after a CR at a trailer line's start", "0\r\n\rX: 1\r\n\r\n", {"", kSizeLine}},
        {"NUL in a trailer value", std::string("0\r\nX: a\0b\r\n\r\n", 13), {"", kSizeLine}},
        {"control byte in a trailer value", "2\r\nok\r\n0\r\nX: a\x01z\r\n\r\n", {"ok", kSizeLine}},
        {"DEL in a trailer name", "0\r\nX\x7f: 1\r\n\r\n", {"", kSizeLine}},
        {"CR inside a trailer line", "0\r\nX: a\rb\r\n\r\n", {"", kSizeLine}},
        {"control byte at a trailer line's start", "0\r\n\x01X: 1\r\n\r\n", {"", kSizeLine}},
        {"bare LF ending a trailer line", "0\r\nA: b\n\r\n", {"", kSizeLine}},
        {"bare LF ending the trailer", "0\r\n\n", {"", kSizeLine}},
        {"bare LF ending the trailer after a line", "0\r\nA: b\r\n\n", {"", kSizeLine}},
        // Only a CRLF ends a size line, and an extension holds no control byte but a tab: a reader
        // that ends the line at a bare LF and one that reads on to the CRLF frame the rest apart.
        {"LF only", "5\nhello\n0\n\n", {"", kSizeLine}},
        {"bare LF after the size", "2\nxx\r\n0\r\n\r\n", {"", kSizeLine}},
        {"bare LF after blanks", "2 \nxx\r\n0\r\n\r\n", {"", kSizeLine}},
        {"bare LF in an extension", "2;\nxx\r\n45\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", {"", kSizeLine}},
        {"bare LF in a later extension", "2\r\nok\r\n1;a=b\nc\r\nx\r\n0\r\n\r\n", {"ok", kSizeLine}},
        {"bare LF in the last chunk's line", "0\n\r\n", {"", kSizeLine}},
        {"CR in an extension", "5;a=\"x\ry\"\r\nhello\r\n0\r\n\r\n", {"", kSizeLine}},
        {"NUL in an extension", std::string("5;a\0b\r\nhello\r\n0\r\n\r\n", 19), {"", kSizeLine}},
        {"control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", {"", kSizeLine}},
        {"DEL in an extension", "5;a\x7f\r\nhello\r\n0\r\n\r\n", {"", kSizeLine}},
        {"bytes above ASCII in an extension", "5;a=\xc3\xa9\r\nhello\r\n0\r\n\r\n", {"hello", ""}},
        {"bytes after the body stay unread", "2\r\nok\r\n0\r\n\r\nGET / HTTP/1.1\r\n", {"ok", ""}},
        {"digit after blank", "5 5\r\nhello\r\n0\r\n\r\n", {"", kSizeLine}},
        {"empty size line", "\r\nhello\r\n0\r\n\r\n", {"", kSizeLine}},
        {"not hex", "G\r\nhello\r\n0\r\n\r\n", {"", kSizeLine}},
        {"CR without LF", "5\rXhello\r\n0\r\n\r\n", {"", kSizeLine}},
        {"end in size line", "5", {"", kSizeLine}},
        {"end in trailer", "1\r\nx\r\n0\r\nA: b", {"x", kSizeLine}},
        {"end in data", "5\r\nhel", {"hel", kEndInData}},
        // Data followed by other bytes than its CRLF: the sizes do not frame the body, which has
        // not ended.
        {"no CRLF after data", "5\r\nhelloX\r\n0\r\n\r\n", {"hello", kSizeLine}},
        {"two stray bytes after data", "5\r\nhelloXX\r\n0\r\n\r\n", {"hello", kSizeLine}},
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", {"hello", kSizeLine}},
        {"CR then not LF after data", "5\r\nhello\rX0\r\n\r\n", {"hello", kSizeLine}},
        {"end after data's CR", "5\r\nhello\r", {"hello", kEndAfterData}},
        {"end after data", "5\r\nhello", {"hello", kEndAfterData}},
        {"size beyond 31 bits", "80000000\r\n", {"", kSizeLine}},
        {"size far beyond 31 bits", "FFFFFFFFFFFFFFFF1\r\nx\r\n0\r\n\r\n", {"", kSizeLine}},
        {"largest size is a size", "7FFFFFFF\r\nabc", {"abc", kEndInData}},
    };
}

class ChunkedDecoding : public ::testing::TestWithParam<Case> {};

// With a one-byte buffer no Read can span a chunk's data and its CRLF, so each step of the framing
// is taken separately.
TEST_P(ChunkedDecoding, InOnePiece) {
    const Case& c = GetParam();
    EXPECT_EQ(Decode(c.wire), c.expected);
    EXPECT_EQ(Decode(c.wire, 1), c.expected) << "with a one-byte buffer";
}

TEST_P(ChunkedDecoding, SplitAnywhere) {
    const Case& c = GetParam();
    std::vector<Step> bytes;
    // Each byte becomes its own Piece, so every read of the wrapped stream returns at most one
    // byte.
    for (char ch : c.wire) bytes.push_back(Piece(std::string(1, ch)));
    EXPECT_EQ(DecodeScript(bytes), c.expected) << "one byte at a time";
    // Splits at every interior position; e.g. splitting "5\r\nhello..." at 2 puts the CR and the
    // LF of the size line in different pieces.
    for (size_t k = 1; k < c.wire.size(); ++k)
        ASSERT_EQ(DecodeScript({Piece(c.wire.substr(0, k)), Piece(c.wire.substr(k))}), c.expected) << "split at " << k;
}

TEST_P(ChunkedDecoding, ResumesAfterTimeOutAnywhere) {
    const Case& c = GetParam();
    // k runs through wire.size() inclusive, so time-outs before the first byte and after the last
    // are both tried; Drain swallows the interruption and reads again.
    for (size_t k = 0; k <= c.wire.size(); ++k)
        ASSERT_EQ(DecodeScript({Piece(c.wire.substr(0, k)), TimeOut(), Piece(c.wire.substr(k))}), c.expected)
            << "time-out at " << k;
    // A time-out before every byte, with a 3-byte buffer, makes the decoder keep its partial
    // size-line, CRLF and trailer state across each interruption.
    std::vector<Step> everywhere;
    for (char ch : c.wire) {
        everywhere.push_back(TimeOut());
        everywhere.push_back(Piece(std::string(1, ch)));
    }
    EXPECT_EQ(DecodeScript(everywhere, 3), c.expected) << "a time-out before every byte";
}

// An end of stream is final for a chunked body: the outcome is that of the body
// cut there, and nothing after the end is read.
TEST_P(ChunkedDecoding, EndOfStreamAnywhereIsATruncation) {
    const Case& c = GetParam();
    for (size_t k = 0; k <= c.wire.size(); ++k) {
        // The expected outcome is whatever decoding only the first k bytes gives; the bytes placed
        // after End must not change it.
        Outcome cut = Decode(c.wire.substr(0, k));
        ASSERT_EQ(DecodeScript({Piece(c.wire.substr(0, k)), End(), Piece(c.wire.substr(k))}), cut) << "end at " << k;
    }
}

// The name generator maps every byte that is not a letter or digit to an underscore, since gtest
// names accept only those; e.g. "not hex" becomes "not_hex".
INSTANTIATE_TEST_SUITE_P(Vectors, ChunkedDecoding, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             std::string n;
                             for (char ch : std::string(i.param.name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// Size lines and trailers are bounded so that a peer cannot keep the reader busy forever.
TEST(ChunkedInputStream, LineLengthsAreBounded) {
    using KaNuvHttp::ChunkedInputStreamImpl;
    const std::string longExt(ChunkedInputStreamImpl::MaxSizeLineBytes, 'x');
    const std::string longTrailer(ChunkedInputStreamImpl::MaxTrailerBytes, 'x');
    // With "1;" in front, the refused line holds MaxSizeLineBytes + 2 bytes before its CRLF and
    // the accepted one MaxSizeLineBytes - 8, so the limit lies between them.
    EXPECT_EQ(Decode("1;" + longExt + "\r\na\r\n0\r\n\r\n"), (Outcome{"", kSizeLine}));
    EXPECT_EQ(Decode("1;" + longExt.substr(10) + "\r\na\r\n0\r\n\r\n"), (Outcome{"a", ""}));
    // A trailer line of MaxTrailerBytes is refused and one 10 bytes shorter is skipped, giving an
    // empty body with no error.
    EXPECT_EQ(Decode("0\r\n" + longTrailer + "\r\n\r\n"), (Outcome{"", kSizeLine}));
    EXPECT_EQ(Decode("0\r\n" + longTrailer.substr(10) + "\r\n\r\n"), (Outcome{"", ""}));
    std::vector<Step> bytes;
    // Feeding the over-long trailer one byte per read checks that the limit counts bytes across
    // reads rather than within a single read.
    for (char ch : "0\r\n" + longTrailer + "\r\n\r\n") bytes.push_back(Piece(std::string(1, ch)));
    EXPECT_EQ(DecodeScript(bytes), (Outcome{"", kSizeLine}));
}

// The size-line failure keeps the text callers know it by first and says what went wrong after it.
TEST(ChunkedInputStream, ASizeLineFailureCarriesItsCause) {
    using KaNuvHttp::ChunkedInputStreamImpl;
    struct CauseCase {
        std::string wire;
        int cause;
    };
    // Rows expecting 1112 hold bytes the grammar refuses, rows expecting 1113 stop inside a size
    // line or trailer line, and rows expecting 1114 exceed the line limits.
    const CauseCase cases[] = {
        {"5 5\r\nhello\r\n0\r\n\r\n", 1112},
        {"G\r\n", 1112},
        {"80000000\r\n", 1112},
        {"5\r\nhelloXX\r\n0\r\n\r\n", 1112},
        {"5\r\nhello\rX", 1112},
        {"2;\nxx\r\n45\r\n", 1112},
        {"5\nhello", 1112},
        {std::string("0\r\n\r\0GET / HTTP/1.1\r\n\r\n", 23), 1112},
        {"0\r\nX: a\x01z\r\n\r\n", 1112},
        {"0\r\nA: b\n\r\n", 1112},
        {"5", 1113},
        {"1\r\nx\r\n0\r\nA: b", 1113},
        {"0\r\nA: b\r", 1113},
        {"1;" + std::string(ChunkedInputStreamImpl::MaxSizeLineBytes, 'x') + "\r\na\r\n0\r\n\r\n", 1114},
        {"0\r\n" + std::string(ChunkedInputStreamImpl::MaxTrailerBytes, 'x') + "\r\n\r\n", 1114},
    };
    for (const CauseCase& c : cases) {
        ChunkedInputStream in(ScriptedInputStream(c.wire));
        char buf[64];
        try {
            // Reads until the failure; reaching -1 instead means no exception came, which the next
            // line reports.
            while (in.Read(buf, sizeof buf) >= 0) {
            }
            ADD_FAILURE() << "no failure for " << c.wire.substr(0, 20);
        } catch (const KaPaxIo::EOFException_t& e) {
            const KaPaxMsg::MessageList_t& list = e.GetMessageList();
            // Exactly two messages: the fixed text first and the cause second.
            ASSERT_EQ(list.GetCount(), 2) << c.wire.substr(0, 20);
            EXPECT_EQ(list.Get(0).GetText().Std(), "ChunkedInputStream");
            EXPECT_EQ(list.Get(1).GetNumber(), c.cause) << c.wire.substr(0, 20);
        }
    }
}

TEST(ChunkedInputStream, ReadsStopAtChunkBoundaries) {
    ChunkedInputStream in(ScriptedInputStream("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    char buf[16];
    // The 16-byte buffer could take all five data bytes, yet each Read returns at most the rest of
    // the current chunk: 3, then 2.
    EXPECT_EQ(in.Read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(in.Read(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    // End of body is sticky: a second Read past the last chunk again gives -1.
    EXPECT_EQ(in.Read(buf, sizeof buf), -1);
    EXPECT_EQ(in.Read(buf, sizeof buf), -1);
}

TEST(ChunkedInputStream, AvailableCountsOnlyChunkData) {
    ScriptedInputStream wire(std::vector<Step>{Piece("5\r\nhel"), Piece("lo\r\n0\r\n\r\n")});
    ChunkedInputStream in(wire);
    // Available reads nothing ahead, so before any Read no size line has been parsed and no data
    // is counted.
    EXPECT_EQ(in.Available(), 0) << "before the first size line";
    char buf[2];
    EXPECT_EQ(in.Read(buf, 2), 2);
    // Read took "he"; three chunk bytes remain, and only "l" sits in the first piece, so the count
    // excludes both the undelivered "lo" and the framing bytes.
    EXPECT_EQ(in.Available(), 1) << "three bytes of the chunk left, one of them arrived";
}

TEST(ChunkedInputStream, AvailableIsZeroWhileASizeLineIsHalfRead) {
    // The time-out comes after "1F" but before the CRLF, leaving the size line half parsed.
    ChunkedInputStream in(ScriptedInputStream(std::vector<Step>{Piece("1F"), TimeOut(), Piece("\r\n")}));
    char buf[4];
    EXPECT_THROW(in.Read(buf, 4), KaPaxIo::InterruptedIOException_t);
    EXPECT_EQ(in.Available(), 0);
}

TEST(ChunkedInputStream, CloseDrainsTheBodyAndClosesTheWrappedStream) {
    // "NEXT" follows the body's end on the same wire, standing for the next message.
    ScriptedInputStream wire("3\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\nNEXT");
    ChunkedInputStream in(wire);
    char buf[1];
    EXPECT_EQ(in.Read(buf, 1), 1);
    in.Close();
    // Close read the rest of the chunks and the trailer but stopped exactly at the body's end,
    // leaving "NEXT" for whoever reads the wire next.
    EXPECT_EQ(wire.Impl().Rest(), "NEXT");
    EXPECT_EQ(wire.Impl().closes, 1);
    in.Close();
    EXPECT_EQ(wire.Impl().closes, 1) << "a second Close does nothing";
    try {
        in.Read(buf, 1);
        FAIL() << "Read after Close must throw";
    } catch (const KaPaxIo::IOException_t& e) {
        // A closed stream throws message number 30 with this text; Available throws as well.
        EXPECT_EQ(e.GetMessageList().Get(0).GetNumber(), 30);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "ChunkedInputStream is already closed.");
    }
    EXPECT_THROW(in.Available(), KaPaxIo::IOException_t);
}

TEST(ChunkedInputStream, CloseSwallowsABrokenBody) {
    ScriptedInputStream wire("5\r\nhel");
    ChunkedInputStream in(wire);
    // The drain inside Close meets the truncation, swallows the EOFException and still closes the
    // wrapped stream once.
    EXPECT_NO_THROW(in.Close());
    EXPECT_EQ(wire.Impl().closes, 1);
}

TEST(ChunkedInputStream, CloseAfterAnErrorDoesNotDrain) {
    ScriptedInputStream wire("5\r\nhelloXmore bytes");
    ChunkedInputStream in(wire);
    char buf[8];
    EXPECT_EQ(in.Read(buf, 8), 5);
    // After the 5 data bytes the decoder finds "X" where the CRLF belongs and throws.
    EXPECT_THROW(in.Read(buf, 8), KaPaxIo::EOFException_t);
    in.Close();
    // After a failed body Close does not skip forward, so "more bytes" stays unread on the wire.
    EXPECT_EQ(wire.Impl().Rest(), "more bytes");
}

TEST(ChunkedInputStream, CloseClosesAndPassesOnATimeOut) {
    ScriptedInputStream wire(std::vector<Step>{Piece("5\r\nhe"), TimeOut(), Piece("llo\r\n0\r\n\r\n")});
    ChunkedInputStream in(wire);
    // A time-out during Close's drain is passed on rather than swallowed like a broken body, yet
    // the wrapped stream is still closed once.
    EXPECT_THROW(in.Close(), KaPaxIo::InterruptedIOException_t);
    EXPECT_EQ(wire.Impl().closes, 1);
    char buf[1];
    // The stream counts as closed even though its drain was interrupted, so a later Read throws.
    EXPECT_THROW(in.Read(buf, 1), KaPaxIo::IOException_t) << "the stream is closed after the time-out";
}

TEST(ChunkedInputStream, DataIsReadInOneCallPerRead) {
    const std::string data(8192, 'x');
    ScriptedInputStream wire("2000\r\n" + data + "\r\n0\r\n\r\n");
    ChunkedInputStream in(wire);
    std::vector<char> buf(8192);
    // "2000" is hex for 8192; its 6-byte size line, four digits plus CR LF, takes 6 reads, and the
    // data takes 1 more, 7 in all.
    EXPECT_EQ(in.Read(buf.data(), 8192), 8192);
    // The size line goes byte by byte; the 8 KiB of data in a single call.
    EXPECT_EQ(wire.Impl().reads, 6 + 1);
}

TEST(ChunkedInputStream, WorksOverABufferedWindow) {
    std::string wire;
    std::string body;
    for (int i = 1; i <= 40; ++i) {
        // Chunk i holds i*37 bytes of one letter, from 37 up to 1480, with sizes written in
        // lower-case hex; e.g. i = 1 gives "25\r\n" and 37 'b' bytes.
        std::string chunk(static_cast<size_t>(i * 37), static_cast<char>('a' + i % 26));
        char size[16];
        std::snprintf(size, sizeof size, "%x", i * 37);
        wire += std::string(size) + "\r\n" + chunk + "\r\n";
        body += chunk;
    }
    wire += "0\r\n\r\n";
    // A 100-byte window under a 64-byte reader makes size lines, data and CRLFs straddle the
    // buffer's refills.
    KaPaxIo::BufferedInputStream_t buffered(ScriptedInputStream(wire), 100);
    EXPECT_EQ(Drain(ChunkedInputStream(buffered), 64), (Outcome{body, ""}));
}

TEST(ChunkedInputStream, EmptyHandle) {
    // A default-constructed handle wraps no stream; IsNull tells it apart from one built over a
    // wire.
    ChunkedInputStream empty;
    EXPECT_TRUE(empty.IsNull());
    EXPECT_FALSE(ChunkedInputStream(ScriptedInputStream("0\r\n\r\n")).IsNull());
}

}  // namespace
