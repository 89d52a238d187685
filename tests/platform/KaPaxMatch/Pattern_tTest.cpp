/*
 * Tests Pattern_t glob matching. A table of pattern, text, options and expected result is run
 * through both the C string and String_t overloads of Matches. Further tests cover the default
 * options, null text, the run time with many stars on a long text, and refusal of an overlong
 * pattern.
 */
#include <gtest/gtest.h>

#include <string>

#include "KaPaxMatch/Pattern_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/CpuTime.h"

using KaPaxMatch::Pattern_t;

namespace {

// When questionMark is false, ? is a plain character; both flags are passed to Options_t.
struct Case {
    const char* pattern;
    const char* text;
    bool caseSensitive;
    bool questionMark;
    bool expected;
};

const Case kCases[] = {
    // plain text, including URI characters, matches itself and only itself
    {"http://host:8080/a/b/K17", "http://host:8080/a/b/K17", true, true, true},
    {"http://host/p?x=1&y=[2]", "http://host/p?x=1&y=[2]", true, true, true},
    {"http://[::1]:80/a\\b", "http://[::1]:80/a\\b", true, true, true},
    {"http://host/a", "http://host/ab", true, true, false},
    {"http://host/ab", "http://host/a", true, true, false},
    {"", "", true, true, true},
    {"", "x", true, true, false},
    // `*`
    {"*", "", true, true, true},
    {"*", "anything at all", true, true, true},
    {"http://*/K17", "http://host:1/a/b/K17", true, true, true},
    {"http://*/K17", "http://host:1/a/b/K18", true, true, false},
    {"*host*", "http://myhost:80/", true, true, true},
    {"a*b*c", "aXbYbZc", true, true, true},
    {"a*b*c", "aXbYbZ", true, true, false},
    {"a**c", "abc", true, true, true},
    {"*a", "baaa", true, true, true},
    {"*ab", "aab", true, true, true},
    // `?`
    {"K1?", "K17", true, true, true},
    {"K1?", "K1", true, true, false},
    {"K1?", "K177", true, true, false},
    {"?", "\xC3\xA9", true, true, true},  // one two-byte character
    {"a?c",
     "a\xE2\x82\xAC"
     "c",
     true, true, true},  // one three-byte character
    // `?` as a plain character
    {"p?x", "p?x", true, false, true},
    {"p?x", "pax", true, false, false},
    {"p?x*", "p?x=1", true, false, true},
    // case
    {"HTTP://Host/*", "http://host/x", true, true, false},
    {"HTTP://Host/*", "http://host/x", false, true, true},
    {"abc", "ABC", false, true, true},
    {"\xC3\xA9", "\xC3\x89", false, true, false},  // only ASCII letters fold
};

}  // namespace

TEST(PatternTest, Table) {
    for (const Case& c : kCases) {
        Pattern_t p(c.pattern,
                    Pattern_t::Options_t().CaseSensitive(c.caseSensitive).QuestionMarkWildcard(c.questionMark));
        EXPECT_EQ(p.Matches(c.text), c.expected) << "pattern '" << c.pattern << "' text '" << c.text << "'";
        EXPECT_EQ(p.Matches(KaPaxStr::String_t(c.text)), c.expected) << c.pattern;
    }
}

TEST(PatternTest, DefaultIsCaseSensitiveWithBothWildcards) {
    Pattern_t p("a?*");
    EXPECT_TRUE(p.GetOptions().IsCaseSensitive());
    EXPECT_TRUE(p.Matches("abc"));
    EXPECT_FALSE(p.Matches("Abc"));
    // ? needs one character, so "a" fails even though * may match nothing.
    EXPECT_FALSE(p.Matches("a"));
}

TEST(PatternTest, NullTextMatchesNothing) {
    Pattern_t p("*");
    EXPECT_FALSE(p.Matches(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(p.Matches(KaPaxStr::String_t::Null));
}

TEST(PatternTest, ManyStarsOnALongTextStayFast) {
    std::string text(20000, 'a');
    // With no b in the text the match fails; the two-second CPU bound catches a matcher that tries
    // every split of the 20000 characters among the stars.
    Pattern_t p("*a*a*a*a*a*a*a*a*b");
    const auto start = KaNuvTest::ThreadCpuTime();
    EXPECT_FALSE(p.Matches(text.c_str()));
    EXPECT_LT(KaNuvTest::ThreadCpuTime() - start, std::chrono::seconds(2));
}

TEST(PatternTest, OverlongPatternIsRefused) {
    // One byte past 64 KiB, so the constructor throws instead of building the pattern.
    std::string big(64 * 1024 + 1, 'x');
    EXPECT_THROW(Pattern_t p(big.c_str()), KaPaxMsg::IllegalArgumentError_t);
}
