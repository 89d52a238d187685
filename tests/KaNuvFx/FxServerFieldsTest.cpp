// The server's readers of a transfer request: every form of "Range", the name check of
// "Filename" and of the URI path, and the upload mode of the query.
#include "KaNuvFx/FxAsideRecord.h"
#include "KaNuvFx/FxServerFields.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "KaNuvHttp/Encode.h"

namespace KaNuvFx {
namespace {

// What a download of a file of `length` bytes sends for the range: first position and count.
std::pair<long long, long long> Sent(const FxByteRange& r, long long length) {
    const long long available = std::max(0LL, length - r.skip);
    return {r.skip, r.count < 0 ? available : std::min(r.count, available)};
}

struct RangeCase {
    const char* name;
    const char* value;
    long long length;
    long long first;  // first position sent
    long long count;  // bytes sent
};

class FxRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FxRangeTest, SendsTheSelectedBytes) {
    const RangeCase& c = GetParam();
    const std::pair<long long, long long> sent = Sent(ReadRange(c.value, c.length), c.length);
    EXPECT_EQ(sent.first, c.first) << (c.value ? c.value : "(null)");
    EXPECT_EQ(sent.second, c.count) << (c.value ? c.value : "(null)");
}

const RangeCase RangeCases[] = {
    // The examples of the protocol, on a file of 1000 bytes.
    {"FromTo", "bytes=100-199", 1000, 100, 100},
    {"FromOn", "bytes=100-", 1000, 100, 900},
    {"Suffix", "bytes=-100", 1000, 900, 100},
    {"SuffixNotShorter", "bytes=-100", 100, 0, 100},
    {"SuffixLonger", "bytes=-5000", 1000, 0, 1000},
    {"SuffixZero", "bytes=-0", 1000, 0, 1000},
    {"FirstByte", "bytes=0-0", 1000, 0, 1},
    {"LastBeforeFirst", "bytes=200-100", 1000, 0, 1000},
    {"NoDash", "bytes=500", 1000, 0, 501},
    {"OtherUnit", "items=0-10", 1000, 0, 1000},
    // No header, or one too short to name the unit.
    {"Null", nullptr, 1000, 0, 1000},
    {"Empty", "", 1000, 0, 1000},
    {"Short", "byte", 1000, 0, 1000},
    {"UnitOnly", "bytes", 1000, 0, 1000},
    {"UnitAndEquals", "bytes=", 1000, 0, 1000},
    {"UnitAnyCase", "ByTeS=1-2", 1000, 1, 2},
    {"SixthNotLookedAt", "bytes:1-2", 1000, 1, 2},
    {"SpacesSkipped", "bytes= 1 - 2 ", 1000, 1, 2},
    {"LeadingTab", "bytes=\t7-", 1000, 7, 993},
    {"Plus", "bytes=+5-", 1000, 5, 995},
    // A start at or past the end sends nothing, at once.
    {"StartPastEnd", "bytes=5000-", 100, 5000, 0},
    {"StartAtEnd", "bytes=100-", 100, 100, 0},
    {"StartPastEndWithLast", "bytes=5000-6000", 100, 5000, 0},
    {"EmptyFile", "bytes=0-", 0, 0, 0},
    {"LastPastEnd", "bytes=90-200", 100, 90, 10},
    // L = 0 after a start above 0: one past zero bytes, or to the end.
    {"LastZeroAfterOne", "bytes=1-0", 1000, 1, 0},
    {"LastZeroAfterTwo", "bytes=2-0", 1000, 2, 998},
    // Huge numbers are held to 32 bits.
    {"HugeFirst", "bytes=99999999999999999999-", 1000, 2147483647, 0},
    {"HugeLast", "bytes=0-99999999999999999999", 1000, 0, 1000},
    {"HugeSuffix", "bytes=-99999999999999999999", 1000, 0, 1000},
    {"IntMaxLast", "bytes=10-2147483647", 1000, 10, 990},
    // Several ranges and repeated dashes: every dash ends the start, the rest is the last.
    {"SeveralRanges", "bytes=0-99,200-299", 1000, 99, 201},
    {"TwoDashes", "bytes=1-2-3", 1000, 2, 2},
    {"DoubleDashSuffix", "bytes=--5", 1000, 995, 5},
    {"DashAfterSuffix", "bytes=-5-", 1000, 5, 995},
    // Garbage reads as atoi reads it.
    {"Letters", "bytes=abc-def", 1000, 0, 1},
    {"LettersOnly", "bytes=xyz", 1000, 0, 1},
    {"DigitsThenLetters", "bytes=12ab-20x", 1000, 12, 9},
    {"Negative", "bytes=-100-", 1000, 100, 900},
};

INSTANTIATE_TEST_SUITE_P(Forms, FxRangeTest, ::testing::ValuesIn(RangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(FxRangeTest, RangesOfEveryFormStayWithinTheFile) {
    // Every value made of these pieces gives a range inside any file, or an empty one.
    const char* pieces[] = {"bytes=", "-", "0", "1", "99999999999", " ", ",", "x", "+", "\t"};
    const long long lengths[] = {0, 1, 100, 2147483647LL + 10};
    std::string value;
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b)
            for (int c = 0; c < 10; ++c)
                for (int d = 0; d < 10; ++d) {
                    value = std::string(pieces[0]) + pieces[a] + pieces[b] + pieces[c] + pieces[d];
                    for (long long length : lengths) {
                        const FxByteRange r = ReadRange(value.c_str(), length);
                        ASSERT_GE(r.skip, 0) << value;
                        ASSERT_LE(r.skip, std::max(length, 2147483647LL)) << value;
                        ASSERT_GE(r.count, -1) << value;
                        if (r.skip > 0 && r.skip >= length) {
                            ASSERT_EQ(r.count, 0) << value << " on " << length;
                        }
                    }
                }
}

std::string Base64(const std::string& bytes) {
    return KaNuvHttp::Encode::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size()))
        .ToStdString();
}

std::string Repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// A name of `bytes` bytes with a '/' after every 199 others.
std::string Segmented(size_t bytes) {
    std::string name(bytes, 'n');
    for (size_t at = 199; at < bytes; at += 200) name[at] = '/';
    return name;
}

struct NameCase {
    const char* name;
    std::string value;
    bool safe;
};

class FxNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FxNameTest, TheCheckAndTheHeaderAgree) {
    const NameCase& c = GetParam();
    EXPECT_EQ(IsSafeFileName(c.value), c.safe);
    std::string decoded;
    EXPECT_EQ(DecodeFileName(Base64(c.value).c_str(), decoded), c.safe);
    if (c.safe) {
        EXPECT_EQ(decoded, c.value);
    }
}

const NameCase NameCases[] = {
    {"Plain", "a.txt", true},
    {"DotsInside", "a..b", true},
    {"DotsAtEnd", "a/b..", true},
    {"DotsAtStart", "..a", true},
    {"ThreeDots", "...", true},
    {"LeadingSlash", "/a/b", true},
    {"DotSegment", "a/./b", true},
    {"Empty", "", true},
    {"Utf8", "\xc3\xbc\xe6\x97\xa5\xf0\x9f\x98\x80", true},
    {"PercentDots", "%2e%2e/x", true},
    {"DotDot", "..", false},
    {"Parent", "../../etc/passwd", false},
    {"ParentInside", "a/../../x", false},
    {"ParentLast", "a/..", false},
    {"RootParent", "/..", false},
    {"Backslash", "a\\..\\b", false},
    {"BackslashLast", "a\\..", false},
    {"MixedSeparators", "a/..\\b", false},
    {"Nul", std::string("a\0b", 3), false},
    {"NulAlone", std::string(1, '\0'), false},
    {"NotUtf8", "\xff", false},
    {"Latin1", "caf\xe9", false},
    {"OverlongSlash", "\xc0\xaf", false},
    {"OverlongThree", "\xe0\x80\xae", false},
    {"Surrogate", "\xed\xa0\x80", false},
    {"AboveUnicode", "\xf4\x90\x80\x80", false},
    {"Truncated", "\xe6\x97", false},
    {"StrayContinuation", "a\x80", false},
    {"LongestName", Segmented(KaNuvFx::FxMaxNameBytes), true},
    {"NameTooLong", Segmented(KaNuvFx::FxMaxNameBytes + 1), false},
    {"LongestSegment", "a/" + std::string(KaNuvFx::FxMaxNameSegmentBytes, 's') + "/b", true},
    {"SegmentTooLong", "a/" + std::string(KaNuvFx::FxMaxNameSegmentBytes + 1, 's') + "/b", false},
    {"DeepestName", Repeat("d/", KaNuvFx::FxMaxNameSegments - 1) + "x", true},
    {"DeepestNameWithEmptyAndDotSegments", "/./" + Repeat("d//", KaNuvFx::FxMaxNameSegments - 1) + "x/.", true},
    {"NameTooDeep", Repeat("d/", KaNuvFx::FxMaxNameSegments) + "x", false},
    {"ThousandsOfDirectories", Repeat("d/", 2000) + "x", false},
};

INSTANTIATE_TEST_SUITE_P(Names, FxNameTest, ::testing::ValuesIn(NameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(FxNameTest, ValuesThatAreNotBase64AreRefused) {
    std::string decoded = "kept?";
    for (const char* value : {"!!!!", "YQ", "Y", "YWJj\x01", "\xc3\xbc\xc3\xbc"}) {
        EXPECT_FALSE(DecodeFileName(value, decoded)) << value;
    }
    EXPECT_FALSE(DecodeFileName(nullptr, decoded));
    EXPECT_TRUE(DecodeFileName(" YW Jj ", decoded));
    EXPECT_EQ(decoded, "abc");
}

TEST(FxUploadModeTest, TheWholeQueryIsComparedExactly) {
    const std::pair<const char*, FxUploadMode> cases[] = {
        {"/f?Append", FxUploadMode::Append},       {"/f?Resume", FxUploadMode::Resume},
        {"/f?Create", FxUploadMode::Create},       {"/f?Overwrite", FxUploadMode::Overwrite},
        {"/f", FxUploadMode::Overwrite},           {"/f?", FxUploadMode::Overwrite},
        {"/f?append", FxUploadMode::Overwrite},    {"/f?Append&x=1", FxUploadMode::Overwrite},
        {"/f?Resume%20", FxUploadMode::Overwrite}, {"/f?xCreate", FxUploadMode::Overwrite},
    };
    for (const auto& [text, mode] : cases) {
        KaPaxNet::URI_t uri(text);
        EXPECT_EQ(ReadUploadMode(uri), mode) << text;
    }
}

}  // namespace
}  // namespace KaNuvFx

namespace {

// The record an append leaves beside its target's aside.
KaNuvFx::FxAsideRecord SomeRecord(const std::string& name) {
    KaNuvFx::FxAsideRecord r;
    r.device = 0x803, r.inode = 0x1a2b3c4d5e6f7081ULL, r.length = 2300, r.uploadDevice = 0xfd00, r.uploadInode = 42;
    r.name = name;
    return r;
}

}  // namespace

// A record is read back as written, for names of every depth, and its numbers whole.
TEST(FxAsideRecordTest, ARecordIsReadAsItWasWritten) {
    for (const std::string& name :
         std::vector<std::string>{"f.log", "sub/deep/f.log", std::string(200, 'n') + "/" + std::string(200, 'm')}) {
        const KaNuvFx::FxAsideRecord written = SomeRecord(name);
        const std::string text = KaNuvFx::FormatAsideRecord(written);
        KaNuvFx::FxAsideRecord read;
        ASSERT_TRUE(KaNuvFx::ParseAsideRecord(text, read)) << name;
        EXPECT_EQ(read.device, written.device);
        EXPECT_EQ(read.inode, written.inode);
        EXPECT_EQ(read.length, written.length);
        EXPECT_EQ(read.uploadDevice, written.uploadDevice);
        EXPECT_EQ(read.uploadInode, written.uploadInode);
        EXPECT_EQ(read.name, name);
    }
}

// A record cut at any byte (a server killed while it wrote it) is no record, and what it would
// have said is not taken from the part that is there.
TEST(FxAsideRecordTest, ARecordCutAtAnyOffsetIsNoRecord) {
    for (const std::string name : {"f.log", "sub/deep/f.log"}) {
        const std::string text = KaNuvFx::FormatAsideRecord(SomeRecord(name));
        for (size_t cut = 0; cut < text.size(); ++cut) {
            KaNuvFx::FxAsideRecord read;
            read.name = "untouched";
            EXPECT_FALSE(KaNuvFx::ParseAsideRecord(text.substr(0, cut), read)) << name << " cut at " << cut;
            EXPECT_EQ(read.name, "untouched") << name << " cut at " << cut;
            // Cut and followed by the rest of another record: still none, or exactly what it says.
            const std::string spliced = text.substr(0, cut) + text.substr(cut + 1);
            if (KaNuvFx::ParseAsideRecord(spliced, read)) {
                EXPECT_EQ(KaNuvFx::FormatAsideRecord(read), spliced) << name << " without byte " << cut;
            }
        }
    }
}

// A record damaged at any byte, by each of several bytes, is either no record or a record that
// says exactly what its bytes say (written back the same), never a name that leads up or out.
TEST(FxAsideRecordTest, ADamagedRecordIsNoneOrExactlyWhatItSays) {
    const std::string text = KaNuvFx::FormatAsideRecord(SomeRecord("sub/f.log"));
    int read = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        for (const char damage : {'\0', '\n', ' ', '/', '.', 'g', 'F', '0', '9', '\xff'}) {
            if (text[at] == damage) continue;
            std::string damaged = text;
            damaged[at] = damage;
            KaNuvFx::FxAsideRecord r;
            if (!KaNuvFx::ParseAsideRecord(damaged, r)) continue;
            ++read;
            EXPECT_EQ(KaNuvFx::FormatAsideRecord(r), damaged) << "byte " << at << " set to " << int(damage);
            EXPECT_TRUE(KaNuvFx::IsSafeFileName(r.name)) << r.name;
            EXPECT_NE(r.name.front(), '/') << r.name;
            EXPECT_EQ(("/" + r.name + "/").find("/../"), std::string::npos) << r.name;
        }
    }
    // Digits changed into other digits, and a name's letters, are still records.
    EXPECT_GT(read, 0);
    // Names that lead up or out, or are the directory itself, are refused even when well framed.
    for (const std::string name : {"../up.log", "/abs.log", "a/../b", ".", "a//b", "./a"}) {
        KaNuvFx::FxAsideRecord r;
        EXPECT_FALSE(KaNuvFx::ParseAsideRecord(KaNuvFx::FormatAsideRecord(SomeRecord(name)), r)) << name;
    }
}
