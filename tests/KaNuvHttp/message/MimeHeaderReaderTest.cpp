#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaNuvHttp/MimeHeaderReaderImpl.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "support/StreamFakes.h"

using KaNuvHttp::MimeHeaderReader;
using KaNuvTest::CutAt;
using KaNuvTest::EveryByte;
using KaNuvTest::FaultAt;
using KaNuvTest::ScriptedInputStream;
using KaNuvTest::Step;

using namespace std::string_literals;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    Fields fields;
    // "end" after the empty line, else the failure: class name and message number.
    std::string result;
    bool operator==(const Outcome& o) const { return fields == o.fields && result == o.result; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "{";
    for (const auto& f : o.fields) os << "(" << f.first << "|" << f.second << ")";
    return os << " " << o.result << "}";
}

// The reader takes its bytes through the inline window, as it does from a buffered
// connection, in pieces that end at `cuts`; `fault` meets it at the byte `at`.
ScriptedInputStream Chunky(const std::string& text, std::vector<size_t> cuts) {
    return ScriptedInputStream(CutAt(text, std::move(cuts)), ScriptedInputStream::Window::Inline);
}
ScriptedInputStream Chunky(const std::string& text, std::vector<size_t> cuts, Step fault, size_t at) {
    return ScriptedInputStream(FaultAt(CutAt(text, std::move(cuts)), at, std::move(fault)),
                               ScriptedInputStream::Window::Inline);
}

std::string Describe(const KaPaxMsg::Exception_t& e) {
    const auto& list = e.GetMessageList();
    int number = list.GetCount() > 0 ? list.Get(0).GetNumber() : -1;
    return std::string(e.GetClassName()) + "#" + std::to_string(number);
}

// Reads fields until the end of the block or a failure that is not the injected one.
Outcome ReadAll(const ScriptedInputStream& in, bool limit = true, int maxBytes = 0) {
    Outcome o;
    MimeHeaderReader reader(in, limit, maxBytes);
    KaPaxArray::CharArray_t name, value;
    for (int calls = 0; calls < 10000; ++calls) {
        try {
            if (!reader->ReadField(name, value)) {
                o.result = "end";
                return o;
            }
            o.fields.emplace_back(name.ToStdString(), value.ToStdString());
        } catch (const KaPaxMsg::Exception_t& e) {
            if (in.Impl().TakeFault()) continue;
            o.result = Describe(e);
            return o;
        }
    }
    o.result = "no end";
    return o;
}

Outcome ReadWhole(const std::string& text) {
    ScriptedInputStream in = Chunky(text, {});
    return ReadAll(in);
}

struct Case {
    const char* name;
    std::string input;
    Fields fields;
    std::string result;
};

const std::string kEOF = "EOFException_t#0";

std::vector<Case> Cases() {
    return {
        {"two fields", "Host: a\r\nAccept: b\r\n\r\n", {{"host", "a"}, {"accept", "b"}}, "end"},
        {"blanks trimmed", "Host:   a  \r\n\r\n", {{"host", "a"}}, "end"},
        {"continuations", "X-A: one\r\n two\r\n\tthree\r\n\r\n", {{"x-a", "one two three"}}, "end"},
        {"blanks before fold stay", "X-A: one  \r\n two\r\n\r\n", {{"x-a", "one   two"}}, "end"},
        {"empty value", "X-A:\r\n\r\n", {{"x-a", ""}}, "end"},
        {"bare line feeds", "Host: a\n\n", {{"host", "a"}}, "end"},
        {"empty block crlf", "\r\n", {}, "end"},
        {"empty block lf", "\n", {}, "end"},
        {"names lowered, values kept",
         "Content-TYPE: Text/HTML; charset=\xE9\r\n\r\n",
         {{"content-type", "Text/HTML; charset=\xE9"}},
         "end"},
        {"rest of stream untouched", "A: 1\r\n\r\nBODY", {{"a", "1"}}, "end"},
        {"no colon", "Host a\r\n", {}, kEOF},
        {"leading blank", " Host: a\r\n", {}, kEOF},
        {"empty name", ":a\r\n", {}, kEOF},
        {"cr cr lf", "Host: a\r\r\n", {}, kEOF},
        {"cr then byte", "\rX", {}, kEOF},
        {"DEL in name", "Ho\x7Fst: a\r\n\r\n", {}, kEOF},
        {"high byte in name", "H\xE9: a\r\n\r\n", {}, kEOF},
        {"NUL in name", std::string("Ho\0st: a\r\n\r\n", 13), {}, kEOF},
        // A field is only complete once the first byte of the next line is seen.
        {"end before blank line", "Host: a\r\n", {}, kEOF},
        {"end inside value", "Host: a", {}, kEOF},
        {"bad second line", "A: 1\r\n(: 2\r\n\r\n", {}, kEOF},
        {"bad third line", "A: 1\r\nB: 2\r\n(: 3\r\n\r\n", {{"a", "1"}}, kEOF},
        // A control byte other than HTAB in a value would be cut or passed on by
        // other readers of the same message: the block is refused, as a NUL in a name is.
        {"tab in value", "X: a\tb\r\n\r\n", {{"x", "a\tb"}}, "end"},
        {"NUL in value", "X: a\0b c\r\n\r\n"s, {}, kEOF},
        {"NUL opening value", "X: \0abc\r\n\r\n"s, {}, kEOF},
        {"NUL after value", "X: a\0\r\n\r\n"s, {}, kEOF},
        {"SOH in value",
         "X: a\x01"
         "b\r\n\r\n",
         {},
         kEOF},
        {"ESC in value", "X: \x1B[2J\r\n\r\n", {}, kEOF},
        {"DEL in value", "X: a\x7F\r\n\r\n", {}, kEOF},
        {"control in fold",
         "X: a\r\n \x01"
         "b\r\n\r\n",
         {},
         kEOF},
        {"control in second field", "A: 1\r\nX: a\x02\r\nB: 2\r\n\r\n", {{"a", "1"}}, kEOF},
        // Long values are checked many bytes at a time: bytes above 0x7F are no controls.
        {"long value with tab and high bytes",
         "A: 1\r\nX: " + std::string(20, 'a') + "\t\xE9\xFF\x80" + std::string(20, 'c') + "\r\n\r\n",
         {{"a", "1"}, {"x", std::string(20, 'a') + "\t\xE9\xFF\x80" + std::string(20, 'c')}},
         "end"},
        {"control deep in a long value",
         "A: 1\r\nX: " + std::string(21, 'a') + "\x01" + std::string(21, 'b') + "\r\nB: 2\r\n\r\n",
         {{"a", "1"}},
         kEOF},
        {"DEL deep in a long first value",
         "X: " + std::string(33, 'a') + "\x7F" + std::string(5, 'b') + "\r\n\r\n",
         {},
         kEOF},
    };
}

class ReaderCase : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderCase, OnePiece) {
    const Case& c = GetParam();
    Outcome o = ReadWhole(c.input);
    EXPECT_EQ(o.fields, c.fields);
    EXPECT_EQ(o.result, c.result);
}

TEST_P(ReaderCase, SameResultOneByteAtATime) {
    const Case& c = GetParam();
    ScriptedInputStream in = Chunky(c.input, EveryByte(c.input.size()));
    EXPECT_EQ(ReadAll(in), ReadWhole(c.input));
}

TEST_P(ReaderCase, SameResultInTwoPieces) {
    const Case& c = GetParam();
    Outcome whole = ReadWhole(c.input);
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
        ScriptedInputStream in = Chunky(c.input, {cut});
        EXPECT_EQ(ReadAll(in), whole) << "cut at " << cut;
    }
}

TEST_P(ReaderCase, SameResultAfterEndOfStreamAtEveryOffset) {
    const Case& c = GetParam();
    Outcome whole = ReadWhole(c.input);
    for (size_t at = 0; at <= c.input.size(); ++at) {
        ScriptedInputStream in = Chunky(c.input, {}, KaNuvTest::End(), at);
        EXPECT_EQ(ReadAll(in), whole) << "end of stream at " << at;
    }
}

TEST_P(ReaderCase, SameResultAfterTimeOutAtEveryOffset) {
    const Case& c = GetParam();
    Outcome whole = ReadWhole(c.input);
    for (size_t at = 0; at <= c.input.size(); ++at) {
        ScriptedInputStream in = Chunky(c.input, EveryByte(c.input.size()), KaNuvTest::TimeOut(), at);
        EXPECT_EQ(ReadAll(in), whole) << "time-out at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ReaderCase, ::testing::ValuesIn(Cases()), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(MimeHeaderReader, EndIsSticky) {
    KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t("A: 1\r\n\r\nXYZ"));
    MimeHeaderReader r(in, true);
    KaPaxArray::CharArray_t n, v;
    EXPECT_TRUE(r->ReadField(n, v));
    EXPECT_FALSE(r->ReadField(n, v));
    EXPECT_FALSE(r->ReadField(n, v));
    EXPECT_EQ(in.Read(), 'X');
}

TEST(MimeHeaderReader, MalformedByteFailsAgainAtTheSamePlace) {
    for (const char* text : {"Ho\x01st: a\r\n\r\n", "Ho\0st: a\r\n\r\n"}) {
        KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t(text, 13));
        MimeHeaderReader r(in, true);
        KaPaxArray::CharArray_t n, v;
        EXPECT_THROW(r->ReadField(n, v), KaPaxIo::EOFException_t);
        EXPECT_THROW(r->ReadField(n, v), KaPaxIo::EOFException_t);
        EXPECT_EQ(r->GetByteCount(), 3);
    }
}

TEST(MimeHeaderReader, CloseReadsTheRestThenRefuses) {
    KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\nBODY"));
    MimeHeaderReader r(in, true);
    KaPaxArray::CharArray_t n, v;
    ASSERT_TRUE(r->ReadField(n, v));
    ASSERT_TRUE(r->ReadField(n, v));
    r->Close();
    EXPECT_EQ(in.Read(), 'B');
    try {
        r->ReadField(n, v);
        FAIL() << "no exception";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetNumber(), 30);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "MimeHeaderReader is already closed.");
    }
}

TEST(MimeHeaderReader, DroppingTheLastHandleDrainsTheBlock) {
    KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t("A: 1\r\nB: 2\r\n\r\nZ"));
    {
        MimeHeaderReader r(in, true);
        MimeHeaderReader copy = r;
        KaPaxArray::CharArray_t n, v;
        ASSERT_TRUE(copy->ReadField(n, v));
    }
    EXPECT_EQ(in.Read(), 'Z');
}

// A reader dropped after a time-out or a failure belongs to an owner that gives the
// connection up: it reads nothing more, so the owner hears of the time-out once.
TEST(MimeHeaderReader, DroppedAfterAFailureReadsNothingMore) {
    struct Fault {
        const char* name;
        Step step;
    };
    for (const Fault& f : {Fault{"time-out", KaNuvTest::TimeOut()}, Fault{"end", KaNuvTest::End()}}) {
        SCOPED_TRACE(f.name);
        const std::string text = "A: 1\r\nB: 2\r\n\r\nZ";
        ScriptedInputStream in(KaNuvTest::FaultAt(CutAt(text, {}), 9, f.step));
        {
            MimeHeaderReader r(in, true);
            KaPaxArray::CharArray_t n, v;
            ASSERT_TRUE(r->ReadField(n, v));
            EXPECT_THROW(r->ReadField(n, v), KaPaxIo::IOException_t);
            EXPECT_TRUE(in.Impl().TakeFault());
        }
        EXPECT_EQ(in.Impl().Rest(), text.substr(9)) << "nothing read after the failure";
    }
    ScriptedInputStream bad(std::string("A: \x01\r\nB: 2\r\n\r\nZ"));
    {
        MimeHeaderReader r(bad, true);
        KaPaxArray::CharArray_t n, v;
        EXPECT_THROW(r->ReadField(n, v), KaPaxIo::EOFException_t);
    }
    EXPECT_EQ(bad.Impl().Rest(), "\r\nB: 2\r\n\r\nZ");
}

// Kept after a time-out, a reader carries on where it stopped, and drains the block
// when dropped once it has read successfully again.
TEST(MimeHeaderReader, KeptAfterATimeOutItResumesAndDrainsWhenDropped) {
    const std::string text = "A: 1\r\nB: 2\r\nC: 3\r\n\r\nZ";
    ScriptedInputStream in(KaNuvTest::FaultAt(CutAt(text, {}), 9, KaNuvTest::TimeOut()));
    {
        MimeHeaderReader r(in, true);
        KaPaxArray::CharArray_t n, v;
        ASSERT_TRUE(r->ReadField(n, v));
        EXPECT_THROW(r->ReadField(n, v), KaPaxIo::InterruptedIOException_t);
        ASSERT_TRUE(r->ReadField(n, v));
        EXPECT_EQ(n.ToStdString(), "b");
        EXPECT_EQ(v.ToStdString(), "2");
    }
    EXPECT_EQ(in.Impl().Rest(), "Z");
}

// A block of `size` bytes: one field "x: vvv...\r\n" and the empty line.
std::string BlockOf(size_t size) { return "x: " + std::string(size - 7, 'v') + "\r\n\r\n"; }

void ExpectTooLong(const std::string& block, bool limit, int maxBytes, int shown) {
    ScriptedInputStream in = Chunky(block, {});
    MimeHeaderReader r(in, limit, maxBytes);
    KaPaxArray::CharArray_t n, v;
    try {
        while (r->ReadField(n, v)) {
        }
        FAIL() << "a block of " << block.size() << " bytes was accepted";
    } catch (const KaPaxIo::EOFException_t&) {
        FAIL() << "wrong exception";
    } catch (const KaPaxIo::IOException_t& e) {
        const auto& m = e.GetMessageList().Get(0);
        EXPECT_EQ(m.GetNumber(), 112);
        EXPECT_EQ(m.GetText(), "The number of characters in the headers are limited to " + std::to_string(shown) +
                                   " characters for security reasons. This request exceeds the maximum number and "
                                   "will be rejected.");
    }
    // The reader stops at the limit, whatever follows.
    EXPECT_LE(in.Impl().Position(), static_cast<size_t>(shown) + 1);
}

TEST(MimeHeaderReader, ServerLimitIs8192) {
    ScriptedInputStream ok = Chunky(BlockOf(8192), {});
    EXPECT_EQ(ReadAll(ok, true).result, "end");
    // The limit is the largest block taken: one byte more fails, also when that byte is the
    // first read of a call (the LF of the empty line after a field's CR).
    ExpectTooLong(BlockOf(8193), true, 0, 8192);
    ExpectTooLong(BlockOf(8194), true, 0, 8192);
    ExpectTooLong(BlockOf(1 << 20), true, 0, 8192);
}

TEST(MimeHeaderReader, ClientIsCappedAt65536) {
    ScriptedInputStream ok = Chunky(BlockOf(65536), {});
    EXPECT_EQ(ReadAll(ok, false).result, "end");
    ExpectTooLong(BlockOf(65537), false, 0, 65536);
    ExpectTooLong(BlockOf(65538), false, 0, 65536);
    ExpectTooLong(BlockOf(1 << 20), false, 0, 65536);
}

TEST(MimeHeaderReader, LimitCountsTheWholeBlockAcrossFields) {
    std::string block;
    for (int i = 0; i < 1000; ++i) block += "f" + std::to_string(i) + ": value\r\n";
    block += "\r\n";
    ExpectTooLong(block, true, 0, 8192);
    ScriptedInputStream in = Chunky(block, {});
    EXPECT_EQ(ReadAll(in, true, 20000).result, "end");
}

// Whole lines in the read window are taken in one go, bytes one at a time otherwise:
// both ways meet every limit at the same byte, with the same fields and count.
TEST(MimeHeaderReader, LimitIsMetAtTheSameByteWhateverThePieces) {
    const std::string block =
        "Host: a.example\r\nAccept: */*\r\nX-Long: " + std::string(40, 'v') + "\r\nX-Fold: a\r\n b\r\nZ:\r\n\r\nBODY";
    for (int limit = 1; limit <= static_cast<int>(block.size()); ++limit) {
        SCOPED_TRACE(limit);
        ScriptedInputStream whole = Chunky(block, {});
        ScriptedInputStream bytes = Chunky(block, EveryByte(block.size()));
        EXPECT_EQ(ReadAll(whole, true, limit), ReadAll(bytes, true, limit));
        EXPECT_EQ(whole.Impl().Rest(), bytes.Impl().Rest());
    }
}

TEST(MimeHeaderReader, ConfiguredLimit) { ExpectTooLong(BlockOf(200), true, 100, 100); }

// Every block of exactly the limit is taken, and every one a byte longer refused, whichever
// byte is the last and however the block arrives: the first byte of a field, the LF after a
// CR, an empty block.
TEST(MimeHeaderReader, LimitIsTheLargestBlockTakenAtEveryCut) {
    for (const std::string& block : {"A: 1\r\nBb: 2\r\n\r\n"s, "A: 1\nB: 2\n\n"s, "X: a\r\n b\r\n\r\n"s, "\r\n"s}) {
        const int size = static_cast<int>(block.size());
        for (size_t cut = 0; cut <= block.size(); ++cut) {
            SCOPED_TRACE(std::to_string(cut) + " " + block);
            ScriptedInputStream exact = Chunky(block, {cut});
            EXPECT_EQ(ReadAll(exact, true, size).result, "end");
            ScriptedInputStream bytes = Chunky(block, EveryByte(block.size()));
            EXPECT_EQ(ReadAll(bytes, true, size).result, "end");
            ScriptedInputStream over = Chunky(block, {cut});
            EXPECT_EQ(ReadAll(over, true, size - 1).result, "IOException_t#112");
        }
    }
}

// Whether a field came folded over continuation lines, told for each field, also when the
// block arrives a byte at a time or a read times out anywhere.
TEST(MimeHeaderReader, TellsWhichFieldWasFolded) {
    const std::string block = "A: 1\r\nB: 2\r\n 3\r\nC: 4\r\nD:\r\n\t5\r\n\r\n";
    const std::vector<std::pair<std::string, bool>> expected = {{"a", false}, {"b", true}, {"c", false}, {"d", true}};
    for (size_t at = 0; at <= block.size(); ++at) {
        SCOPED_TRACE(at);
        ScriptedInputStream in(FaultAt(CutAt(block, EveryByte(block.size())), at, KaNuvTest::TimeOut()),
                               ScriptedInputStream::Window::Inline);
        MimeHeaderReader reader(in, true);
        std::vector<std::pair<std::string, bool>> seen;
        std::string name, value;
        for (int calls = 0; calls < 1000; ++calls) {
            try {
                if (!reader->ReadField(name, value)) break;
                seen.emplace_back(name, reader->WasFolded());
            } catch (const KaPaxIo::InterruptedIOException_t&) {
            }
        }
        EXPECT_EQ(seen, expected);
    }
}

// A read that meets the end of the stream counts like any other, and the limit is
// checked before the end is: a block that used up its allowance fails as too long.
TEST(MimeHeaderReader, ReadAtTheEndOfTheStreamCountsToo) {
    ExpectTooLong("x: " + std::string(97, 'v'), true, 100, 100);

    ScriptedInputStream shorter = Chunky("x: " + std::string(96, 'v'), {});
    EXPECT_EQ(ReadAll(shorter, true, 100).result, kEOF);

    KaPaxIo::CharArrayInputStream_t empty(KaPaxArray::CharArray_t(""));
    MimeHeaderReader r(empty, true);
    KaPaxArray::CharArray_t n, v;
    EXPECT_THROW(r->ReadField(n, v), KaPaxIo::EOFException_t);
    EXPECT_EQ(r->GetByteCount(), 1);
}

TEST(MimeHeaderReader, StringFormReusesStorage) {
    KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t("A: 1\r\nBb: 22 \r\n\r\n"));
    MimeHeaderReader r(in, true);
    std::string n, v;
    ASSERT_TRUE(r->ReadField(n, v));
    EXPECT_EQ(n, "a");
    EXPECT_EQ(v, "1");
    ASSERT_TRUE(r->ReadField(n, v));
    EXPECT_EQ(n, "bb");
    EXPECT_EQ(v, "22");
    EXPECT_FALSE(r->ReadField(n, v));
}

// The views hand out a field read in one go straight from the stream's window: they must say
// what the copying forms say, however the block is cut, for names longer than a field read in
// one go may have, values with trailing blanks and folded values too.
TEST(MimeHeaderReader, ViewFormMatchesTheCopyingFormsAtEveryCut) {
    const std::string longName(KaNuvHttp::MimeHeaderReaderImpl::InlineNameBytes + 3, 'N');
    const std::string block = "Host: a.example\r\nX-Blank: v \t \r\n" + longName + ": long\r\nContent-Length: 12\r\n" +
                              "Folded: one\r\n two\r\nLast:z\r\n\r\nBODY";
    auto viaViews = [](const ScriptedInputStream& in) {
        Fields fields;
        MimeHeaderReader reader(in, true);
        std::string_view n, v;
        while (reader->ReadField(n, v)) fields.emplace_back(std::string(n), std::string(v));
        return fields;
    };
    auto viaStrings = [](const ScriptedInputStream& in) {
        Fields fields;
        MimeHeaderReader reader(in, true);
        std::string n, v;
        while (reader->ReadField(n, v)) fields.emplace_back(n, v);
        return fields;
    };
    const Fields whole = ReadWhole(block).fields;
    ASSERT_EQ(whole.size(), 6u);
    EXPECT_EQ(whole[1], (std::pair<std::string, std::string>("x-blank", "v")));
    EXPECT_EQ(whole[2].first, std::string(longName.size(), 'n'));
    EXPECT_EQ(whole[4], (std::pair<std::string, std::string>("folded", "one two")));
    for (size_t cut = 0; cut < block.size(); ++cut) {
        const std::vector<size_t> cuts = cut == 0 ? std::vector<size_t>{} : std::vector<size_t>{cut};
        EXPECT_EQ(viaViews(Chunky(block, cuts)), whole) << "cut at " << cut;
        EXPECT_EQ(viaStrings(Chunky(block, cuts)), whole) << "cut at " << cut;
    }
    EXPECT_EQ(viaViews(Chunky(block, EveryByte(block.size()))), whole);
}

// A name read in one go is checked and lowered with one look-up a byte: every byte in a
// name's second place must be taken, lowered or refused as the byte-wise path does it.
TEST(MimeHeaderReader, EveryByteInANameAsTheByteWisePathTakesIt) {
    for (int b = 0; b < 256; ++b) {
        const std::string block = "A: 1\r\nX"s + static_cast<char>(b) + "Y: v\r\nB: 2\r\n\r\n";
        const Outcome whole = ReadWhole(block);
        ScriptedInputStream bytewise = Chunky(block, EveryByte(block.size()));
        EXPECT_EQ(whole, ReadAll(bytewise)) << "byte " << b;
        const bool token = b > 0x20 && b < 0x7F &&
                           std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(b)) == std::string_view::npos;
        if (b == ':') {
            EXPECT_EQ(whole.result, "end");
        } else if (token) {
            ASSERT_EQ(whole.fields.size(), 3u) << "byte " << b;
            const char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b);
            EXPECT_EQ(whole.fields[1].first, "x"s + lower + "y") << "byte " << b;
        } else {
            EXPECT_EQ(whole.result, kEOF) << "byte " << b;
        }
    }
}

// Names about as long as a name read in one go may be, each side of that length: the same
// fields as byte by byte, in upper case lowered.
TEST(MimeHeaderReader, NamesAtTheLengthOfTheInlineName) {
    const size_t inlineBytes = KaNuvHttp::MimeHeaderReaderImpl::InlineNameBytes;
    for (size_t length = inlineBytes - 3; length <= inlineBytes + 2; ++length) {
        const std::string name(length, 'N');
        const std::string block = "A: 1\r\n" + name + ": v\r\n" + name + "x: w\r\nB: 2\r\n\r\n";
        const Outcome whole = ReadWhole(block);
        ASSERT_EQ(whole.fields.size(), 4u) << "length " << length;
        EXPECT_EQ(whole.fields[1], (std::pair<std::string, std::string>(std::string(length, 'n'), "v")));
        EXPECT_EQ(whole.fields[2], (std::pair<std::string, std::string>(std::string(length, 'n') + "x", "w")));
        ScriptedInputStream bytewise = Chunky(block, EveryByte(block.size()));
        EXPECT_EQ(whole, ReadAll(bytewise)) << "length " << length;
    }
}

TEST(MimeHeaderReader, EmptyHandle) {
    MimeHeaderReader r;
    EXPECT_TRUE(r.IsNull());
    EXPECT_EQ(r.operator->(), nullptr);
}

}  // namespace
