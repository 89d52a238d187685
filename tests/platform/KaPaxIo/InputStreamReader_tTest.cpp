#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"
#include "KaPaxIo/BufferedReader_t.h"
#include "KaPaxIo/BufferedWriter_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxIo/OutputStreamWriter_t.h"
#include "KaPaxIo/UTF16CharArrayReader_t.h"
#include "KaPaxIo/UTF16CharArrayWriter_t.h"
#include "platform/KaPaxIo/TestStreams.h"

using namespace KaPaxIo;

namespace {

// A source that hands out its bytes in the pieces given.
class PiecesImpl_t : public InputStreamImpl_t {
public:
    explicit PiecesImpl_t(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    int Read(char* buffer, int length) override {
        if (next_ >= pieces_.size()) return -1;
        const std::string& p = pieces_[next_++];
        EXPECT_LE(static_cast<int>(p.size()), length);
        p.copy(buffer, p.size());
        return static_cast<int>(p.size());
    }

private:
    std::vector<std::string> pieces_;
    size_t next_ = 0;
};

std::u16string ReadAll(const Reader_t& r, int chunk = 100) {
    std::u16string out;
    std::vector<unsigned short> buf(static_cast<size_t>(chunk));
    for (int i = 0; i < 1000000; ++i) {
        int n = r.Read(buf.data(), chunk);
        if (n < 0) break;
        out.append(reinterpret_cast<const char16_t*>(buf.data()), static_cast<size_t>(n));
    }
    return out;
}

std::string Written(const char* codeset, const std::u16string& text) {
    CharArrayOutputStream_t sink;
    OutputStreamWriter_t w(sink, codeset);
    w.Write(reinterpret_cast<const unsigned short*>(text.data()), static_cast<int>(text.size()));
    w.Flush();
    return sink.ToCharArray().ToStdString();
}

}  // namespace

TEST(InputStreamReader, Utf8SplitAtEveryOffset) {
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    const std::u16string expected = u"a\u00E9\u20AC\U0001F600z";
    for (size_t cut = 0; cut <= utf8.size(); ++cut) {
        InputStreamReader_t r(InputStream_t(new PiecesImpl_t({utf8.substr(0, cut), utf8.substr(cut)})), "UTF-8");
        EXPECT_EQ(ReadAll(r), expected) << "cut at " << cut;
    }
    // And one byte at a time, one unit at a time.
    InputStreamReader_t r(InputStream_t(new TestStreams::SourceImpl_t(utf8, 1)), "utf8");
    std::u16string got;
    for (int u; (u = r.Read()) >= 0;) got += static_cast<char16_t>(u);
    EXPECT_EQ(got, expected);
}

TEST(InputStreamReader, InvalidAndTruncatedBytesBecomeReplacement) {
    InputStreamReader_t bad(CharArrayInputStream_t("a\xFF"
                                                   "b\xC3"),
                            "UTF-8");
    EXPECT_EQ(ReadAll(bad), u"a\uFFFDb\uFFFD");
    InputStreamReader_t bom(CharArrayInputStream_t("\xEF\xBB\xBFx"), "UTF-8");
    EXPECT_EQ(ReadAll(bom), u"x");
}

TEST(InputStreamReader, Utf16WithByteOrderMarksAndLatin1) {
    const std::string be("\xFE\xFF\x00h\x00i\xD8\x3D\xDE\x00", 10);
    const std::string le("\xFF\xFEh\x00i\x00=\xD8\x00\xDE", 10);
    for (int piece : {1, 3, 100}) {
        EXPECT_EQ(ReadAll(InputStreamReader_t(InputStream_t(new TestStreams::SourceImpl_t(be, piece)), "UTF-16")),
                  u"hi\U0001F600");
        EXPECT_EQ(ReadAll(InputStreamReader_t(InputStream_t(new TestStreams::SourceImpl_t(le, piece)), "utf-16")),
                  u"hi\U0001F600");
    }
    EXPECT_EQ(ReadAll(InputStreamReader_t(CharArrayInputStream_t(std::string("h\x00", 2)), "UTF-16LE")), u"h");
    EXPECT_EQ(ReadAll(InputStreamReader_t(CharArrayInputStream_t("caf\xE9"), "ISO-8859-1")), u"caf\u00E9");
}

TEST(InputStreamReader, UnknownCodesetThrowsIOException) {
    for (const char* name : {"no-such-set", "", "UTF-8//IGNORE", "UTF 8"})
        EXPECT_THROW(InputStreamReader_t(CharArrayInputStream_t("x"), name), IOException_t) << name;
    EXPECT_THROW(OutputStreamWriter_t(CharArrayOutputStream_t(), "no-such-set"),
                 KaPaxCodeset::UnsupportedEncodingException_t);
}

TEST(OutputStreamWriter, EncodesAndSubstitutes) {
    EXPECT_EQ(Written("UTF-8", u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(Written("ISO-8859-1", u"caf\u00E9\u20AC"), "caf\xE9?");
    EXPECT_EQ(Written("UTF-16BE", u"hi"), std::string("\x00h\x00i", 4));
    EXPECT_EQ(Written("UTF-8", u"x\xDC00y"), "x?y");  // unpaired surrogate
}

TEST(OutputStreamWriter, SurrogatePairSplitBetweenWrites) {
    CharArrayOutputStream_t sink;
    OutputStreamWriter_t w(sink, "UTF-8");
    const unsigned short high = 0xD83D, low = 0xDE00;
    w.Write(&high, 1);
    w.Write(&low, 1);
    w.Close();
    EXPECT_EQ(sink.ToCharArray(), "\xF0\x9F\x98\x80");
}

TEST(OutputStreamWriter, ReleaseWritesWhatIsLeftAndCloseCloses) {
    auto* sink = new TestStreams::SinkImpl_t;
    OutputStream_t out(sink);
    {
        BufferedWriter_t w(OutputStreamWriter_t(out, "UTF-8"));
        w.Write("<a>text</a>");
        EXPECT_TRUE(sink->bytes.empty());
    }
    EXPECT_EQ(sink->bytes, "<a>text</a>");
    EXPECT_FALSE(sink->closed);
    BufferedWriter_t w(OutputStreamWriter_t(out, KaPaxStr::String_t("UTF-8")));
    w.Write(KaPaxStr::String_t("!"));
    w.Close();
    EXPECT_EQ(sink->bytes, "<a>text</a>!");
    EXPECT_TRUE(sink->closed);
}

TEST(BufferedReader, ReadLineCases) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"one\ntwo\r\nthree", {"one", "two", "three"}},
        {"\xC3\xA9t\xC3\xA9\n\n", {"\xC3\xA9t\xC3\xA9", ""}},
        {"a\r", {"a\r"}},
    };
    for (const auto& c : cases) {
        for (int size : {1, 2, 8192}) {
            BufferedReader_t r(InputStreamReader_t(CharArrayInputStream_t(c.text), "UTF-8"), size);
            std::vector<std::string> got;
            for (int i = 0; i < 100; ++i) {
                try {
                    got.push_back(r.ReadLine().ToStdString());
                } catch (const EOFException_t&) {
                    break;
                }
            }
            EXPECT_EQ(got, c.lines) << c.text << " size " << size;
        }
    }
}

TEST(BufferedReader, MixesReadsAndLines) {
    BufferedReader_t r(UTF16CharArrayReader_t(KaPaxArray::UTF16CharArray_t("xy\nz")), 2);
    EXPECT_EQ(r.Read(), 'x');
    EXPECT_EQ(r.ReadLine(), "y");
    EXPECT_EQ(r.ReadLine(), "z");
    EXPECT_THROW(r.ReadLine(), EOFException_t);
    EXPECT_EQ(r.Read(), -1);
}

TEST(UTF16CharArrayWriter, CollectsAndResets) {
    UTF16CharArrayWriter_t w;
    Writer_t generic = w;
    generic.Write("ab");
    generic.Write('c');
    const unsigned short d[] = {'d', 0};
    generic.Write(d);
    EXPECT_EQ(w.GetLength(), 4);
    EXPECT_EQ(w.ToUTF16CharArray(), KaPaxArray::UTF16CharArray_t("abcd"));
    w.Reset();
    EXPECT_EQ(w.GetLength(), 0);
    generic.Write(KaPaxArray::UTF16CharArray_t("\xC3\xA9"));
    EXPECT_EQ(ReadAll(UTF16CharArrayReader_t(w.ToUTF16CharArray()), 1), u"\u00E9");
}
