/*
 * Checks how HeaderParser splits an authentication header value into named parts and sets its
 * Basic and Digest flags. The parameterized test Parts parses each table input into a new parser.
 * It then compares every expected part, checks that every listed absent key reads empty, and
 * compares both scheme flags. Two more tests check two things: text escaped with
 * HeaderFieldRules::QuotedText parses back unchanged, and repeated Parse calls on one parser add
 * to or overwrite what earlier calls stored instead of starting afresh.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "KaNuvHttp/HeaderParser.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "support/CaseName.h"

using KaNuvHttp::HeaderParser;

namespace {

// A missing part comes back as an empty string, so an expected empty value and an absent key are
// tested the same way.
std::string Part(const HeaderParser& p, const char* key) {
    return p.GetHeaderPart(KaPaxArray::CharArray_t(key)).ToStdString();
}

struct Case {
    const char* input;
    std::map<std::string, std::string> present;  // key -> value
    // Keys are matched exactly as written, so in the case "basic realm" the key "basic" is absent
    // although IsBasic is true.
    std::vector<std::string> absent;
    bool basic;
    bool digest;
};

class HeaderParserCase : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderParserCase, Parts) {
    const Case& c = GetParam();
    // Each case gets its own parser, because Parse keeps what earlier calls stored (see
    // CallsAccumulate).
    HeaderParser p;
    p.Parse(KaPaxArray::CharArray_t(c.input));
    for (const auto& [k, v] : c.present) EXPECT_EQ(Part(p, k.c_str()), v) << c.input << " key " << k;
    for (const auto& k : c.absent) EXPECT_EQ(Part(p, k.c_str()), "") << c.input << " key " << k;
    EXPECT_EQ(p.IsBasic(), c.basic) << c.input;
    EXPECT_EQ(p.IsDigest(), c.digest) << c.input;
}

// Some cases show rules worth keeping. A lone "Digest" stores nothing and sets neither flag. An
// unquoted value loses its spaces, so "my realm" becomes "myrealm". In "a=b=c" only b=c is kept. A
// repeated key keeps its last value, so nonce is "2". Scheme words in other case still set the
// flags but are not stored as parts.
INSTANTIATE_TEST_SUITE_P(
    Values, HeaderParserCase,
    ::testing::Values(
        Case{"Digest realm=\"nodes\", nonce=\"abc\", qop=\"auth\"",
             {{"Digest", ""}, {"realm", "nodes"}, {"nonce", "abc"}, {"qop", "auth"}},
             {},
             false,
             true},
        Case{"Basic realm=\"nodes\"", {{"Basic", ""}, {"realm", "nodes"}}, {}, true, false},
        Case{"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", {{"Basic", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}, {}, true, false},
        Case{"Basic YWI=", {{"Basic", "YWI="}}, {}, true, false},
        Case{"Basic YWJj", {{"Basic", "YWJj"}}, {}, true, false},
        Case{"basic realm=\"x\"", {{"realm", "x"}}, {"basic"}, true, false},
        Case{"DIGEST nonce=\"y\"", {{"nonce", "y"}}, {"DIGEST"}, false, true},
        Case{"realm=\"a, b=c\"", {{"realm", "a, b=c"}}, {}, false, false},
        Case{"realm=my realm", {{"realm", "myrealm"}}, {}, false, false},
        Case{"Realm=\"x\"", {{"Realm", "x"}}, {"realm"}, false, false},
        Case{"a=b=c", {{"b", "c"}}, {"a"}, false, false}, Case{"x, y=1", {{"x", ""}, {"y", "1"}}, {}, false, false},
        Case{"Digest", {}, {"Digest"}, false, false},
        Case{"nonce=\"1\", nonce=\"2\"", {{"nonce", "2"}}, {}, false, false},
        Case{"Digest realm=\"r\"   ", {{"realm", "r"}}, {}, false, true},
        Case{"", {}, {"Basic", "Digest"}, false, false}, Case{"     ", {}, {}, false, false},
        // RFC 2617, section 3.5.
        Case{"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
             {{"realm", "testrealm@host.com"},
              {"qop", "auth,auth-int"},
              {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
              {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}},
             {},
             false,
             true},
        Case{"Digest username=\"Mufasa\",\r\n realm=\"testrealm@host.com\",\r\n "
             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",\r\n uri=\"/dir/index.html\",\r\n qop=auth,\r\n "
             "nc=00000001,\r\n cnonce=\"0a4f113b\",\r\n response=\"6629fae49393a05397450978507c4ef1\",\r\n "
             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
             {{"username", "Mufasa"},
              {"realm", "testrealm@host.com"},
              {"uri", "/dir/index.html"},
              {"qop", "auth"},
              {"nc", "00000001"},
              {"cnonce", "0a4f113b"},
              {"response", "6629fae49393a05397450978507c4ef1"},
              {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}},
             {},
             false,
             true},
        // Quoted-pairs stand for the byte they escape, inside quotes only.
        Case{"Digest realm=\"a\\\"b, c\", nonce=\"n\"", {{"realm", "a\"b, c"}, {"nonce", "n"}}, {}, false, true},
        Case{"realm=\"back\\\\slash\", x=\"\\q\"", {{"realm", "back\\slash"}, {"x", "q"}}, {}, false, false},
        Case{"realm=a\\b", {{"realm", "a\\b"}}, {}, false, false}),
    [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.input); });

// What a writer quotes with QuotedText, the parser reads back as it was.
TEST(HeaderParser, QuotedTextReadsBackAsWritten) {
    // The texts cover a quote, a comma and equals sign inside the value, a trailing backslash,
    // only quotes, and empty text. The nonce after the realm shows that the quoted value ended in
    // the right place.
    for (const std::string text : {"plain", "a\"b, c=d", "back\\slash\\", "\"\"", ""}) {
        HeaderParser p;
        p.Parse(KaPaxArray::CharArray_t("Digest realm=\"" + KaNuvHttp::HeaderFieldRules::QuotedText(text) +
                                        "\", nonce=\"n\""));
        EXPECT_EQ(Part(p, "realm"), text);
        EXPECT_EQ(Part(p, "nonce"), "n") << text;
    }
}

// One parser is fed four values in turn to show which parts survive later calls.
TEST(HeaderParser, CallsAccumulate) {
    HeaderParser p;
    p.Parse(KaPaxArray::CharArray_t("Basic dXNlcjpwdw=="));
    EXPECT_EQ(Part(p, "Basic"), "dXNlcjpwdw==");
    p.Parse(KaPaxArray::CharArray_t("realm=\"r\""));
    EXPECT_EQ(Part(p, "realm"), "r");
    EXPECT_EQ(Part(p, "Basic"), "dXNlcjpwdw==");
    // "Basic" with nothing after it leaves the earlier token in place.
    p.Parse(KaPaxArray::CharArray_t("Basic "));
    EXPECT_EQ(Part(p, "Basic"), "dXNlcjpwdw==");
    // "Basic" followed by a parameter replaces the token with an empty value and overwrites realm.
    p.Parse(KaPaxArray::CharArray_t("Basic realm=\"s\""));
    EXPECT_EQ(Part(p, "Basic"), "");
    EXPECT_EQ(Part(p, "realm"), "s");
    EXPECT_TRUE(p.IsBasic());
}

}  // namespace
