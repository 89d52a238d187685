#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxIo/OutputStreamWriter_t.h"
#include "KaPaxStr/Utf.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;

using KaNuvTest::ReadAll;

TEST(InputStreamReader, Utf8SplitAtEveryOffset) {
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    const std::u16string expected = u"a\u00E9\u20AC\U0001F600z";
    for (size_t cut = 0; cut <= utf8.size(); ++cut) {
        InputStreamReader_t r(
            KaNuvTest::ScriptedInputStream({KaNuvTest::Piece(utf8.substr(0, cut)), KaNuvTest::Piece(utf8.substr(cut))}),
            "UTF-8");
        EXPECT_EQ(ReadAll(r), expected) << "cut at " << cut;
    }
    // And one byte at a time, one unit at a time.
    InputStreamReader_t r(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(utf8, 1)), "utf8");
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
        EXPECT_EQ(ReadAll(InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(be, piece)), "UTF-16")),
                  u"hi\U0001F600");
        EXPECT_EQ(ReadAll(InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(le, piece)), "utf-16")),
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

namespace {

// Reads to the end through ReadUtf8 in rounds of `room` bytes; each round must end on a
// whole sequence.
std::string ReadAllUtf8(const InputStreamReader_t& r, int room) {
    auto& impl = *static_cast<InputStreamReaderImpl_t*>(r.GetImpl());
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(room));
    for (int guard = 0; guard < 100000; ++guard) {
        const int n = impl.ReadUtf8(buffer.data(), room);
        if (n < 0) break;
        EXPECT_GT(n, 0);
        EXPECT_LE(n, room);
        const std::string piece(buffer.data(), static_cast<size_t>(n));
        EXPECT_EQ(KaPaxStr::WellFormedUtf8Length(piece.data(), piece.size()), piece.size());
        out += piece;
    }
    return out;
}

const std::string MixedBytes =
    "\xEF\xBB\xBF<a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 bad \xFF\xC3 \xED\xA0\x80 end</a> cut \xF0\x9F";

}  // namespace

// ReadUtf8 gives the UTF-8 form of what Read gives, wherever the stream's reads end
// (the first one at the start, the stream's later ones cut anywhere) and whatever the room.
TEST(InputStreamReader, Utf8ReadsAreTheUtf8FormOfTheTextAtEverySplit) {
    const std::string expected =
        KaPaxStr::Utf16ToUtf8(ReadAll(InputStreamReader_t(CharArrayInputStream_t(MixedBytes))));
    EXPECT_EQ(expected.compare(0, 3, "<a>"), 0);
    for (size_t cut = 0; cut <= MixedBytes.size(); ++cut) {
        for (int room : {4, 5, 64}) {
            InputStreamReader_t r(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(MixedBytes, {4, cut})), "UTF-8");
            EXPECT_TRUE(static_cast<InputStreamReaderImpl_t*>(r.GetImpl())->CanReadUtf8());
            EXPECT_EQ(ReadAllUtf8(r, room), expected) << "cut at " << cut << ", room " << room;
        }
    }
    InputStreamReader_t bytewise(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(MixedBytes, 1)), "UTF-8");
    EXPECT_EQ(ReadAllUtf8(bytewise, 4), expected);
    // A long text goes through in the stream's own rounds.
    std::string longText;
    while (longText.size() < 200000) longText += "0123456789 caf\xC3\xA9 \xF0\x9F\x98\x80\n";
    EXPECT_EQ(ReadAllUtf8(InputStreamReader_t(CharArrayInputStream_t(longText)), 100000), longText);
}

TEST(InputStreamReader, Utf8AndUtf16ReadsMayAlternate) {
    InputStreamReader_t r(
        KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces("a\xC3\xA9\xE2\x82\xAC"
                                                         "bcdefgh",
                                                         3)));
    auto& impl = *static_cast<InputStreamReaderImpl_t*>(r.GetImpl());
    unsigned short unit[1];
    ASSERT_EQ(r.Read(unit, 1), 1);
    EXPECT_EQ(unit[0], 'a');
    EXPECT_FALSE(impl.CanReadUtf8());  // "é" is decoded and held
    char bytes[8];
    ASSERT_EQ(impl.ReadUtf8(bytes, 4), 2);
    EXPECT_EQ(std::string(bytes, 2), "\xC3\xA9");
    EXPECT_TRUE(impl.CanReadUtf8());
    ASSERT_EQ(impl.ReadUtf8(bytes, 4), 3);
    EXPECT_EQ(std::string(bytes, 3), "\xE2\x82\xAC");
    ASSERT_EQ(impl.ReadUtf8(bytes, 4), 3);
    EXPECT_EQ(std::string(bytes, 3), "bcd");
    EXPECT_EQ(ReadAll(r), u"efgh");
    EXPECT_EQ(impl.ReadUtf8(bytes, 4), -1);
    EXPECT_THROW(impl.ReadUtf8(bytes, 3), KaPaxMsg::IllegalArgumentError_t);
}

TEST(InputStreamReader, Utf8ReadsOfOtherCodesets) {
    InputStreamReader_t latin1(CharArrayInputStream_t("caf\xE9"), "ISO-8859-1");
    EXPECT_FALSE(static_cast<InputStreamReaderImpl_t*>(latin1.GetImpl())->CanReadUtf8());
    EXPECT_EQ(ReadAllUtf8(latin1, 4), "caf\xC3\xA9");
    InputStreamReader_t utf16(CharArrayInputStream_t(std::string("\xFF\xFEh\x00=\xD8\x00\xDE", 8)), "UTF-16");
    EXPECT_EQ(ReadAllUtf8(utf16, 4), "h\xF0\x9F\x98\x80");
}

namespace {

InputStreamReaderImpl_t& ImplOf(const InputStreamReader_t& r) {
    return *static_cast<InputStreamReaderImpl_t*>(r.GetImpl());
}

}  // namespace

// A byte array's rest goes to the parser at once and in place, as ReadUtf8 would give it;
// whatever the decoder would have to repair, and every other stream, is read as before.
TEST(InputStreamReader, RestOfAByteArrayIsTakenWholeInPlace) {
    const std::string doc = "<a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</a>";
    char room[64];
    {
        InputStreamReader_t r(CharArrayInputStream_t(doc), "UTF-8");
        EXPECT_EQ(ImplOf(r).TakeRestUtf8(doc.size()), doc);
        EXPECT_EQ(ImplOf(r).ReadUtf8(room, sizeof room), -1);
        unsigned short unit[1];
        EXPECT_EQ(r.Read(unit, 1), -1);
    }
    {
        // The byte order mark goes as the decoder drops it.
        InputStreamReader_t r(CharArrayInputStream_t("\xEF\xBB\xBF" + doc), "UTF-8");
        EXPECT_EQ(ImplOf(r).TakeRestUtf8(doc.size()), doc);
    }
    {
        // Longer than allowed: refused for good, and everything is still read.
        InputStreamReader_t r(CharArrayInputStream_t(doc), "UTF-8");
        EXPECT_TRUE(ImplOf(r).TakeRestUtf8(doc.size() - 1).empty());
        EXPECT_TRUE(ImplOf(r).TakeRestUtf8(doc.size()).empty());
        EXPECT_EQ(ReadAllUtf8(r, 64), doc);
    }
    {
        // Bytes to repair: refused, and read repaired.
        InputStreamReader_t r(CharArrayInputStream_t(MixedBytes), "UTF-8");
        EXPECT_TRUE(ImplOf(r).TakeRestUtf8(MixedBytes.size()).empty());
        EXPECT_EQ(ReadAllUtf8(r, 64),
                  KaPaxStr::Utf16ToUtf8(ReadAll(InputStreamReader_t(CharArrayInputStream_t(MixedBytes)))));
    }
    std::string longText;
    while (longText.size() < 100000) longText += "0123456789 abcdef\n";
    {
        // The first read at the start takes no more than the room it is given: the rest is
        // then taken whole, right after it.
        InputStreamReader_t r(CharArrayInputStream_t(longText), "UTF-8");
        ASSERT_EQ(ImplOf(r).ReadUtf8(room, 4), 4);
        const std::string_view rest = ImplOf(r).TakeRestUtf8(longText.size());
        EXPECT_EQ(std::string(room, 4) + std::string(rest), longText);
        EXPECT_EQ(ImplOf(r).ReadUtf8(room, 4), -1);
    }
    {
        // Taken after what the decoder has already read is handed out, never before: a UTF-16
        // read decodes a whole buffer, which the UTF-8 reads then hand out first.
        InputStreamReader_t r(CharArrayInputStream_t(longText), "UTF-8");
        unsigned short first[1];
        ASSERT_EQ(r.Read(first, 1), 1);
        ASSERT_EQ(ImplOf(r).ReadUtf8(room, 4), 4);
        EXPECT_TRUE(ImplOf(r).TakeRestUtf8(longText.size()).empty());
        std::string read = "0" + std::string(room, 4);
        std::vector<char> buffer(longText.size());
        for (;;) {
            const std::string_view rest = ImplOf(r).TakeRestUtf8(longText.size());
            if (!rest.empty()) {
                EXPECT_GT(read.size(), 4u);
                read += rest;
                break;
            }
            const int n = ImplOf(r).ReadUtf8(buffer.data(), 1000);
            ASSERT_GT(n, 0);
            read.append(buffer.data(), static_cast<size_t>(n));
        }
        EXPECT_EQ(read, longText);
        EXPECT_EQ(ImplOf(r).ReadUtf8(room, 4), -1);
    }
    {
        // UTF-16 text held back for Read, another codeset, a stream not over a byte array.
        InputStreamReader_t held(CharArrayInputStream_t(doc), "UTF-8");
        unsigned short unit[1];
        ASSERT_EQ(held.Read(unit, 1), 1);
        EXPECT_TRUE(ImplOf(held).TakeRestUtf8(doc.size()).empty());
        InputStreamReader_t latin1(CharArrayInputStream_t("caf\xE9"), "ISO-8859-1");
        EXPECT_TRUE(ImplOf(latin1).TakeRestUtf8(100).empty());
        InputStreamReader_t scripted(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(doc, {})), "UTF-8");
        EXPECT_TRUE(ImplOf(scripted).TakeRestUtf8(doc.size()).empty());
        EXPECT_EQ(ReadAllUtf8(scripted, 64), doc);
    }
}
