/*
 * Tests the console formatting of I18NTools and the shared message catalog. FormatStdOutput puts a
 * nine-column type label before the text; FormatOutput pads a prefix out to an indent and wraps
 * the text at a width with a hanging indent; FormatUsage repeats the command before each usage
 * line. Table tests stream each case's name or input into the failure message.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/Catalog.h"
#include "KaNuvCore/I18NTools.h"

using KaNuvCore::I18NTools;

namespace {
// The width is fixed at 79, the column the console output wraps at.
std::string Out(const char* prefix, const std::string& text, int indent) {
    return I18NTools::FormatOutput(prefix, text, indent, 79).Std();
}
std::string Blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }
}  // namespace

// The address comparison shows GetCatalog hands out one object, not a new catalog per call.
TEST(Catalog, IsTheSameNuvCatalogOnEveryCall) {
    const KaPaxMsg::MessageCatalog_t& a = KaNuvCore::Catalog::GetCatalog();
    EXPECT_EQ(&a, &KaNuvCore::Catalog::GetCatalog());
    EXPECT_EQ(a.GetName(), "nuv");
}

// Each label is padded to nine columns, as "INFO:" plus four blanks; a type outside the four named
// ones, here 4 and -1, gets seven blanks and an asterisk, still nine columns.
TEST(I18NTools, StdOutputPrefixesByType) {
    struct Case {
        int type;
        const char* expected;
    } cases[] = {
        {I18NTools::Info, "INFO:    Hello"},
        {I18NTools::Note, "NOTE:    Hello"},
        {I18NTools::Warning, "WARNING: Hello"},
        {I18NTools::Error, "ERROR:   Hello"},
        {4, "       * Hello"},
        {-1, "       * Hello"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(I18NTools::FormatStdOutput("Hello", static_cast<I18NTools::MsgType>(c.type)).Std(), c.expected)
            << c.type;
    }
}

TEST(I18NTools, FormatOutputTable) {
    // With indent 9 and width 79 the room is 70 columns, so this 100-character word is cut into 70
    // and 30.
    const std::string w100(100, 'w');
    // Fills the 70 columns exactly, leaving no room for the blank that follows it.
    const std::string a70(70, 'a');
    struct Case {
        const char* name;
        const char* prefix;
        std::string text;
        int indent;
        std::string expected;
    } cases[] = {
        {"empty text keeps the prefix", "PRE:", "", 9, "PRE:"},
        {"prefix padded to the indent", "AB", "x", 5, "AB   x"},
        {"prefix as long as the indent", "ABCDE", "x", 5, "ABCDE\n     x"},
        {"empty prefix, indent 0", "", "abc", 0, "\nabc"},
        {"line feeds start indented lines", "P:", "one\ntwo\nthree", 4, "P:  one\n    two\n    three"},
        {"long word cut at column 79", "", w100, 9,
         Blanks(9) + std::string(70, 'w') + "\n" + Blanks(9) + std::string(30, 'w')},
        // The second word ends at column 79 without its blank, at 80 with it: it moves.
        {"word fits only without its blank", "", std::string(60, 'x') + " " + std::string(9, 'y') + " z", 9,
         Blanks(9) + std::string(60, 'x') + " \n" + Blanks(9) + std::string(9, 'y') + " z"},
        // Longer than the room after the indent together with its blank: cut, the blank goes on.
        {"overlong word with its blank is cut", "", a70 + " b", 9, Blanks(9) + a70 + "\n" + Blanks(9) + " b"},
        {"word with its blank fits exactly", "", std::string(69, 'a') + " b", 9,
         Blanks(9) + std::string(69, 'a') + " \n" + Blanks(9) + "b"},
        {"break characters stay with their word", "", "a/b|c>d]e}f\\g", 2, "  a/b|c>d]e}f\\g"},
        {"indent of the whole width ends", "", "abc", 79, Blanks(79) + "\n"},
        {"indent beyond the width ends", "", "abc", 200, Blanks(200) + "\n"},
    };
    // A prefix as long as the indent or longer pushes the text to a new indented line; an empty
    // prefix with indent 0 still gives a leading line feed; an indent of the whole width or more
    // prints only the blanks and a line feed and drops the text.
    for (const Case& c : cases) EXPECT_EQ(Out(c.prefix, c.text, c.indent), c.expected) << c.name;
}

// Forty words of five or six characters run well past 79 columns, so the error text has to wrap
// more than three times.
TEST(I18NTools, LongTextWrapsAt79Columns) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
    std::string out = I18NTools::FormatStdOutput(text, I18NTools::Error).Std();
    size_t start = 0;
    int lines = 0;
    // Splits on line feeds; the piece after the last line feed is checked as it stands.
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(line.size(), 79u) << line;
        if (lines > 0) {
            // Continuation lines begin with nine blanks, the width of "ERROR:   ".
            EXPECT_EQ(line.rfind(Blanks(9), 0), 0u) << line;
        }
        ++lines;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    EXPECT_GT(lines, 3);
    EXPECT_EQ(out.rfind("ERROR:   word0 word1 ", 0), 0u);
}

// Later lines repeat the command under seven blanks, the width of "Usage: "; a trailing line feed
// is kept without adding an empty usage line, and empty text gives "Usage: p" alone.
TEST(I18NTools, FormatUsageTable) {
    struct Case {
        const char* command;
        const char* text;
        std::string expected;
    } cases[] = {
        {"prog", "-a\n-b\n", "Usage: prog -a\n       prog -b\n"},
        {"prog", "-a", "Usage: prog -a"},
        {"prog", "-a\n", "Usage: prog -a\n"},
        {"prog", "-a\n-b\n-c", "Usage: prog -a\n       prog -b\n       prog -c"},
        {"p", "", "Usage: p"},
    };
    for (const Case& c : cases) EXPECT_EQ(I18NTools::FormatUsage(c.command, c.text, 79).Std(), c.expected) << c.text;
}
