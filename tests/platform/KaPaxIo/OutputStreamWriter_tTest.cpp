/*
 * Tests OutputStreamWriter_t encoding into an in-memory or recording sink: output in UTF-8,
 * Latin-1 and UTF-16BE, substitution of units the codeset cannot hold, surrogate pairs split
 * across writes, and the difference between releasing a buffered writer and closing it.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaPaxIo/BufferedWriter_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/OutputStreamWriter_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;

namespace {

// Encodes the whole text in one write, then flushes so every byte is in the sink before it is
// read.
std::string Written(const char* codeset, const std::u16string& text) {
    CharArrayOutputStream_t sink;
    OutputStreamWriter_t w(sink, codeset);
    w.Write(reinterpret_cast<const unsigned short*>(text.data()), static_cast<int>(text.size()));
    w.Flush();
    return sink.ToCharArray().ToStdString();
}

}  // namespace

TEST(OutputStreamWriter, EncodesAndSubstitutes) {
    EXPECT_EQ(Written("UTF-8", u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // The euro sign has no Latin-1 byte, so it becomes '?'.
    EXPECT_EQ(Written("ISO-8859-1", u"caf\u00E9\u20AC"), "caf\xE9?");
    EXPECT_EQ(Written("UTF-16BE", u"hi"), std::string("\x00h\x00i", 4));
    EXPECT_EQ(Written("UTF-8", u"x\xDC00y"), "x?y");  // unpaired surrogate
}

TEST(OutputStreamWriter, SurrogatePairSplitBetweenWrites) {
    CharArrayOutputStream_t sink;
    OutputStreamWriter_t w(sink, "UTF-8");
    const unsigned short high = 0xD83D, low = 0xDE00;
    // The high surrogate alone cannot be encoded; it is held until the low one arrives, and the
    // pair then becomes one 4-byte sequence.
    w.Write(&high, 1);
    w.Write(&low, 1);
    w.Close();
    EXPECT_EQ(sink.ToCharArray(), "\xF0\x9F\x98\x80");
}

TEST(OutputStreamWriter, ReleaseWritesWhatIsLeftAndCloseCloses) {
    auto* sink = new KaNuvTest::RecordingOutputStreamImpl;
    OutputStream_t out(sink);
    {
        BufferedWriter_t w(OutputStreamWriter_t(out, "UTF-8"));
        w.Write("<a>text</a>");
        // The buffered writer holds the text until it is destroyed; destruction writes it out but
        // leaves the sink open, while Close below also closes it.
        EXPECT_TRUE(sink->bytes.empty());
    }
    EXPECT_EQ(sink->bytes, "<a>text</a>");
    EXPECT_EQ(sink->closes, 0);
    BufferedWriter_t w(OutputStreamWriter_t(out, KaPaxStr::String_t("UTF-8")));
    w.Write(KaPaxStr::String_t("!"));
    w.Close();
    EXPECT_EQ(sink->bytes, "<a>text</a>!");
    EXPECT_EQ(sink->closes, 1);
}
