#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxIo/OutputStreamWriter_t.h"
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
