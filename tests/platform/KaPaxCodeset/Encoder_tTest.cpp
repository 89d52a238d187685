// The direct UTF-8 encoder against iconv, and the converters a codeset keeps between users.
#include <gtest/gtest.h>
#include <iconv.h>
#include <cerrno>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxCodeset/Decoder_t.h"
#include "KaPaxCodeset/Encoder_t.h"

using KaPaxCodeset::Codeset_t;
using KaPaxCodeset::Decoder_t;
using KaPaxCodeset::Encoder_t;

namespace {

bool IsHigh(unsigned short u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned short u) { return u >= 0xDC00 && u <= 0xDFFF; }

// What iconv makes of the whole text when every unpaired surrogate gives '?': the bytes the
// direct encoder has to make.
std::string ThroughIconv(const std::u16string& text) {
    iconv_t cd = ::iconv_open("UTF-8", Codeset_t::NativeUTF16Name());
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out;
    const char16_t* p = text.data();
    size_t units = text.size();
    while (units > 0) {
        char chunk[256];
        char* in = reinterpret_cast<char*>(const_cast<char16_t*>(p));
        size_t left = units * 2;
        char* o = chunk;
        size_t room = sizeof chunk;
        const size_t rc = ::iconv(cd, &in, &left, &o, &room);
        const int err = errno;
        out.append(chunk, static_cast<size_t>(o - chunk));
        p = reinterpret_cast<const char16_t*>(in);
        units = left / 2;
        if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
        out.push_back('?');
        const size_t skip = units >= 2 && IsHigh(p[0]) && IsLow(p[1]) ? 2 : 1;
        p += skip;
        units -= skip;
    }
    ::iconv_close(cd);
    return out;
}

std::string EncodeSplit(const std::u16string& text, size_t at) {
    Encoder_t e(Codeset_t("UTF-8"));
    std::string out;
    const auto* units = reinterpret_cast<const unsigned short*>(text.data());
    e.Encode(units, static_cast<int>(at), out);
    e.Encode(units + at, static_cast<int>(text.size() - at), out);
    e.Finish(out);
    return out;
}

}  // namespace

TEST(Encoder_t, Utf8AgreesWithIconvAtEverySplit) {
    std::mt19937 random(20261215);
    // Units drawn mostly from the ranges that matter to UTF-8 and to surrogate pairs.
    const char16_t alphabet[] = {u'a',   0x7F,   0x80,   0x7FF,  0x800,  0x20AC, 0xD7FF, 0xD800, 0xDBFF,
                                 0xDC00, 0xDFFF, 0xE000, 0xFEFF, 0xFFFE, 0xFFFF, 0,      u' ',   0xD83D};
    for (int round = 0; round < 2000; ++round) {
        std::u16string text(random() % 16, u'\0');
        for (char16_t& c : text) c = alphabet[random() % std::size(alphabet)];
        const std::string expected = ThroughIconv(text);
        for (size_t at = 0; at <= text.size(); ++at) ASSERT_EQ(EncodeSplit(text, at), expected) << round << " @" << at;
    }
}

TEST(Encoder_t, AKeptConverterStartsInTheInitialState) {
    // ISO-2022-JP shifts to JIS X 0208 for Japanese text; an encoder left in that state and
    // given back must not hand the shift to the next user, whose ASCII needs no escape.
    const Codeset_t jis("ISO-2022-JP");
    const unsigned short hiragana[] = {0x3042};
    const unsigned short ascii[] = {'A'};
    for (int i = 0; i < 2 * Codeset_t::MaxIdleConverters; ++i) {
        Encoder_t left(jis);
        std::string shifted;
        left.Encode(hiragana, 1, shifted);
        EXPECT_EQ(shifted, "\x1B$B$\"");
    }
    Encoder_t next(jis);
    std::string out;
    next.Encode(ascii, 1, out);
    next.Finish(out);
    EXPECT_EQ(out, "A");
}

TEST(Encoder_t, EveryUtf16UserGetsAByteOrderMarkOfItsOwn) {
    // iconv's UTF-16 converters remember a byte order mark written or read: one handed on
    // would write none for the next text, or read it in the last text's byte order.
    const unsigned short text[] = {'h', 'i'};
    std::string first;
    for (int i = 0; i < 3; ++i) {
        Encoder_t e(Codeset_t("UTF-16"));
        std::string out;
        e.Encode(text, 2, out);
        e.Finish(out);
        if (i == 0) first = out;
        EXPECT_EQ(out, first);
        EXPECT_EQ(out.size(), 6u) << "a byte order mark and two units";
    }
    const std::string bigEndian("\xFE\xFF\0h", 4), littleEndian("\xFF\xFEh\0", 4);
    for (const std::string& bytes : {bigEndian, littleEndian, bigEndian}) {
        Decoder_t d(Codeset_t("UTF-16"));
        std::u16string out;
        d.Decode(bytes.data(), static_cast<int>(bytes.size()), out, true);
        EXPECT_EQ(out, u"h");
    }
}

TEST(Codeset_t, AKeptNameKeepsItsSpellingAndItsRefusals) {
    EXPECT_EQ(std::string(Codeset_t(" latin1 ").GetName().c_str()), "latin1");
    EXPECT_EQ(std::string(Codeset_t("LATIN1").GetName().c_str()), "LATIN1");
    EXPECT_TRUE(Codeset_t("latin1") == Codeset_t("LATIN1"));
    for (int i = 0; i < 2; ++i) EXPECT_ANY_THROW(Codeset_t("no-such-codeset"));
}

// Many threads encoding and decoding through the converters of the same codesets at once: each
// gets a converter of its own, so every text comes out whole.
TEST(Codeset_t, ConvertersAreSharedSafelyBetweenThreads) {
    const char* names[] = {"ISO-8859-1", "UTF-16", "windows-1252", "UTF-8"};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const Codeset_t codeset(names[(t + i) % std::size(names)]);
                const std::u16string text = u"caf\u00E9 " + std::u16string(static_cast<size_t>(i % 40), u'x');
                Encoder_t e(codeset);
                std::string bytes;
                e.Encode(reinterpret_cast<const unsigned short*>(text.data()), static_cast<int>(text.size()), bytes);
                e.Finish(bytes);
                Decoder_t d(codeset);
                std::u16string back;
                d.Decode(bytes.data(), static_cast<int>(bytes.size()), back, true);
                if (!back.empty() && back[0] == 0xFEFF) back.erase(0, 1);
                if (back != text) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
