/*
 * Tests HostAddress, which keeps a lowercased host name, an optional port, and whether the name is
 * a wildcard. Parse cases fix the name and port read from a text. Error tests fix that a star
 * anywhere but the first character throws message 105, and that a failed assignment leaves the
 * value as it was. Match cases fix how a name is compared with a pattern. Further tests cover
 * byte-wise ordering and very long names.
 */
#include <gtest/gtest.h>
#include <ostream>
#include "KaNuvHttp/HostAddress.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/CaseName.h"

using KaNuvHttp::HostAddress;

namespace {

// The expected name, port (-1 for none) and wildcard flag for each input text.
struct ParseCase {
    const char* text;
    const char* name;
    int port;
    bool wildcard;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.text; }

class HostAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HostAddressParse, NamePortAndWildcard) {
    const ParseCase& c = GetParam();
    HostAddress h(c.text);
    EXPECT_STREQ(h.GetHostname(), c.name);
    EXPECT_EQ(h.GetPortNumber(), c.port);
    EXPECT_EQ(h.HasWildcard(), c.wildcard);
}

// An empty port text gives -1 and a non-numeric port gives 0. A port too large for an int is
// clamped to 2147483647. An empty text gives an empty name with no port.
INSTANTIATE_TEST_SUITE_P(Cases, HostAddressParse,
                         ::testing::Values(ParseCase{"HostName.Example:8080", "hostname.example", 8080, false},
                                           ParseCase{"host:", "host", -1, false},
                                           ParseCase{"*.corp.lan", "*.corp.lan", -1, true},
                                           ParseCase{"*", "*", -1, true}, ParseCase{"host:a*b", "host", 0, false},
                                           ParseCase{"node:99999999999999999999", "node", 2147483647, false},
                                           ParseCase{"", "", -1, false}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.text); });

// Each text with a star after the first character throws exactly one message: a warning numbered
// 105. Its text begins by quoting the whole input, such as "alpha.*.corp.lan", not just the bad
// label.
TEST(HostAddress, StarAfterFirstCharacterThrows105WithTheWholeText) {
    for (const char* bad : {"a*b", "alpha.*.corp.lan", "*.sales.corp.*", "*.*.corp.lan"}) {
        try {
            HostAddress h(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            ASSERT_EQ(e.GetMessageList().GetCount(), 1);
            const KaPaxMsg::Message_t& m = e.GetMessageList()[0];
            EXPECT_EQ(m.GetNumber(), 105);
            EXPECT_EQ(m.GetSeverity(), KaPaxMsg::Severity_t::Warning);
            EXPECT_EQ(m.GetText().Std().rfind(std::string("The specified value '") + bad + "' is not valid", 0), 0u);
        }
    }
}

// The throwing assignment leaves "keep.me" in place. Assigning a String_t lowercases the name and
// reads the port just as the char* constructor does.
TEST(HostAddress, FailedAssignmentLeavesTheValue) {
    HostAddress h("keep.me:1");
    EXPECT_THROW(h = "bad*name", KaPaxMsg::IllegalArgumentError_t);
    EXPECT_STREQ(h.GetHostname(), "keep.me");
    h = KaPaxStr::String_t("Other:2");
    EXPECT_STREQ(h.GetHostname(), "other");
    EXPECT_EQ(h.GetPortNumber(), 2);
}

struct MatchCase {
    const char* host;
    const char* pattern;
    bool matched;
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) { return os << c.host << " by " << c.pattern; }

class HostAddressMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HostAddressMatch, IsMatchedBy) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(HostAddress(c.host).IsMatchedBy(HostAddress(c.pattern)), c.matched) << c.host << " by " << c.pattern;
}

// Case is ignored, and "*" matches every name, even the empty one. A wildcard name is matched by a
// wider pattern ("*.a.corp" by "*.corp"). A pattern with more labels than the name ("*.a.b.c") or
// with a different last label ("*.b") does not match.
INSTANTIATE_TEST_SUITE_P(Cases, HostAddressMatch,
                         ::testing::Values(MatchCase{"a.b.c", "a.b.c", true}, MatchCase{"A.B.C", "a.b.c", true},
                                           MatchCase{"a.b.c", "*.b.c", true}, MatchCase{"a.b.c", "*.c", true},
                                           MatchCase{"a.b.c", "c", true}, MatchCase{"a.b.c", "*", true},
                                           MatchCase{"a.b.c", "b.c", false}, MatchCase{"a.b.c", "*.a.b.c", false},
                                           MatchCase{"a.b.c", "*.b", false}, MatchCase{"x.b.c", "*.a.c", false},
                                           MatchCase{"*.corp", "*.corp", true}, MatchCase{"*.a.corp", "*.corp", true},
                                           MatchCase{"node", "*", true}, MatchCase{"node", "other", false},
                                           MatchCase{"", "*", true}),
                         [](const auto& info) {
                             return KaNuvTest::CaseName(info.index, info.param.host, "by", info.param.pattern);
                         });

// Comparison uses the name alone, ignoring port and case, and a prefix sorts before the longer
// name. Bytes compare as unsigned, so "\xC3\xA9" sorts after "a" instead of before it.
TEST(HostAddress, ComparisonIsByName) {
    EXPECT_TRUE(HostAddress("a.x:1") == HostAddress("A.X:2"));
    EXPECT_TRUE(HostAddress("ab") < HostAddress("abc"));
    EXPECT_FALSE(HostAddress("abc") < HostAddress("ab"));
    EXPECT_TRUE(HostAddress("a") < HostAddress("\xC3\xA9"));  // unsigned bytes
}

// 200000 two-character labels ahead of "corp" make a name of 400004 characters. Both the match
// against "*.corp" and the miss against "*.other" must still return.
TEST(HostAddress, ManyLabelsMatchInBoundedTime) {
    std::string name;
    for (int i = 0; i < 200000; ++i) name += "a.";
    name += "corp";
    EXPECT_TRUE(HostAddress(name.c_str()).IsMatchedBy(HostAddress("*.corp")));
    EXPECT_FALSE(HostAddress(name.c_str()).IsMatchedBy(HostAddress("*.other")));
}

}  // namespace
