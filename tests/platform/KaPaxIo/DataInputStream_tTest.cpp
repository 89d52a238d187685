/*
 * Tests line reading on a byte stream: which terminators end a line, a last line without one,
 * embedded NUL bytes, input arriving one byte at a time, no read past the line, and the line
 * length limit.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/DataInputStream_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;

namespace {

// Reads lines until EOFException_t; a thousand lines without an end count as a failure.
std::vector<std::string> Lines(const std::string& text, int piece) {
    DataInputStream_t in{KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(text, piece))};
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
        try {
            out.push_back(in.ReadLine().ToStdString());
        } catch (const EOFException_t&) {
            return out;
        }
    }
    ADD_FAILURE() << "no end";
    return out;
}

}  // namespace

TEST(DataInputStream, ReadLineCases) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A "\r" counts only when "\n" follows it: inside a line or at the very end it stays in the
    // text, and a NUL byte is kept like any other byte.
    const Case cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"last without end", {"last without end"}},
        {"\n\n", {"", ""}},
        {"x\r\n\r\ny", {"x", "", "y"}},
        {"cr\ralone\n", {"cr\ralone"}},
        {"ends in cr\r", {"ends in cr\r"}},
        {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
    };
    for (const auto& c : cases) {
        // Each text is read whole (pieces of 1000) and byte by byte, so a "\r\n" split across
        // reads must still be found.
        EXPECT_EQ(Lines(c.text, 1000), c.lines) << c.text;
        EXPECT_EQ(Lines(c.text, 1), c.lines) << c.text;
    }
}

TEST(DataInputStream, ReadsNoByteBeyondTheLine) {
    CharArrayInputStream_t raw("first\nrest");
    DataInputStream_t in(raw);
    EXPECT_EQ(in.ReadLine(), "first");
    // `raw` and `in` share the position, so 'r' coming next shows ReadLine took nothing past the
    // "\n".
    EXPECT_EQ(raw.Read(), 'r');
}

TEST(DataInputStream, OverlongLineThrows) {
    std::string ok(DataInputStream_t::MaxLineBytes, 'a');
    // A line of exactly MaxLineBytes with "\r\n" is accepted whole.
    EXPECT_EQ(Lines(ok + "\r\n", 1 << 20).at(0).size(), ok.size());
    // Two bytes more, and the line is over the limit.
    DataInputStream_t in{CharArrayInputStream_t(ok + "aa\n")};
    try {
        in.ReadLine();
        FAIL() << "no exception";
    } catch (const EOFException_t&) {
        FAIL() << "wrong exception";
    } catch (const IOException_t&) {
    }
}
