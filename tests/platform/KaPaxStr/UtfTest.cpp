#include <gtest/gtest.h>
#include <string>
#include "KaPaxStr/Utf.h"

// The block-wise ASCII runs must stop exactly at the first non-ASCII byte or unit,
// wherever it falls within or across blocks.
TEST(Utf, AsciiRunsStopAtTheFirstOtherCharacterWhereverItIs) {
    constexpr size_t Length = 48;
    for (size_t at = 0; at <= Length; ++at) {
        std::string bytes(Length, 'a');
        std::u16string units(Length, u'a');
        if (at < Length) {
            bytes[at] = '\xC3';
            units[at] = 0xE9;
        }
        char16_t wide[Length];
        const size_t widened =
            KaPaxStr::WidenAsciiRun(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), wide);
        EXPECT_LE(widened, at);
        EXPECT_GT(widened + 8, std::min(at, Length - Length % 8)) << at;
        for (size_t k = 0; k < widened; ++k) ASSERT_EQ(wide[k], u'a') << at;

        char narrow[Length];
        const size_t narrowed = KaPaxStr::NarrowAsciiRun(units.data(), units.size(), narrow);
        EXPECT_LE(narrowed, at);
        EXPECT_GT(narrowed + 4, std::min(at, Length - Length % 4)) << at;
        for (size_t k = 0; k < narrowed; ++k) ASSERT_EQ(narrow[k], 'a') << at;
    }
}

TEST(Utf, StrictDecodingKeepsACutSequenceAndDecodesTheRest) {
    std::u16string out;
    const std::string text = "plain text before a character: \xF0\x9F\x98\x80, then a cut one \xE2\x82";
    EXPECT_EQ(KaPaxStr::AppendUtf8AsUtf16(text.data(), text.size(), out), text.size() - 2);
    EXPECT_EQ(out, u"plain text before a character: \U0001F600, then a cut one ");
}
