#include <gtest/gtest.h>
#include <iconv.h>
#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxCodeset/Decoder_t.h"
#include "KaPaxStr/Utf.h"

using KaPaxCodeset::Codeset_t;
using KaPaxCodeset::Decoder_t;

namespace {

bool IconvReadsWhole(const std::string& bytes) {
    iconv_t cd = ::iconv_open(Codeset_t::NativeUTF16Name(), "UTF-8");
    char16_t out[16];
    char* in = const_cast<char*>(bytes.data());
    size_t left = bytes.size();
    char* o = reinterpret_cast<char*>(out);
    size_t room = sizeof out;
    const bool whole = ::iconv(cd, &in, &left, &o, &room) != static_cast<size_t>(-1) && left == 0;
    ::iconv_close(cd);
    return whole;
}

// Whether some continuation bytes would complete `tail` into a character.
bool CouldComplete(const std::string& tail) {
    const char tries[] = {'\x80', '\x8F', '\x90', '\x9F', '\xA0', '\xBF'};
    for (char a : tries) {
        if (IconvReadsWhole(tail + a)) return true;
        for (char b : tries) {
            if (IconvReadsWhole(tail + a + b)) return true;
            for (char c : tries)
                if (IconvReadsWhole(tail + a + b + c)) return true;
        }
    }
    return false;
}

// What iconv makes of a whole UTF-8 text when every unreadable byte is replaced and
// skipped: the meaning the direct decoder has to keep. A cut character at the end is one
// replacement; bytes at the end that no continuation could complete are unreadable
// bytes like any other (iconv alone would call them one cut character).
std::u16string ThroughIconv(const std::string& bytes) {
    iconv_t cd = ::iconv_open(Codeset_t::NativeUTF16Name(), "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::u16string out;
    char* in = const_cast<char*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        char16_t chunk[256];
        char* o = reinterpret_cast<char*>(chunk);
        size_t room = sizeof chunk;
        const size_t rc = ::iconv(cd, &in, &left, &o, &room);
        const int err = errno;
        out.append(chunk, static_cast<size_t>(o - reinterpret_cast<char*>(chunk)) / 2);
        if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
        out.push_back(0xFFFD);
        if (err == EINVAL && CouldComplete(std::string(in, left))) break;
        ++in;
        --left;
    }
    ::iconv_close(cd);
    if (!out.empty() && out[0] == 0xFEFF) out.erase(0, 1);
    return out;
}

std::u16string DecodeSplit(const std::string& bytes, size_t at) {
    Decoder_t d(Codeset_t("UTF-8"));
    std::u16string out;
    d.Decode(bytes.data(), static_cast<int>(at), out);
    d.Decode(bytes.data() + at, static_cast<int>(bytes.size() - at), out);
    d.Decode(nullptr, 0, out, true);
    EXPECT_EQ(d.GetPendingCount(), 0);
    return out;
}

std::u16string DecodeByteByByte(const std::string& bytes) {
    Decoder_t d(Codeset_t("UTF-8"));
    std::u16string out;
    for (char c : bytes) d.Decode(&c, 1, out);
    d.Decode(nullptr, 0, out, true);
    return out;
}

}  // namespace

// Well-formed text of every length class, the forms UTF-8 excludes (overlong, surrogate,
// past U+10FFFF, stray continuation, lone lead bytes) and cut sequences, at every split.
TEST(Decoder_t, Utf8AgreesWithIconvAtEverySplit) {
    const std::string cases[] = {
        "plain ASCII text, long enough for the eight-byte path",
        "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 end",
        "\xEF\xBB\xBF"
        "after a byte order mark",
        "\xC0\x80 \xC1\xBF overlong two",
        "\xE0\x80\x80 \xE0\x9F\xBF overlong three",
        "\xF0\x80\x80\x80 \xF0\x8F\xBF\xBF overlong four",
        "\xED\xA0\x80 \xED\xBF\xBF surrogates",
        "\xF4\x90\x80\x80 \xF5\x80\x80\x80 \xFF\xFE past the range",
        "\x80 \xBF stray continuations",
        "lone \xC3 lead \xE2\x82 bytes \xF0\x9F\x98",
        "cut at the end \xE2\x82",
        "cut at the end \xF0\x9F\x98",
        "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF edges of the valid ranges",
        "abcdefg\xC3\xA9"
        "abcdefgh\xE2\x82\xAC"
        "abcdefghijklmnop",
    };
    for (const std::string& text : cases) {
        const std::u16string expected = ThroughIconv(text);
        for (size_t at = 0; at <= text.size(); ++at) EXPECT_EQ(DecodeSplit(text, at), expected) << text << " @" << at;
        EXPECT_EQ(DecodeByteByByte(text), expected) << text;
    }
}

TEST(Decoder_t, Utf8AgreesWithIconvOnRandomBytes) {
    std::mt19937 random(20261214);
    // Bytes drawn mostly from the ranges that matter to UTF-8, so that most texts mix
    // valid and invalid sequences.
    const unsigned char alphabet[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xC3,
                                      0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xC0, 0xFF};
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 24, '\0');
        for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
        const std::u16string expected = ThroughIconv(text);
        for (size_t at = 0; at <= text.size(); ++at) ASSERT_EQ(DecodeSplit(text, at), expected) << round << " @" << at;
    }
}

TEST(Decoder_t, Utf8ByteOrderMarkIsDroppedOnlyAtTheStart) {
    Decoder_t d(Codeset_t("UTF-8"));
    std::u16string out;
    d.Decode("\xEF\xBB", 2, out);
    d.Decode("\xBFx\xEF\xBB\xBF", 5, out);
    EXPECT_EQ(out, u"x\uFEFF");
}

namespace {

// Decodes to UTF-8 in three calls, split at `at` and `at2`.
std::string DecodeToUtf8Split(const std::string& bytes, size_t at, size_t at2, const char* codeset = "UTF-8") {
    Decoder_t d{Codeset_t(codeset)};
    std::string out;
    d.Decode(bytes.data(), static_cast<int>(at), out);
    d.Decode(bytes.data() + at, static_cast<int>(at2 - at), out);
    d.Decode(bytes.data() + at2, static_cast<int>(bytes.size() - at2), out);
    d.Decode(nullptr, 0, out, true);
    EXPECT_EQ(d.GetPendingCount(), 0);
    return out;
}

}  // namespace

// The UTF-8 output is the UTF-8 form of the UTF-16 output, at every pair of splits, for
// well-formed text, every excluded form, cut sequences and a byte order mark.
TEST(Decoder_t, Utf8OutputIsTheUtf8FormOfTheUtf16Output) {
    std::mt19937 random(20261215);
    std::vector<std::string> texts = {
        "\xEF\xBB\xBF"
        "after a byte order mark \xC3\xA9",
        "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 end",
        "\xC0\x80 \xE0\x80\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xFF \x80 excluded",
        "lone \xC3 lead \xE2\x82 bytes, cut at the end \xF0\x9F\x98",
    };
    const unsigned char alphabet[] = {'a', 0x80, 0xBF, 0xC3, 0xE2, 0xED, 0xEF, 0xBB, 0xF0, 0x9F, 0xFF};
    for (int round = 0; round < 200; ++round) {
        std::string text(random() % 12, '\0');
        for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const std::string expected = KaPaxStr::Utf16ToUtf8(DecodeSplit(text, 0));
        for (size_t at = 0; at <= text.size(); ++at)
            for (size_t at2 = at; at2 <= text.size(); ++at2)
                ASSERT_EQ(DecodeToUtf8Split(text, at, at2), expected) << text << " @" << at << "," << at2;
    }
}

TEST(Decoder_t, Utf8OutputDropsTheByteOrderMarkOnlyAtTheStart) {
    Decoder_t d(Codeset_t("UTF-8"));
    std::string out;
    d.Decode("\xEF\xBB", 2, out);
    EXPECT_TRUE(d.IsAtStart());
    d.Decode("\xBFx\xEF\xBB\xBF", 5, out);
    EXPECT_FALSE(d.IsAtStart());
    EXPECT_EQ(out, "x\xEF\xBB\xBF");
}

TEST(Decoder_t, Utf8OutputOfOtherCodesets) {
    const std::string latin1 = "caf\xE9 \xFC";
    for (size_t at = 0; at <= latin1.size(); ++at)
        EXPECT_EQ(DecodeToUtf8Split(latin1, at, at, "ISO-8859-1"), "caf\xC3\xA9 \xC3\xBC");
    const std::string utf16("\xFE\xFF\x00h\xD8\x3D\xDE\x00", 8);
    for (size_t at = 0; at <= utf16.size(); ++at)
        EXPECT_EQ(DecodeToUtf8Split(utf16, at, at, "UTF-16"), "h\xF0\x9F\x98\x80") << at;
}

// Every U+FFFD put in place of bytes is counted, at every split and in both outputs; a U+FFFD
// that the text holds is not: a consumer that must not take repaired text tells them apart.
TEST(Decoder_t, CountsTheReplacementsItMakes) {
    std::mt19937 random(20261216);
    // No 0xBD: no text below holds the UTF-8 form of U+FFFD, so every one in the output is a replacement.
    const unsigned char alphabet[] = {'a', 0x80, 0xBF, 0xC3, 0xE2, 0xED, 0xEF, 0xBB, 0xF0, 0x9F, 0xFF, 0xC0};
    for (int round = 0; round < 300; ++round) {
        std::string text(random() % 12, '\0');
        for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
        for (size_t at = 0; at <= text.size(); ++at) {
            Decoder_t wide(Codeset_t("UTF-8"));
            std::u16string units;
            wide.Decode(text.data(), static_cast<int>(at), units);
            wide.Decode(text.data() + at, static_cast<int>(text.size() - at), units, true);
            EXPECT_EQ(wide.GetReplacedCount(), static_cast<size_t>(std::count(units.begin(), units.end(), u'\uFFFD')))
                << round << " @" << at;
            Decoder_t narrow(Codeset_t("UTF-8"));
            std::string bytes;
            narrow.Decode(text.data(), static_cast<int>(at), bytes);
            narrow.Decode(text.data() + at, static_cast<int>(text.size() - at), bytes, true);
            EXPECT_EQ(narrow.GetReplacedCount(), wide.GetReplacedCount()) << round << " @" << at;
        }
    }
    Decoder_t held(Codeset_t("UTF-8"));
    std::u16string out;
    held.Decode("a\xEF\xBF\xBD", 4, out, true);
    EXPECT_EQ(out, u"a\uFFFD");
    EXPECT_EQ(held.GetReplacedCount(), 0u);
    Decoder_t ascii(Codeset_t("US-ASCII"));
    ascii.Decode("a\xE9z", 3, out, true);
    EXPECT_EQ(ascii.GetReplacedCount(), 1u);
    Decoder_t utf16(Codeset_t("UTF-16LE"));
    utf16.Decode("a\0b", 3, out, true);  // half a unit at the end
    EXPECT_EQ(utf16.GetReplacedCount(), 1u);
}
