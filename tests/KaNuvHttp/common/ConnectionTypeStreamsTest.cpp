/*
 * Checks how ConnectionTypeStreams lays out its plain-text tables and routes lines by connection
 * type. WriteTableHeader and Padded do the centring arithmetic. A new object holds headers in
 * sections 4 and 5 only, and WriteLine appends to the one section that SectionOf picks for the
 * type, leaving every other section untouched.
 */
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include <gtest/gtest.h>
#include <string>
#include "KaPaxIo/CharArrayOutputStream_t.h"

namespace {

using KaNuvHttp::ConnectionTypeStreams;

// Copies exactly GetLength bytes from the buffer, so the text does not need a terminator.
std::string Text(const KaPaxIo::CharArrayOutputStream_t& out) {
    return std::string(out.GetData(), static_cast<size_t>(out.GetLength()));
}

// Builds a border such as Rule(2, 4) = "+----+----+\n": a plus sign, then each column's dashes
// closed by a plus.
std::string Rule(int columns, int width) {
    std::string rule = "+";
    for (int i = 0; i < columns; ++i) rule += std::string(width, '-') + "+";
    return rule + "\n";
}

TEST(ConnectionTypeStreamsTest, TableHeaderCentresTheNames) {
    KaPaxIo::CharArrayOutputStream_t out;
    // Width 35 less the 14 letters leaves 21 blanks, so centring puts 10 before the name and the
    // odd eleventh after it.
    ConnectionTypeStreams::WriteTableHeader(out, {"Source Address", "Target Address"}, 35);
    const std::string cell = std::string(10, ' ') + "Source Address" + std::string(11, ' ');
    const std::string cell2 = std::string(10, ' ') + "Target Address" + std::string(11, ' ');
    EXPECT_EQ(Text(out), Rule(2, 35) + "|" + cell + "|" + cell2 + "|\n" + Rule(2, 35));
}

TEST(ConnectionTypeStreamsTest, TableHeaderNameLongerThanTheWidthTakesNoBlanks) {
    KaPaxIo::CharArrayOutputStream_t out;
    // A name wider than its column is written whole with no blanks, so that row outgrows its
    // rules; "ab" in width 4 still gets one blank on each side.
    ConnectionTypeStreams::WriteTableHeader(out, {"abcdef", "ab"}, 4);
    EXPECT_EQ(Text(out), "+----+----+\n|abcdef| ab |\n+----+----+\n");
}

TEST(ConnectionTypeStreamsTest, PaddedFillsTheWidthByAlignment) {
    // Alignment 0 pads on the right and 2 on the left; 1 splits the blanks with the odd one after
    // (5 blanks become 2 and 3). Text at or over the width comes back unchanged.
    EXPECT_EQ(ConnectionTypeStreams::Padded("ab", 7, 0), "ab     ");
    EXPECT_EQ(ConnectionTypeStreams::Padded("ab", 7, 1), "  ab   ");
    EXPECT_EQ(ConnectionTypeStreams::Padded("ab", 7, 2), "     ab");
    EXPECT_EQ(ConnectionTypeStreams::Padded("abcdefgh", 7, 0), "abcdefgh");
    EXPECT_EQ(ConnectionTypeStreams::Padded("abcdefgh", 7, 2), "abcdefgh");
    EXPECT_EQ(ConnectionTypeStreams::Padded("abcdefg", 7, 1), "abcdefg");
    // Any alignment other than 0, 1 or 2 gives an empty string, so the second WritePadded below
    // adds no bytes.
    EXPECT_EQ(ConnectionTypeStreams::Padded("ab", 7, 3), "");
    EXPECT_EQ(ConnectionTypeStreams::Padded("ab", 7, -1), "");
    KaPaxIo::CharArrayOutputStream_t out;
    ConnectionTypeStreams::WritePadded(out, "x", 3, 1);
    ConnectionTypeStreams::WritePadded(out, "y", 3, 9);
    EXPECT_EQ(Text(out), " x ");
}

TEST(ConnectionTypeStreamsTest, NewSectionsHoldOnlyTheTwoHeaders) {
    ConnectionTypeStreams streams;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(streams.SectionText(i), "") << i;
    const std::string connect = Rule(2, 35) + "|" + std::string(10, ' ') + "Source Address" + std::string(11, ' ') +
                                "|" + std::string(10, ' ') + "Target Address" + std::string(11, ' ') + "|\n" +
                                Rule(2, 35);
    EXPECT_EQ(streams.SectionText(4), connect);
    // Width 26: "Destination Address" (19) gets 3 blanks before, 4 after.
    const std::string relay = Rule(3, 26) + "|      Source Address      |   Destination Address    |" +
                              "      Target Address      |\n" + Rule(3, 26);
    EXPECT_EQ(streams.SectionText(5), relay);
}

struct SectionCase {
    int type;
    int section;
};

class ConnectionTypeStreamsSectionTest : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ConnectionTypeStreamsSectionTest, TypeWritesIntoItsSection) {
    ConnectionTypeStreams streams;
    // Read first, so the check below can see the header kept and the line appended after it.
    const std::string before = streams.SectionText(GetParam().section);
    streams.WriteLine(GetParam().type, "  line\n");
    EXPECT_EQ(ConnectionTypeStreams::SectionOf(GetParam().type), GetParam().section);
    for (int i = 0; i < ConnectionTypeStreams::SectionCount; ++i) {
        if (i == GetParam().section)
            EXPECT_EQ(streams.SectionText(i), before + "  line\n");
        else
            EXPECT_EQ(streams.SectionText(i).find("  line\n"), std::string::npos) << i;
    }
}

// Types 0 to 3 map to sections in swapped pairs, type 4 maps to section 4, and 5, 9 and -1 all
// fall in section 5.
INSTANTIATE_TEST_SUITE_P(Types, ConnectionTypeStreamsSectionTest,
                         ::testing::Values(SectionCase{0, 1}, SectionCase{1, 0}, SectionCase{2, 3}, SectionCase{3, 2},
                                           SectionCase{4, 4}, SectionCase{5, 5}, SectionCase{9, 5}, SectionCase{-1, 5}),
                         [](const ::testing::TestParamInfo<SectionCase>& info) {
                             // Test names may hold only letters, digits and underscores, so a
                             // minus sign is spelled out, giving TypeMinus1.
                             return "Type" + std::string(info.param.type < 0 ? "Minus" : "") +
                                    std::to_string(info.param.type < 0 ? -info.param.type : info.param.type);
                         });

}  // namespace
