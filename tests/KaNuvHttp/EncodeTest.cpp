/*
 * Checks the Base64 and MD5 encoders and the HTTP date and clock helpers against known vectors,
 * round trips and edge cases. Base64 is tested through all its overloads: narrow and wide output,
 * NUL-terminated and counted input, and narrow and UTF-16 decoding. Decoding is also probed for
 * the blanks and padding it tolerates and the errors it raises. Decode errors are checked by
 * message number, single parameter and catalog text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "KaNuvHttp/Encode.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

using KaNuvHttp::Encode;
using KaPaxArray::CharArray_t;

namespace {

// Compares results as std::string, so EXPECT_EQ prints readable text and embedded NUL bytes count.
std::string Str(const CharArray_t& a) { return a.ToStdString(); }

struct Rfc4648 {
    const char* plain;
    const char* encoded;
};
// The first row checks that empty input encodes to empty output and decodes back to it.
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
        // The counted overload must agree with the NUL-terminated one; strlen gives the count.
        EXPECT_EQ(Str(Encode::Base64Encode(reinterpret_cast<const unsigned char*>(v.plain),
                                           static_cast<int>(std::strlen(v.plain)))),
                  v.encoded);
        EXPECT_EQ(Str(Encode::Base64Decode(v.encoded)), v.plain);
        KaPaxArray::UTF16CharArray_t wide;
        // The UTF-16 output form must hold the same characters, one per unit, and decode back
        // through the wide-input overload.
        Encode::Base64Encode(reinterpret_cast<const unsigned char*>(v.plain), static_cast<int>(std::strlen(v.plain)),
                             wide);
        EXPECT_EQ(wide, KaPaxArray::UTF16CharArray_t(v.encoded));
        CharArray_t back;
        Encode::Base64Decode(wide.GetData(), back);
        EXPECT_EQ(Str(back), v.plain);
    }
}

TEST(Base64, NullAndEmpty) {
    // A null pointer is treated as empty input, even with a non-zero count of 5.
    EXPECT_EQ(Str(Encode::Base64Encode(nullptr)), "");
    EXPECT_EQ(Str(Encode::Base64Encode(nullptr, 5)), "");
    EXPECT_EQ(Str(Encode::Base64Decode(static_cast<const char*>(nullptr))), "");
    // Every C white-space character is skipped, so only blanks leave nothing to decode and no
    // length error.
    EXPECT_EQ(Str(Encode::Base64Decode(" \t\r\n\v\f")), "") << "white space only";
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // n steps 0, 17, 34 … 255, covering all three remainders mod 3; 256 itself is not reached.
    for (size_t n = 0; n <= all.size(); n += 17) {
        CharArray_t enc = Encode::Base64Encode(reinterpret_cast<const unsigned char*>(all.data()), static_cast<int>(n));
        // Padded output length is four characters per started group of three bytes, e.g. n = 17
        // gives (19 / 3) * 4 = 24.
        EXPECT_EQ(enc.GetLength(), static_cast<int>((n + 2) / 3 * 4));
        EXPECT_EQ(Str(Encode::Base64Decode(enc.c_str())), all.substr(0, n));
    }
}

struct Lenient {
    const char* text;
    std::string bytes;
};

// CR/LF and surrounding blanks are skipped, trailing '=' trims the last group, and a group made
// only of '=' yields nothing.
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

// Decoding must throw RuntimeException_t; the first message must carry the given number and
// exactly one parameter. Reaching the line after the call is a failure.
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
    // Length errors (35) count only significant characters: "QU JD=" reports 5 because the blank
    // is not counted.
    ExpectDecodeError("QUJ", 35, "3");
    ExpectDecodeError("QU JD=", 35, "5");
    ExpectDecodeError("QU*D", 34, "*");
    // A byte above 0x7F is reported as itself, not as a replacement character; the string is split
    // so "D" is not read as a hex digit.
    ExpectDecodeError(
        "QU\xC3"
        "D",
        34, "\xC3");
    // '-' from the URL-safe alphabet is refused like any other foreign character (34).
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
    // Only one byte exists behind the pointer, so the INT_MAX count must be refused before any
    // read.
    static const unsigned char byte = 0;
    KaPaxTrc::TraceCapture_t capture;
    // Mask 2 enables the throw trace on the "nuv.http" object; it is reset afterwards so later
    // tests are not traced.
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 2);
    CharArray_t out;
    KaPaxArray::UTF16CharArray_t out16;
    EXPECT_THROW(Encode::Base64Encode(&byte, INT_MAX, out), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Encode::Base64Encode(&byte, INT_MAX, out16), KaPaxMsg::IllegalArgumentError_t);
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 0);
    int traced = 0;
    // rfind with position 0 is a prefix test; one traced throw is expected per overload.
    for (const auto& l : capture.Lines())
        if (l.object == "nuv.http" && l.text.rfind("Throwing exception 'KaPaxMsg::IllegalArgumentError_t'", 0) == 0)
            ++traced;
    EXPECT_EQ(traced, 2);
}

TEST(Base64, Utf16UsesTheLowByteOfEachUnit) {
    // 0x0151 has the low byte 'Q'.
    const unsigned short text[] = {0x0151, 'U', 'J', 'D', 0};
    // The decoder keeps only the low byte of each unit, so the high 0x01 byte is dropped without
    // an error.
    CharArray_t out;
    Encode::Base64Decode(text, out);
    EXPECT_EQ(Str(out), "ABC");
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
        // Digests are compared as lowercase hex text.
        EXPECT_EQ(Str(Encode::MD5Encode(v.text)), v.digest) << v.text;
        EXPECT_EQ(Str(Encode::MD5Encode(reinterpret_cast<const unsigned char*>(v.text),
                                        static_cast<int>(std::strlen(v.text)))),
                  v.digest);
    }
    // A null text hashes like the empty string.
    EXPECT_EQ(Str(Encode::MD5Encode(nullptr)), kMd5[0].digest);
}

TEST(HttpDate, FormatAndValue) {
    char buf[KaNuvHttp::HttpDateBufferBytes];
    time_t before = time(nullptr);
    // The buffer is sized by HttpDateBufferBytes; a true result means it was filled.
    ASSERT_TRUE(KaNuvHttp::GetHttpDate(buf));
    time_t after = time(nullptr);
    std::string s(buf);
    // 29 characters: three-letter day, ", ", two-digit day, month, four-digit year, hh:mm:ss and "
    // GMT".
    ASSERT_EQ(s.size(), 29u) << s;
    EXPECT_EQ(s.substr(25), " GMT");
    struct tm t = {};
    ASSERT_NE(strptime(buf, "%a, %d %b %Y %H:%M:%S GMT", &t), nullptr) << s;
    // timegm reads the parsed fields as UTC, so the value must fall between the two time()
    // readings taken around the call.
    time_t parsed = timegm(&t);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // tm_wday from the parsed date must name the same day as the text's leading abbreviation.
    EXPECT_EQ(s.substr(0, 3), days[t.tm_wday]);
}

TEST(HttpDate, LocalDateTime) {
    char buf[KaNuvHttp::HttpDateBufferBytes];
    ASSERT_TRUE(KaNuvHttp::GetLocalDateTime(buf));
    struct tm t = {};
    const char* end = strptime(buf, "%d %b %Y %H:%M:%S", &t);
    ASSERT_NE(end, nullptr) << buf;
    // The whole buffer must match the local format, with nothing after the seconds.
    EXPECT_EQ(*end, '\0');
    // A null buffer is refused with false.
    EXPECT_FALSE(KaNuvHttp::GetHttpDate(nullptr));
}

TEST(HttpDate, MillisecondClock) {
    long long a = KaNuvHttp::GetCurrentTimeMillis();
    long long b = KaNuvHttp::GetCurrentTimeMillis();
    EXPECT_LE(a, b);
    long long now = static_cast<long long>(time(nullptr)) * 1000;
    // The millisecond clock must be the wall clock: within 2000 ms of time() scaled to
    // milliseconds.
    EXPECT_LE(std::llabs(b - now), 2000);
}

}  // namespace

// Whole groups decode four characters at a time; a blank, a padding character or a
// foreign character anywhere must still take the careful way with the same result.
TEST(Base64, GroupsBrokenAnywhereDecodeAsWhole) {
    // 48 bytes encode to 64 characters with no padding, so every group is whole; i * 37 + 11 wraps
    // in char and spreads the values.
    std::string data;
    for (int i = 0; i < 48; ++i) data += static_cast<char>(i * 37 + 11);
    const std::string text =
        Str(Encode::Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
    // at runs up to text.size(), so " \n" is also inserted after the last group.
    for (size_t at = 0; at <= text.size(); ++at) {
        std::string blank = text;
        blank.insert(at, " \n");
        EXPECT_EQ(Str(Encode::Base64Decode(blank.c_str())), data) << at;
        // Widens each character to one UTF-16 unit for the counted UTF-16 overload, which is given
        // the length rather than relying on a terminator.
        const std::u16string units(blank.begin(), blank.end());
        CharArray_t counted;
        Encode::Base64Decode(reinterpret_cast<const unsigned short*>(units.data()), units.size(), counted);
        EXPECT_EQ(Str(counted), data) << at;
        // Replacing any one character with '*' must throw, at every position of every group.
        if (at < text.size()) {
            std::string foreign = text;
            foreign[at] = '*';
            EXPECT_THROW(Encode::Base64Decode(foreign.c_str()), KaPaxMsg::RuntimeException_t) << at;
        }
    }
}
