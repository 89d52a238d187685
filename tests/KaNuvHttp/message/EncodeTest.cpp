#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "KaNuvHttp/Encode.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

using KaNuvHttp::Encode;
using KaPaxArray::CharArray_t;

namespace {

std::string Str(const CharArray_t& a) { return a.ToStdString(); }

struct Rfc4648 {
    const char* plain;
    const char* encoded;
};
const Rfc4648 kBase64[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648Vectors) {
    for (const Rfc4648& v : kBase64) {
        EXPECT_EQ(Str(Encode::Base64Encode(v.plain)), v.encoded);
        EXPECT_EQ(Str(Encode::Base64Encode(reinterpret_cast<const unsigned char*>(v.plain),
                                           static_cast<int>(std::strlen(v.plain)))),
                  v.encoded);
        EXPECT_EQ(Str(Encode::Base64Decode(v.encoded)), v.plain);
        KaPaxArray::UTF16CharArray_t wide;
        Encode::Base64Encode(reinterpret_cast<const unsigned char*>(v.plain), static_cast<int>(std::strlen(v.plain)),
                             wide);
        EXPECT_EQ(wide, KaPaxArray::UTF16CharArray_t(v.encoded));
        CharArray_t back;
        Encode::Base64Decode(wide.GetData(), back);
        EXPECT_EQ(Str(back), v.plain);
    }
}

TEST(Base64, NullAndEmpty) {
    EXPECT_EQ(Str(Encode::Base64Encode(nullptr)), "");
    EXPECT_EQ(Str(Encode::Base64Encode(nullptr, 5)), "");
    EXPECT_EQ(Str(Encode::Base64Decode(static_cast<const char*>(nullptr))), "");
    EXPECT_EQ(Str(Encode::Base64Decode(" \t\r\n\v\f")), "") << "white space only";
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (size_t n = 0; n <= all.size(); n += 17) {
        CharArray_t enc = Encode::Base64Encode(reinterpret_cast<const unsigned char*>(all.data()), static_cast<int>(n));
        EXPECT_EQ(enc.GetLength(), static_cast<int>((n + 2) / 3 * 4));
        EXPECT_EQ(Str(Encode::Base64Decode(enc.c_str())), all.substr(0, n));
    }
}

struct Lenient {
    const char* text;
    std::string bytes;
};

TEST(Base64, DecoderLeniency) {
    const Lenient cases[] = {
        {"QU\r\nJD", "ABC"},
        {" QUJD ", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QQ==QUJD", std::string("A\0\0ABC", 6)},  // an inner "=" is zero bits
        {"====", ""},
    };
    for (const Lenient& c : cases) EXPECT_EQ(Str(Encode::Base64Decode(c.text)), c.bytes) << c.text;
}

void ExpectDecodeError(const char* text, int number, const std::string& parameter) {
    try {
        Encode::Base64Decode(text);
        ADD_FAILURE() << text << " must not decode";
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        const KaPaxMsg::Message_t& m = e.GetMessageList().Get(0);
        EXPECT_EQ(m.GetNumber(), number) << text;
        ASSERT_EQ(m.GetParameters().size(), 1u);
        EXPECT_EQ(m.GetParameters()[0].Std(), parameter) << text;
    }
}

TEST(Base64, DecodeErrors) {
    ExpectDecodeError("QUJ", 35, "3");
    ExpectDecodeError("QU JD=", 35, "5");
    ExpectDecodeError("QU*D", 34, "*");
    ExpectDecodeError(
        "QU\xC3"
        "D",
        34, "\xC3");
    ExpectDecodeError("QUJ-", 34, "-");
}

TEST(Base64, ErrorTextsAreTheCatalogs) {
    try {
        Encode::Base64Decode("QUJ");
        FAIL();
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "Encode::DecodeBase64 detected an invalid string length 3.");
    }
    try {
        Encode::Base64Decode("QU*D");
        FAIL();
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "Encode::DecodeBase64 detected invalid character *.");
    }
}

// An input whose encoding would not fit in an array is refused from its length alone
// (no byte is read), and the refusal is traced like every other throw.
TEST(Base64, InputTooLongToEncodeIsRefusedAfterATrace) {
    static const unsigned char byte = 0;
    KaPaxTrc::TraceCapture_t capture;
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 2);
    CharArray_t out;
    KaPaxArray::UTF16CharArray_t out16;
    EXPECT_THROW(Encode::Base64Encode(&byte, INT_MAX, out), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Encode::Base64Encode(&byte, INT_MAX, out16), KaPaxMsg::IllegalArgumentError_t);
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 0);
    int traced = 0;
    for (const auto& l : capture.Lines())
        if (l.object == "nuv.http" && l.text.rfind("Throwing exception 'KaPaxMsg::IllegalArgumentError_t'", 0) == 0)
            ++traced;
    EXPECT_EQ(traced, 2);
}

// A UTF-16 character outside ASCII is never read by its low byte: U+0141 is not "A",
// U+0120 is not a blank. It is a character outside the alphabet, as a byte of 0x80 or
// above is for 8-bit text, and the error names it in UTF-8.
struct Foreign {
    const char* name;
    std::u16string units;  // one character
    const char* utf8;
};
const Foreign kForeign[] = {
    {"U+0141 low byte A", u"\u0141", "\xC5\x81"},
    {"U+0151 low byte Q", u"\u0151", "\xC5\x91"},
    {"U+0161 low byte a", u"\u0161", "\xC5\xA1"},
    {"U+0130 low byte 0", u"\u0130", "\xC4\xB0"},
    {"U+012B low byte +", u"\u012B", "\xC4\xAB"},
    {"U+012F low byte /", u"\u012F", "\xC4\xAF"},
    {"U+013D low byte =", u"\u013D", "\xC4\xBD"},
    {"U+0120 low byte blank", u"\u0120", "\xC4\xA0"},
    {"U+010A low byte LF", u"\u010A", "\xC4\x8A"},
    {"U+FF21 low byte !", u"\uFF21", "\xEF\xBC\xA1"},
    {"U+FF41 low byte A", u"\uFF41", "\xEF\xBD\x81"},
    {"U+00C1", u"\u00C1", "\xC3\x81"},
    {"U+0080", u"\u0080", "\xC2\x80"},
    {"U+10441 pair", u"\U00010441", "\xF0\x90\x91\x81"},
};

void ExpectUtf16DecodeError(const std::u16string& text, int number, const std::string& parameter,
                            const std::string& what) {
    const auto* units = reinterpret_cast<const unsigned short*>(text.c_str());
    for (int form = 0; form < 2; ++form) {
        try {
            CharArray_t out;
            if (form == 0)
                Encode::Base64Decode(units, out);
            else
                Encode::Base64Decode(units, text.size(), out);
            ADD_FAILURE() << what << " must not decode (form " << form << ")";
        } catch (const KaPaxMsg::RuntimeException_t& e) {
            const KaPaxMsg::Message_t& m = e.GetMessageList().Get(0);
            EXPECT_EQ(m.GetNumber(), number) << what << " form " << form;
            ASSERT_EQ(m.GetParameters().size(), 1u);
            EXPECT_EQ(m.GetParameters()[0].Std(), parameter) << what << " form " << form;
        }
    }
}

TEST(Base64, Utf16CharactersOutsideAsciiAreNotBase64) {
    const std::u16string group = u"QUJD";
    for (const Foreign& f : kForeign) {
        // In place of every character of a group (a surrogate pair replaces two units).
        for (size_t at = 0; at + f.units.size() <= group.size(); ++at) {
            std::u16string text = group;
            text.replace(at, f.units.size(), f.units);
            ExpectUtf16DecodeError(text, 34, f.utf8, std::string(f.name) + " at " + std::to_string(at));
        }
        // Never skipped as a blank: the text keeps every unit and its length is wrong.
        const std::u16string longer = group + f.units;
        ExpectUtf16DecodeError(longer, 35, std::to_string(longer.size()), std::string(f.name) + " after a group");
    }
    // The 8-bit form refuses its bytes above 0x7F the same way.
    ExpectDecodeError("QUJD\xC5\x81UJ", 34, "\xC5");
    // A lone surrogate is named as the replacement character.
    ExpectUtf16DecodeError(std::u16string(u"QU") + char16_t(0xD841) + u"D", 34, "\xEF\xBF\xBD", "lone surrogate");
}

struct Rfc1321 {
    const char* text;
    const char* digest;
};
const Rfc1321 kMd5[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, Rfc1321TestSuite) {
    for (const Rfc1321& v : kMd5) {
        EXPECT_EQ(Str(Encode::MD5Encode(v.text)), v.digest) << v.text;
        EXPECT_EQ(Str(Encode::MD5Encode(reinterpret_cast<const unsigned char*>(v.text),
                                        static_cast<int>(std::strlen(v.text)))),
                  v.digest);
    }
    EXPECT_EQ(Str(Encode::MD5Encode(nullptr)), kMd5[0].digest);
}

TEST(HttpDate, FormatAndValue) {
    char buf[KaNuvHttp::HttpDateBufferBytes];
    time_t before = time(nullptr);
    ASSERT_TRUE(KaNuvHttp::GetHttpDate(buf));
    time_t after = time(nullptr);
    std::string s(buf);
    ASSERT_EQ(s.size(), 29u) << s;
    EXPECT_EQ(s.substr(25), " GMT");
    struct tm t = {};
    ASSERT_NE(strptime(buf, "%a, %d %b %Y %H:%M:%S GMT", &t), nullptr) << s;
    time_t parsed = timegm(&t);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    EXPECT_EQ(s.substr(0, 3), days[t.tm_wday]);
}

TEST(HttpDate, LocalDateTime) {
    char buf[KaNuvHttp::HttpDateBufferBytes];
    ASSERT_TRUE(KaNuvHttp::GetLocalDateTime(buf));
    struct tm t = {};
    const char* end = strptime(buf, "%d %b %Y %H:%M:%S", &t);
    ASSERT_NE(end, nullptr) << buf;
    EXPECT_EQ(*end, '\0');
    EXPECT_FALSE(KaNuvHttp::GetHttpDate(nullptr));
}

// The text is kept for the second it names: across the turn of a second it follows the clock.
TEST(HttpDate, FollowsTheClockAcrossSeconds) {
    char first[KaNuvHttp::HttpDateBufferBytes];
    ASSERT_TRUE(KaNuvHttp::GetHttpDate(first));
    const time_t start = time(nullptr);
    // Bounded: the clock turns within a second or two.
    for (int i = 0; i < 300 && time(nullptr) < start + 2; ++i) usleep(10000);
    char later[KaNuvHttp::HttpDateBufferBytes];
    const time_t before = time(nullptr);
    ASSERT_TRUE(KaNuvHttp::GetHttpDate(later));
    const time_t after = time(nullptr);
    ASSERT_GE(before, start + 2);
    EXPECT_STRNE(first, later);
    struct tm t = {};
    ASSERT_NE(strptime(later, "%a, %d %b %Y %H:%M:%S GMT", &t), nullptr) << later;
    const time_t parsed = timegm(&t);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
}

TEST(HttpDate, MillisecondClock) {
    long long a = KaNuvHttp::GetCurrentTimeMillis();
    long long b = KaNuvHttp::GetCurrentTimeMillis();
    EXPECT_LE(a, b);
    long long now = static_cast<long long>(time(nullptr)) * 1000;
    EXPECT_LE(std::llabs(b - now), 2000);
}

}  // namespace

// Whole groups decode four characters at a time; a blank, a padding character or a
// foreign character anywhere must still take the careful way with the same result.
TEST(Base64, GroupsBrokenAnywhereDecodeAsWhole) {
    std::string data;
    for (int i = 0; i < 48; ++i) data += static_cast<char>(i * 37 + 11);
    const std::string text =
        Str(Encode::Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
    for (size_t at = 0; at <= text.size(); ++at) {
        std::string blank = text;
        blank.insert(at, " \n");
        EXPECT_EQ(Str(Encode::Base64Decode(blank.c_str())), data) << at;
        const std::u16string units(blank.begin(), blank.end());
        CharArray_t counted;
        Encode::Base64Decode(reinterpret_cast<const unsigned short*>(units.data()), units.size(), counted);
        EXPECT_EQ(Str(counted), data) << at;
        if (at < text.size()) {
            std::string foreign = text;
            foreign[at] = '*';
            EXPECT_THROW(Encode::Base64Decode(foreign.c_str()), KaPaxMsg::RuntimeException_t) << at;
        }
    }
}

namespace {

// The decoding rules written out one character at a time, with nothing shared with the
// decoder: the fast way must give exactly what this gives, errors included.
struct Decoded {
    int number = 0;  // 0 when decoded, else the message number
    std::string bytes;
    size_t badAt = 0;   // unit named by a character error
    size_t length = 0;  // length named by a length error
};

bool operator==(const Decoded& a, const Decoded& b) {
    return a.number == b.number && a.bytes == b.bytes && a.badAt == b.badAt && a.length == b.length;
}

void PrintTo(const Decoded& d, std::ostream* os) {
    *os << "{number " << d.number << ", " << d.bytes.size() << " bytes, bad at " << d.badAt << ", length " << d.length
        << "}";
}

int SixBits(unsigned c) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (c == '=') return 0;
    const size_t at = c < 128 ? alphabet.find(static_cast<char>(c)) : std::string::npos;
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

Decoded ReferenceDecode(const std::vector<unsigned>& text) {
    std::vector<unsigned> kept;
    std::vector<size_t> from;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned c = text[i];
        if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
        kept.push_back(c);
        from.push_back(i);
    }
    Decoded d;
    if (kept.size() % 4 != 0) {
        d.number = 35;
        d.length = kept.size();
        return d;
    }
    for (size_t g = 0; g < kept.size(); g += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int bits = SixBits(kept[g + k]);
            if (bits < 0) {
                d = Decoded{};
                d.number = 34;
                d.badAt = from[g + k];
                return d;
            }
            v = v << 6 | static_cast<unsigned>(bits);
        }
        d.bytes += static_cast<char>(v >> 16);
        d.bytes += static_cast<char>(v >> 8);
        d.bytes += static_cast<char>(v);
    }
    if (!kept.empty()) {
        const unsigned* last = &kept[kept.size() - 4];
        const size_t cut = last[0] == '=' ? 3 : last[2] == '=' ? 2 : last[3] == '=' ? 1 : 0;
        d.bytes.resize(d.bytes.size() - cut);
    }
    return d;
}

// Runs one form of the decoder and reads its error back into a Decoded; the character
// error's text must be the one `named` gives for the unit the reference blames.
template <class Call, class Named>
Decoded Actual(const Call& call, const Named& named, const Decoded& expected) {
    Decoded d;
    try {
        CharArray_t out;
        call(out);
        d.bytes = Str(out);
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        const KaPaxMsg::Message_t& m = e.GetMessageList().Get(0);
        d.number = m.GetNumber();
        const std::string parameter = m.GetParameters().empty() ? std::string() : m.GetParameters()[0].Std();
        if (d.number == 35) d.length = std::stoul(parameter);
        // The blamed unit is taken from the reference when the text names it.
        if (d.number == 34) d.badAt = parameter == named(expected.badAt) ? expected.badAt : size_t(-1);
    }
    return d;
}

void ExpectAsReference(const std::vector<unsigned>& units, bool narrow, const std::string& what) {
    const Decoded expected = ReferenceDecode(units);
    if (narrow) {
        std::string text;
        for (unsigned u : units) text += static_cast<char>(u);
        auto named = [&text](size_t at) { return at < text.size() ? std::string(1, text[at]) : std::string(); };
        EXPECT_EQ(Actual([&](CharArray_t& out) { Encode::Base64Decode(text.c_str(), out); }, named, expected), expected)
            << what;
        EXPECT_EQ(Actual([&](CharArray_t& out) { out = Encode::Base64Decode(text.c_str()); }, named, expected),
                  expected)
            << what;
        EXPECT_EQ(
            Actual([&](CharArray_t& out) { Encode::Base64Decode(text.data(), text.size(), out); }, named, expected),
            expected)
            << what;
    }
    std::u16string wide;
    for (unsigned u : units) wide += static_cast<char16_t>(u);
    const auto* data = reinterpret_cast<const unsigned short*>(wide.c_str());
    auto named = [&wide](size_t at) {
        return at < wide.size() ? KaPaxStr::Utf16ToUtf8(std::u16string_view(wide).substr(at, 1)) : std::string();
    };
    EXPECT_EQ(Actual([&](CharArray_t& out) { Encode::Base64Decode(data, out); }, named, expected), expected) << what;
    EXPECT_EQ(Actual([&](CharArray_t& out) { Encode::Base64Decode(data, wide.size(), out); }, named, expected),
              expected)
        << what;
}

std::vector<unsigned> Units(const std::string& text) {
    std::vector<unsigned> units;
    for (char c : text) units.push_back(static_cast<unsigned char>(c));
    return units;
}

// Characters put in place of each character of a valid text: padding, blanks, bytes
// outside the alphabet below and above 0x80, and UTF-16 characters whose low byte is
// a Base64 character or a blank (these only in the UTF-16 forms).
const unsigned kNarrowIntruders[] = {'=', ' ', '\n', '\t', '*', '-', '.', '_', 0x7F, 0x80, 0xC5, 0xFF};
const unsigned kWideIntruders[] = {0x0141, 0x0120, 0x013D, 0x012B, 0x0130, 0xFF41, 0x00E9, 0x3000};

}  // namespace

TEST(Base64, DecoderAgreesWithPlainReferenceAtEveryEdge) {
    std::mt19937 random(64);
    for (int n = 0; n <= 48; ++n) {
        std::string data;
        for (int i = 0; i < n; ++i) data += static_cast<char>(random());
        const std::string text = Str(
            Encode::Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
        const std::vector<unsigned> units = Units(text);
        const std::string name = std::to_string(n) + " bytes";
        ExpectAsReference(units, true, name);
        for (size_t at = 0; at <= units.size(); ++at) {
            ExpectAsReference(std::vector<unsigned>(units.begin(), units.begin() + static_cast<long>(at)), true,
                              name + " cut at " + std::to_string(at));
            for (const std::string blank : {" ", "\r\n", "\t\v\f"}) {
                std::vector<unsigned> spaced = units;
                const std::vector<unsigned> b = Units(blank);
                spaced.insert(spaced.begin() + static_cast<long>(at), b.begin(), b.end());
                ExpectAsReference(spaced, true, name + " blank at " + std::to_string(at));
            }
            if (at == units.size()) continue;
            for (unsigned c : kNarrowIntruders) {
                std::vector<unsigned> changed = units;
                changed[at] = c;
                ExpectAsReference(changed, true, name + " " + std::to_string(c) + " at " + std::to_string(at));
            }
            for (unsigned c : kWideIntruders) {
                std::vector<unsigned> changed = units;
                changed[at] = c;
                ExpectAsReference(changed, false, name + " " + std::to_string(c) + " at " + std::to_string(at));
            }
        }
    }
}

// Long texts go sixteen characters at a time: the same results with line breaks, and with
// a stranger at every place of a block of sixteen, early, late and across the text.
TEST(Base64, DecoderAgreesWithPlainReferenceOnLongTexts) {
    std::mt19937 random(1521);
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>(random());
    const std::string text =
        Str(Encode::Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
    std::string lines;
    for (size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\r\n";
    for (const std::string& t : {text, lines}) {
        const std::vector<unsigned> units = Units(t);
        ExpectAsReference(units, true, "long text");
        for (size_t at = 0; at < units.size(); at = at < 48 || at + 48 >= units.size() ? at + 1 : at + 97) {
            for (unsigned c : {unsigned('*'), unsigned('='), unsigned(' '), 0x80u, 0xFFu}) {
                std::vector<unsigned> changed = units;
                changed[at] = c;
                ExpectAsReference(changed, true, std::to_string(c) + " at " + std::to_string(at));
            }
            for (unsigned c : {0x0141u, 0xFF41u, 0x3000u}) {
                std::vector<unsigned> changed = units;
                changed[at] = c;
                ExpectAsReference(changed, false, std::to_string(c) + " at " + std::to_string(at));
            }
        }
    }
}

TEST(Base64, DecoderAgreesWithPlainReferenceOnRandomTexts) {
    // Mostly Base64 characters, so that many texts decode, with padding, blanks and
    // foreign characters mixed in.
    std::vector<unsigned> pool = Units("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const unsigned others[] = {'=', '=', '=', ' ', '\n', '*', 0x80, 0xF0};
    pool.insert(pool.end(), std::begin(others), std::end(others));
    std::mt19937 random(4648);
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        const size_t length = random() % 65;
        const bool narrow = round % 2 == 0;
        std::vector<unsigned> units;
        for (size_t i = 0; i < length; ++i) {
            const unsigned pick = random() % (pool.size() + (narrow ? 0 : 2));
            units.push_back(pick < pool.size() ? pool[pick] : pick == pool.size() ? 0x0141u : 0x0120u);
        }
        // A third of the texts have their blanks and foreigners removed and a fitting length.
        if (round % 3 == 0) {
            std::vector<unsigned> clean;
            for (unsigned u : units)
                if (SixBits(u) >= 0) clean.push_back(u);
            clean.resize(clean.size() / 4 * 4);
            units = clean;
        }
        decoded += ReferenceDecode(units).number == 0 ? 1 : 0;
        ExpectAsReference(units, narrow, "round " + std::to_string(round));
    }
    EXPECT_GT(decoded, 5000) << "the random texts must exercise the decoding way, not only the errors";
}

// A long text decodes in blocks of sixteen characters, whose characters are told apart by
// their two halves: every byte value in every place of such blocks, and UTF-16 units whose
// low byte is each byte value, give what the plain reference gives.
TEST(Base64, EveryByteValueInEveryPlaceOfLongBlocks) {
    std::mt19937 random(3548);
    std::string data;
    for (int i = 0; i < 72; ++i) data += static_cast<char>(random());
    const std::vector<unsigned> units = Units(
        Str(Encode::Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()))));
    ASSERT_EQ(units.size(), 96u);
    for (size_t at = 0; at < units.size(); ++at) {
        for (unsigned c = 1; c < 256; ++c) {
            std::vector<unsigned> changed = units;
            changed[at] = c;
            ExpectAsReference(changed, true, std::to_string(c) + " at " + std::to_string(at));
        }
        if (at % 16 != 0 && at % 16 != 15) continue;
        for (unsigned c = 0x100; c < 0x10000; c += 0x100 + 0x3F) {
            std::vector<unsigned> changed = units;
            changed[at] = c;
            ExpectAsReference(changed, false, std::to_string(c) + " at " + std::to_string(at));
        }
    }
}
