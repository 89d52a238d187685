/*
 * Tests IPAddress, which parses an IPv4 or IPv6 text with an optional port, wildcards, ranges and
 * a subnet prefix. The result is a normalized address text and a version: 4 or 6, 0 for a text
 * that is no address, and -1 for the default value. Parse cases fix these fields, and error cases
 * fix which message number each invalid wildcard or range layout throws. The remaining tests fix
 * the compressed, long and prefix forms, matching against patterns, equality, and how huge inputs
 * are handled.
 */
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include "KaNuvHttp/IPAddress.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/CaseName.h"

using KaNuvHttp::IPAddress;

namespace {

// One row per input: the version, normalized text, port (-1 for none), number of "*" segments and
// range flag the parser must report.
struct ParseCase {
    const char* text;
    int version;
    const char* address;
    int port;
    int wildcards;
    bool range;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.text; }

class IPAddressParse : public ::testing::TestWithParam<ParseCase> {};

// The static GetIPVersion on the raw text must agree with the version of the parsed object.
// HasWildcard must be true when there is either a star or a range.
TEST_P(IPAddressParse, Fields) {
    const ParseCase& c = GetParam();
    IPAddress ip(c.text);
    EXPECT_EQ(ip.GetIPVersion(), c.version);
    EXPECT_EQ(IPAddress::GetIPVersion(c.text), c.version);
    EXPECT_STREQ(ip.GetIPAddress(), c.address);
    EXPECT_EQ(ip.GetPortNumber(), c.port);
    EXPECT_EQ(ip.GetWildcardCount(), c.wildcards);
    EXPECT_EQ(ip.HasRange(), c.range);
    EXPECT_EQ(ip.HasWildcard(), c.wildcards > 0 || c.range);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPAddressParse,
    ::testing::Values(
        ParseCase{"10.1.2.3:383", 4, "10.1.2.3", 383, 0, false}, ParseCase{"::10.1.2.3", 4, "10.1.2.3", -1, 0, false},
        ParseCase{"::10.1.2.3:80", 4, "10.1.2.3", 80, 0, false}, ParseCase{"10.1.2", 0, "", -1, 0, false},
        ParseCase{"fe80::1", 6, "fe80:0:0:0:0:0:0:1", -1, 0, false},
        ParseCase{"[fe80::1]:8080", 6, "fe80:0:0:0:0:0:0:1", 8080, 0, false},
        ParseCase{"[fe80::1]", 6, "fe80:0:0:0:0:0:0:1", -1, 0, false},
        ParseCase{"1::", 6, "1:0:0:0:0:0:0:0", -1, 0, false}, ParseCase{"::1", 6, "0:0:0:0:0:0:0:1", -1, 0, false},
        ParseCase{"::", 6, "0:0:0:0:0:0:0:0", -1, 0, false}, ParseCase{"a::b::c", 0, "", -1, 0, false},
        ParseCase{"1:::2", 0, "", -1, 0, false},
        ParseCase{"1:0000:2:000:3:00:4:0000", 6, "1:0:2:0:3:0:4:0", -1, 0, false},
        ParseCase{"FE80::00A", 6, "FE80:0:0:0:0:0:0:00A", -1, 0, false},
        ParseCase{"15.10.*.*", 4, "15.10.*.*", -1, 2, false},
        ParseCase{"15.10.0-248.*", 4, "15.10.0-248.*", -1, 1, true},
        ParseCase{"0-10.1.2.3", 4, "0-10.1.2.3", -1, 0, false}, ParseCase{"*.*.*.*", 4, "*.*.*.*", -1, 4, false},
        ParseCase{"15:10:30:56:20:35:*:*", 6, "15:10:30:56:20:35:*:*", -1, 2, false},
        ParseCase{"fe80::0-ff", 6, "fe80:0:0:0:0:0:0:0-ff", -1, 0, true},
        ParseCase{"node1.dept.corp", 0, "", -1, 0, false}, ParseCase{"", 0, "", -1, 0, false},
        // Surplus segments are refused rather than stored anywhere.
        ParseCase{"1:2:3:4:5:6:7:8:9", 0, "", -1, 0, false}, ParseCase{"1:2:3:4:5::6:7:8:9", 0, "", -1, 0, false},
        ParseCase{"::1:2:3:4:5:6:7:8", 0, "", -1, 0, false}, ParseCase{"1::2.3.4.5", 0, "", -1, 0, false},
        ParseCase{"1.2.3:4.5", 0, "", -1, 0, false}, ParseCase{"[fe80::1]7", 0, "", -1, 0, false},
        ParseCase{"1:0000:2:", 0, "", -1, 0, false}, ParseCase{"1:2:3:4:5:6:7:8:", 0, "", -1, 0, false},
        ParseCase{"1:2:3:4:5:6:7::8", 6, "1:2:3:4:5:6:7:8", -1, 0, false},
        // A leading zero makes the resolver read a segment as octal: such a text is no address.
        ParseCase{"010.1.1.1", 0, "", -1, 0, false}, ParseCase{"10.1.1.01", 0, "", -1, 0, false},
        ParseCase{"10.00.1.1:80", 0, "", -1, 0, false}, ParseCase{"10.*.*.01", 0, "", -1, 0, false},
        ParseCase{"10.1.010-20.*", 0, "", -1, 0, false}, ParseCase{"10.1.0-020.*", 0, "", -1, 0, false},
        ParseCase{"::010.1.1.1", 0, "", -1, 0, false}, ParseCase{"0.0.0.0", 4, "0.0.0.0", -1, 0, false},
        ParseCase{"10.0-9.0.100", 4, "10.0-9.0.100", -1, 0, true},
        // An IPv4-mapped IPv6 text is the IPv4 address it carries; a zone makes a text no address.
        ParseCase{"::ffff:1.2.3.4", 4, "1.2.3.4", -1, 0, false},
        ParseCase{"::FFFF:10.1.2.3:80", 4, "10.1.2.3", 80, 0, false},
        ParseCase{"::ffff:010.1.2.3", 0, "", -1, 0, false}, ParseCase{"fe80::1%eth0", 0, "", -1, 0, false},
        ParseCase{"[fe80::1%eth0]:80", 0, "", -1, 0, false}),
    [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.text); });

// The default value has version -1, which sets it apart from the 0 of a text that failed to parse.
TEST(IPAddress, DefaultValue) {
    IPAddress ip;
    EXPECT_EQ(ip.GetIPVersion(), -1);
    EXPECT_EQ(ip.GetPortNumber(), -1);
    EXPECT_EQ(ip.GetWildcardCount(), 0);
    EXPECT_FALSE(ip.HasWildcard());
    EXPECT_STREQ(ip.GetIPAddress(), "");
}

struct ErrorCase {
    const char* text;
    int number;
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.text; }

class IPAddressErrors : public ::testing::TestWithParam<ErrorCase> {};

// Every error carries exactly one message, and its single parameter is the whole input text.
TEST_P(IPAddressErrors, ThrowTheMessageNamingTheText) {
    const ErrorCase& c = GetParam();
    try {
        IPAddress ip(c.text);
        ADD_FAILURE() << c.text << " was accepted";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        ASSERT_EQ(e.GetMessageList().GetCount(), 1);
        EXPECT_EQ(e.GetMessageList()[0].GetNumber(), c.number) << c.text;
        ASSERT_EQ(e.GetMessageList()[0].GetParameters().size(), 1u);
        EXPECT_EQ(e.GetMessageList()[0].GetParameters()[0].Std(), c.text);
    }
}

// The number depends on the family and the fault, as these rows show. A star followed by a fixed
// segment or a range gives 106 for IPv4 and 108 for IPv6. Two ranges, or a range bound that is no
// number, give 107 for IPv4 and 109 for IPv6.
INSTANTIATE_TEST_SUITE_P(Cases, IPAddressErrors,
                         ::testing::Values(ErrorCase{"15.*.110.*", 106}, ErrorCase{"15.*.0-248.*", 106},
                                           ErrorCase{"15.0-10.0-248.*", 107}, ErrorCase{"1.*.2.*", 106},
                                           ErrorCase{"15:*:30:56:20:35:*:*", 108},
                                           ErrorCase{"15:10:30:35:55:0-22:0-56:*", 109},
                                           ErrorCase{"15:10:30:35:55:*:0-56:*", 108},
                                           // Range bounds must be numbers of the address's base.
                                           ErrorCase{"10.1.1-2-3.4", 107}, ErrorCase{"10.1.1-*.4", 107},
                                           ErrorCase{"fe80::1-2-3", 109}, ErrorCase{"1-*::1", 109}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.text); });

// The throwing assignment keeps "fe80::1". The compressed form is asked for before the successful
// assignment, so a form kept from the old value would show at the check below. That assignment
// clears the subnet prefix and gives the new value its own wildcard count and compressed form.
TEST(IPAddress, FailedAssignmentKeepsTheOldValueAndSuccessResetsEverything) {
    IPAddress ip("fe80::1/64");
    ASSERT_STRNE(ip.GetSubnetPrefix(), "");
    EXPECT_THROW(ip = "15.*.110.*", KaPaxMsg::IllegalArgumentError_t);
    EXPECT_STREQ(ip.GetIPAddress(), "fe80:0:0:0:0:0:0:1");
    ip.GetCompressedIP6Address();
    ip = "15.10.*.*";
    EXPECT_STREQ(ip.GetSubnetPrefix(), "");
    EXPECT_EQ(ip.GetWildcardCount(), 2);
    EXPECT_STREQ(ip.GetCompressedIP6Address(), "::15.10.*.*");
    ip = KaPaxStr::String_t("1.2.3.4");
    EXPECT_EQ(ip.GetWildcardCount(), 0);
}

struct FormCase {
    const char* text;
    const char* compressed;
};

std::ostream& operator<<(std::ostream& os, const FormCase& c) { return os << c.text; }

class IPAddressCompressed : public ::testing::TestWithParam<FormCase> {};

// The longest run of zero segments becomes "::", and among runs of equal length the first wins.
// "1:0:0:2:0:0:0:3" has runs of 2 and 3, so the run of 3 goes, giving "1:0:0:2::3".
// "0:0:1:0:0:2:3:4" has two runs of 2, so the first goes. A single zero is compressed too. IPv4
// gets a "::" prefix, and a text that is no address gives "".
TEST_P(IPAddressCompressed, LongestZeroRunFirstWins) {
    EXPECT_STREQ(IPAddress(GetParam().text).GetCompressedIP6Address(), GetParam().compressed);
}

INSTANTIATE_TEST_SUITE_P(Cases, IPAddressCompressed,
                         ::testing::Values(FormCase{"1:0:0:2:0:0:0:3", "1:0:0:2::3"}, FormCase{"0:0:0:0:0:0:0:0", "::"},
                                           FormCase{"1:0:0:0:0:0:0:0", "1::"},
                                           FormCase{"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},
                                           FormCase{"0:0:1:0:0:2:3:4", "::1:0:0:2:3:4"},
                                           FormCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                                           FormCase{"10.1.2.3", "::10.1.2.3"}, FormCase{"host", ""}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.text); });

TEST(IPAddress, DerivedForms) {
    IPAddress a("fe80::1");
    EXPECT_STREQ(a.GetLongIP6Address(false), "fe800000000000000000000000000001");
    EXPECT_STREQ(a.GetLongIP6Address(true), "fe80:0000:0000:0000:0000:0000:0000:0001");
    IPAddress b("fe80::1");
    EXPECT_STREQ(b.GetLongIP6Address(true), "fe80:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_STREQ(b.GetLongIP6Address(false), "fe800000000000000000000000000001");
    EXPECT_STREQ(IPAddress("1::*").GetLongIP6Address(true), "0001:0000:0000:0000:0000:0000:0000:*");
    EXPECT_STREQ(IPAddress("10.1.2.3").GetIP6Address(), "::10.1.2.3");
    EXPECT_STREQ(IPAddress("10.1.2.3").GetLongIP6Address(true), "");
    EXPECT_STREQ(IPAddress("fe80::1").GetIP6Address(), "fe80:0:0:0:0:0:0:1");
    EXPECT_FALSE(IPAddress::MatchesSubnetPrefix("fe80::1", "fe80::/10"));
}

// The prefix text pads the segments that the prefix length reaches and writes the rest as "::".
// /64 covers 4 segments, giving "fe80:0000:0000:0000::/64"; /32 covers 2 segments; /10 reaches 1;
// /128 pads all 8 with no "::". The address itself drops the "/64". SetSubnetPrefix stores an IPv4
// prefix text as given.
TEST(IPAddress, SubnetPrefixes) {
    EXPECT_STREQ(IPAddress("fe80::1/64").GetSubnetPrefix(), "fe80:0000:0000:0000::/64");
    EXPECT_STREQ(IPAddress("2001:db8::/32").GetSubnetPrefix(), "2001:0db8::/32");
    EXPECT_STREQ(IPAddress("fe80::/10").GetSubnetPrefix(), "fe80::/10");
    EXPECT_STREQ(IPAddress("::1/128").GetSubnetPrefix(), "0000:0000:0000:0000:0000:0000:0000:0001/128");
    EXPECT_STREQ(IPAddress("fe80::1/64").GetIPAddress(), "fe80:0:0:0:0:0:0:1");
    EXPECT_STREQ(IPAddress("fe80::1").GetSubnetPrefix(), "");
    IPAddress set("10.1.2.3");
    set.SetSubnetPrefix("10.1.0.0/16");
    EXPECT_STREQ(set.GetSubnetPrefix(), "10.1.0.0/16");
}

struct MatchCase {
    const char* value;
    const char* pattern;
    bool matched;
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) { return os << c.value << " by " << c.pattern; }

class IPAddressMatch : public ::testing::TestWithParam<MatchCase> {};

// A value that is no address, or a pattern of another version, gives false.
TEST_P(IPAddressMatch, IsMatchedBy) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(IPAddress(c.value).IsMatchedBy(IPAddress(c.pattern)), c.matched) << c.value << " by " << c.pattern;
}

// Each pattern segment is a star, an exact value or an inclusive range, and "25-" means 25 and up.
// IPv4 bounds are decimal and IPv6 bounds hexadecimal, so "fe80::100" falls outside "0-ff" because
// 0x100 is above 0xff. The port is ignored. Texts with leading zeros or zones never match, on
// either side. An IPv4-mapped text and its IPv4 address match in both directions.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPAddressMatch,
    ::testing::Values(MatchCase{"15.10.20.30", "15.10.*.*", true}, MatchCase{"15.10.20.30", "15.10.0-248.*", true},
                      MatchCase{"15.10.20.30", "15.10.20.30", true}, MatchCase{"15.10.20.30", "15.10.20.25-", true},
                      MatchCase{"15.10.20.30", "15.11.*.*", false}, MatchCase{"15.10.20.30", "15.10.20.0-29", false},
                      MatchCase{"15.10.20.30", "10-20.10.20.30", true},
                      MatchCase{"15.10.20.30", "16-20.10.20.30", false}, MatchCase{"15.10.20.30", "*.*.*.*", true},
                      MatchCase{"15.10.20.30:80", "15.10.20.30", true}, MatchCase{"15.10.20.30", "fe80::1", false},
                      MatchCase{"fe80::1", "fe80::*", true}, MatchCase{"FE80::1", "fe80::1", true},
                      MatchCase{"fe80::0001", "fe80::1", true}, MatchCase{"fe80::2", "fe80::1", false},
                      // IPv6 range bounds are hexadecimal.
                      MatchCase{"fe80::a0", "fe80::0-ff", true}, MatchCase{"fe80::100", "fe80::0-ff", false},
                      MatchCase{"fe80::ff", "fe80::a-ff", true}, MatchCase{"fe80::9", "fe80::a-ff", false},
                      MatchCase{"fe80:0:0:0:0:0:0:10", "fe80:0:0:0:0:0:0:f-", true},
                      // Texts that are not addresses do not match, not even each other.
                      MatchCase{"node1", "node1", false}, MatchCase{"node1", "node2", false}, MatchCase{"", "", false},
                      // "010.1.1.1" is 8.1.1.1 to the resolver: it matches no decimal reading of it.
                      MatchCase{"010.1.1.1", "10.1.1.1", false}, MatchCase{"010.1.1.1", "10.*.*.*", false},
                      MatchCase{"010.1.1.1", "010.1.1.1", false}, MatchCase{"10.1.1.1", "010.1.1.1", false},
                      MatchCase{"10.1.1.1", "10.1.1.0-010", false}, MatchCase{"8.1.1.1", "010.*.*.*", false},
                      MatchCase{"::ffff:10.1.1.1", "10.1.*.*", true}, MatchCase{"10.1.1.1", "::ffff:10.1.1.1", true},
                      MatchCase{"fe80::1%eth0", "fe80::*", false}, MatchCase{"fe80::1%eth0", "fe80::1%eth0", false}),
    [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.value, "by", info.param.pattern); });

TEST(IPAddress, EqualityIsVersionAndText) {
    EXPECT_TRUE(IPAddress("10.1.2.3:1") == IPAddress("10.1.2.3:2"));
    EXPECT_TRUE(IPAddress("::10.1.2.3") == IPAddress("10.1.2.3"));
    EXPECT_FALSE(IPAddress("fe80::1") == IPAddress("FE80::1"));
}

// A 100000-digit last segment still leaves version 4, and a port of that length clamps to
// 2147483647. Such an address matches no 0-255 range. A three-digit prefix length still parses as
// version 6. 50000 "1:" segments give version 0.
TEST(IPAddress, HugeTextsStayBounded) {
    std::string digits(100000, '9');
    IPAddress ip(("10.1.2." + digits + ":" + digits).c_str());
    EXPECT_EQ(ip.GetIPVersion(), 4);
    EXPECT_EQ(ip.GetPortNumber(), 2147483647);
    EXPECT_FALSE(ip.IsMatchedBy(IPAddress("10.1.2.0-255")));
    std::string prefix = "fe80::1/" + std::string(3, '9');
    EXPECT_EQ(IPAddress(prefix.c_str()).GetIPVersion(), 6);
    std::string colons;
    for (int i = 0; i < 50000; ++i) colons += "1:";
    EXPECT_EQ(IPAddress(colons.c_str()).GetIPVersion(), 0);
}

}  // namespace
