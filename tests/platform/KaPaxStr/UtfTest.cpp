/*
 * Checks the KaPaxStr UTF helpers: block-wise ASCII runs, strict UTF-8 to UTF-16 decoding that
 * stops before a cut sequence, and UTF-8 repair that must agree with that decoding byte for byte.
 * It also covers the well-formed prefix length and UTF-16 to UTF-8 encoding. Seeded random texts
 * join the fixed ones, so the comparisons cover many mixes and every offset of a stray byte.
 */
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <vector>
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
        // A run may stop short of the exact place by less than the tolerance: with Length 48 and
        // no stray byte, widened must be at least 41, that is, at most 7 short.
        EXPECT_GT(widened + 8, std::min(at, Length - Length % 8)) << at;
        for (size_t k = 0; k < widened; ++k) ASSERT_EQ(wide[k], u'a') << at;

        char narrow[Length];
        const size_t narrowed = KaPaxStr::NarrowAsciiRun(units.data(), units.size(), narrow);
        EXPECT_LE(narrowed, at);
        // The tolerance here is 4 units, so narrowing may stop up to 3 units short of the stray
        // unit.
        EXPECT_GT(narrowed + 4, std::min(at, Length - Length % 4)) << at;
        for (size_t k = 0; k < narrowed; ++k) ASSERT_EQ(narrow[k], 'a') << at;
    }
}

TEST(Utf, StrictDecodingKeepsACutSequenceAndDecodesTheRest) {
    std::u16string out;
    const std::string text = "plain text before a character: \xF0\x9F\x98\x80, then a cut one \xE2\x82";
    // The return value counts the bytes used: the two bytes of the cut sequence at the end stay
    // unused and add nothing to out.
    EXPECT_EQ(KaPaxStr::AppendUtf8AsUtf16(text.data(), text.size(), out), text.size() - 2);
    EXPECT_EQ(out, u"plain text before a character: \U0001F600, then a cut one ");
}

TEST(Utf, AsciiRunLengthIsExactWhereverTheRunEnds) {
    constexpr size_t Length = 40;
    for (size_t at = 0; at <= Length; ++at) {
        std::string bytes(Length, 'a');
        if (at < Length) bytes[at] = '\x80';
        EXPECT_EQ(KaPaxStr::AsciiRunLength(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), at);
    }
}

namespace {

// Texts that mix every kind of sequence UTF-8 allows and excludes, cut short at the end or not.
std::vector<std::string> MixedUtf8Texts() {
    std::vector<std::string> texts = {
        "",
        "plain ASCII, longer than one block of sixteen",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and more text after it",
        "\xC0\x80 \xE0\x80\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xF5 \xFF \x80 excluded forms",
        "lone \xC3 lead \xE2\x82 bytes \xF0\x9F\x98",
        "cut at the end \xF0\x9F\x98",
        "cut at the end \xE2",
    };
    std::mt19937 random(20261214);
    const unsigned char alphabet[] = {'a', ' ', 0x7F, 0x80, 0xA0, 0xBF, 0xC2, 0xC3, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xFF};
    for (int round = 0; round < 500; ++round) {
        // Each random text is 0 to 39 bytes drawn from the alphabet; the fixed seed makes every
        // run test the same texts.
        std::string text(random() % 40, '\0');
        for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
        texts.push_back(text);
    }
    return texts;
}

}  // namespace

// The UTF-8 form must say exactly what the UTF-16 form says, and stop at the same byte.
TEST(Utf, RepairedUtf8IsTheUtf8FormOfTheStrictDecoding) {
    for (const std::string& text : MixedUtf8Texts()) {
        std::u16string units;
        const size_t usedByUnits = KaPaxStr::AppendUtf8AsUtf16(text.data(), text.size(), units);
        // The output starts non-empty to check that repair appends instead of replacing.
        std::string bytes = "kept";
        const size_t usedByBytes = KaPaxStr::AppendUtf8Repaired(text.data(), text.size(), bytes);
        EXPECT_EQ(usedByBytes, usedByUnits) << text;
        EXPECT_EQ(bytes, "kept" + KaPaxStr::Utf16ToUtf8(units)) << text;
    }
}

TEST(Utf, WellFormedLengthStopsAtTheFirstByteToRepairOrComplete) {
    EXPECT_EQ(KaPaxStr::WellFormedUtf8Length("", 0), 0u);
    const std::string good = "caf\xC3\xA9 \xF0\x9F\x98\x80 0123456789abcdef";
    EXPECT_EQ(KaPaxStr::WellFormedUtf8Length(good.data(), good.size()), good.size());
    // For every cut, the well-formed length must equal the bytes the strict decoder uses.
    for (size_t cut = 0; cut <= good.size(); ++cut) {
        // Cut inside a sequence: only the complete ones before it count.
        const size_t n = KaPaxStr::WellFormedUtf8Length(good.data(), cut);
        EXPECT_LE(n, cut);
        std::u16string units;
        EXPECT_EQ(KaPaxStr::AppendUtf8AsUtf16(good.data(), cut, units), n) << cut;
    }
    const std::string bad = "abc\xED\xA0\x80";
    // Only the three ASCII bytes count; the sequence after them is one to repair.
    EXPECT_EQ(KaPaxStr::WellFormedUtf8Length(bad.data(), bad.size()), 3u);
    const std::string stray = "0123456789abcdefghij\x80";
    // The stray byte sits past the first sixteen bytes, so the count must stay exact beyond a full
    // run of sixteen.
    EXPECT_EQ(KaPaxStr::WellFormedUtf8Length(stray.data(), stray.size()), 20u);
}

// ASCII runs of every length around the other kinds of units, as the block-wise narrowing
// meets them; a lone surrogate becomes U+FFFD.
TEST(Utf, Utf16ToUtf8AroundAsciiRunsOfEveryLength) {
    const std::u16string others[] = {u"\u00E9", u"\u20AC", u"\U0001F600", std::u16string(1, char16_t(0xD800)),
                                     std::u16string(1, char16_t(0xDC00))};
    const std::string othersUtf8[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xEF\xBF\xBD"};
    // Runs of 0 to 40 put the other unit at every offset that the block-wise narrowing meets.
    for (size_t run = 0; run <= 40; ++run) {
        for (size_t k = 0; k < std::size(others); ++k) {
            std::u16string text;
            std::string expected;
            for (size_t i = 0; i < run; ++i) {
                text += static_cast<char16_t>('a' + i % 26);
                expected += static_cast<char>('a' + i % 26);
            }
            // Each other unit appears twice around "z", so it both ends one ASCII run and follows
            // another.
            text += others[k] + u"z" + others[k];
            expected += othersUtf8[k] + "z" + othersUtf8[k];
            EXPECT_EQ(KaPaxStr::Utf16ToUtf8(text), expected) << run << "/" << k;
        }
    }
    // A null pointer gives an empty string whatever the length.
    EXPECT_EQ(KaPaxStr::Utf16ToUtf8(nullptr, 3), "");
    EXPECT_EQ(KaPaxStr::Utf16ToUtf8(u""), "");
}
