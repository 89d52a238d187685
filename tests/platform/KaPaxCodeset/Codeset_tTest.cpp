/*
 * Checks Codeset_t name lookup and whole-buffer conversion between UTF-16 and byte encodings, and
 * the streaming Decoder_t and Encoder_t, which carry an unfinished sequence from one call to the
 * next.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxCodeset/Decoder_t.h"
#include "KaPaxCodeset/Encoder_t.h"
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"

using KaPaxCodeset::Codeset_t;

TEST(Codeset_t, NamesAreCaseInsensitive) {
    for (const char* name : {"UTF-8", "utf-8", "UTF8", " utf8 ", "ISO-8859-1", "iso-8859-1", "latin1", "UTF-16",
                             "US-ASCII", "windows-1252"}) {
        // Names are trimmed and matched without regard to case, and aliases are accepted; the
        // default is UTF-8, GetName gives the canonical spelling, and unit sizes are 1, 2 and 4.
        EXPECT_NO_THROW(Codeset_t{name}) << name;
    }
    EXPECT_TRUE(Codeset_t("utf8").IsUTF8());
    EXPECT_TRUE(Codeset_t().IsUTF8());
    EXPECT_FALSE(Codeset_t("ISO-8859-1").IsUTF8());
    EXPECT_EQ(Codeset_t(" UTF-8 ").GetName(), "UTF-8");
    EXPECT_EQ(Codeset_t("utf-8"), Codeset_t("UTF-8"));
    EXPECT_EQ(Codeset_t("UTF-8").GetUnitSize(), 1);
    EXPECT_EQ(Codeset_t("UTF-16").GetUnitSize(), 2);
    EXPECT_EQ(Codeset_t("UTF-32LE").GetUnitSize(), 4);
}

TEST(Codeset_t, UnknownOrMalformedNamesAreRefused) {
    for (const char* name : {"no-such-charset", "", "   ", "UTF-8//TRANSLIT", "../../etc", "UTF\n8",
                             "a-very-long-name-that-goes-on-and-on-and-on-and-on-and-on-and-on-and-on"}) {
        // Unknown, empty, blank, suffixed, path-like, control-character and overlong names all
        // throw the same exception type.
        EXPECT_THROW(Codeset_t{name}, KaPaxCodeset::UnsupportedEncodingException_t) << name;
    }
    // A null name is expected to throw an IOException_t.
    EXPECT_THROW(Codeset_t{static_cast<const char*>(nullptr)}, KaPaxIo::IOException_t);
}

TEST(Codeset_t, WholeTextConversions) {
    const KaPaxArray::UTF16CharArray_t text("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");  // grüß €
    EXPECT_EQ(Codeset_t("UTF-8").Encode(text.GetData(), text.GetLength()), "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");
    // A character with no form in ISO-8859-1 becomes '?', while windows-1252 has a byte for it.
    EXPECT_EQ(Codeset_t("ISO-8859-1").Encode(text.GetData(), text.GetLength()), "gr\xFC\xDF ?");
    EXPECT_EQ(Codeset_t("windows-1252").Encode(text.GetData(), text.GetLength()), "gr\xFC\xDF \x80");
    EXPECT_EQ(Codeset_t("ISO-8859-1").Decode("gr\xFC\xDF", 4), KaPaxArray::UTF16CharArray_t("gr\xC3\xBC\xC3\x9F"));
    const KaPaxArray::CharArray_t u16 = Codeset_t("UTF-16").Encode(text.GetData(), text.GetLength());
    EXPECT_EQ(Codeset_t("UTF-16").Decode(u16.GetData(), u16.GetLength()), text);
    // An odd byte at the end of UTF-16 input is incomplete.
    const unsigned short expected[] = {'h', 0xFFFD};
    // Of 3 bytes, "h\0" gives 'h' and the single byte left over becomes 0xFFFD.
    EXPECT_EQ(Codeset_t("UTF-16LE").Decode("h\0x", 3), KaPaxArray::UTF16CharArray_t(expected, 2));
}

TEST(Decoder_t, KeepsAnIncompleteSequenceForTheNextCall) {
    KaPaxCodeset::Decoder_t d(Codeset_t("UTF-8"));
    std::u16string out;
    // The first two bytes of a three-byte sequence give no output and stay pending (count 2) until
    // the next call completes them.
    d.Decode("\xE2\x82", 2, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d.GetPendingCount(), 2);
    d.Decode("\xAC!", 2, out);
    EXPECT_EQ(out, u"\u20AC!");
    EXPECT_EQ(d.GetPendingCount(), 0);
}

TEST(Encoder_t, UnpairedHighSurrogateAtTheEndBecomesQuestionMark) {
    KaPaxCodeset::Encoder_t e(Codeset_t("UTF-8"));
    std::string out;
    const unsigned short text[] = {'a', 0xD800};
    // A trailing high surrogate is held back in case a low one follows; only Finish turns it into
    // '?'.
    e.Encode(text, 2, out);
    EXPECT_EQ(out, "a");
    e.Finish(out);
    EXPECT_EQ(out, "a?");
}
