/*
 * Tests Address, which holds a text either as a host name (version 0) or as an IP address (version
 * 4 or 6), and can also carry the other form as a second part. The tests before the fixture cover
 * parsing, kinds, segment and wildcard counts, ordering, and texts that name no host. The
 * AddressMatch tests run under AddressFixture, whose stub resolver answers from fixed tables and
 * counts its calls. They check when IsMatchedBy looks up a name or an address, how many lookups it
 * makes, and which object keeps the part it finds.
 */
#include <gtest/gtest.h>
#include <ostream>
#include "AddressTestSupport.h"
#include "KaNuvHttp/Address.h"
#include "support/CaseName.h"

using KaNuvHttp::Address;
using KaNuvHttpTest::AddressFixture;

namespace {

TEST(Address, LoopbackEntriesCarryBothParts) {
    Address local("localhost:383");
    EXPECT_EQ(local.GetVersion(), 0);
    EXPECT_TRUE(local.HasIPPart());
    EXPECT_STREQ(local.GetIPPart().GetIPAddress(), "127.0.0.1");
    EXPECT_EQ(local.GetIPPart().GetPortNumber(), 383);
    EXPECT_EQ(local.GetSegmentCount(), 1);

    Address loop("127.0.0.1");
    EXPECT_EQ(loop.GetVersion(), 4);
    EXPECT_TRUE(loop.HasHostPart());
    EXPECT_STREQ(loop.GetHostPart().GetHostname(), "localhost");
    EXPECT_EQ(loop.GetHostPart().GetPortNumber(), -1);

    // Without a port, plain "localhost" gets no IP part, whether it is built from a String_t or
    // assigned.
    Address plain(KaPaxStr::String_t("localhost"));
    EXPECT_FALSE(plain.HasIPPart());
    Address assigned;
    assigned = "localhost";
    EXPECT_FALSE(assigned.HasIPPart());
}

// A name is lowercased and counted by its dot-separated labels, so "myhost.Dept.Corp" has 3
// segments. GetPort gives the port as text, which is "-1" when there is none. An IPv6 text counts
// 8 segments once "::" is expanded.
TEST(Address, KindsSegmentsAndPorts) {
    Address name("myhost.Dept.Corp:80");
    EXPECT_EQ(name.GetVersion(), 0);
    EXPECT_EQ(name.GetSegmentCount(), 3);
    EXPECT_STREQ(name.GetAddress(), "myhost.dept.corp");
    EXPECT_EQ(name.GetPort(), "80");
    Address v6("fe80::1");
    EXPECT_EQ(v6.GetSegmentCount(), 8);
    EXPECT_EQ(v6.GetPort(), "-1");
    // "10.1.0-9.*" counts one wildcard, for its "*", and reports the range separately. Equality
    // ignores port and case. A star inside a label throws, and so does an IPv4 star that is
    // followed by a fixed segment.
    Address pattern("10.1.0-9.*");
    EXPECT_EQ(pattern.GetWildcardCount(), 1);
    EXPECT_TRUE(pattern.HasRange());
    EXPECT_TRUE(Address("*.corp").HasWildcard());
    EXPECT_EQ(Address("*.corp").GetWildcardCount(), 1);
    EXPECT_FALSE(Address("*.corp").HasRange());
    EXPECT_TRUE(Address("a.x:1") == Address("A.X:2"));
    EXPECT_TRUE(Address("a") < Address("b"));
    EXPECT_THROW(Address("a*b"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Address("15.*.110.*"), KaPaxMsg::IllegalArgumentError_t);
}

TEST(Address, AssignmentResetsTheOtherPart) {
    Address a("127.0.0.1");
    ASSERT_TRUE(a.HasHostPart());
    a = "node.corp:5";
    EXPECT_EQ(a.GetVersion(), 0);
    EXPECT_FALSE(a.HasIPPart());
    EXPECT_EQ(a.GetPortNumber(), 5);
    a = KaPaxStr::String_t("10.0.0.1");
    EXPECT_FALSE(a.HasHostPart());
    EXPECT_EQ(a.GetSegmentCount(), 4);
}

struct NoHostCase {
    const char* text;
};

// Lets gtest print a failing case by its text.
std::ostream& operator<<(std::ostream& os, const NoHostCase& c) { return os << c.text; }

class AddressNamingNoHost : public ::testing::TestWithParam<NoHostCase> {};

// Split at its first ':', such a text would become a made-up host ("fe80" port 0) or
// one the resolver reads as another address: it stays whole and matches nothing.
TEST_P(AddressNamingNoHost, StaysWholeAndMatchesNothing) {
    const char* text = GetParam().text;
    Address a(text);
    EXPECT_TRUE(a.NamesNoHost());
    EXPECT_EQ(a.GetVersion(), 0);
    EXPECT_STREQ(a.GetAddress(), text);
    EXPECT_EQ(a.GetPortNumber(), -1);
    EXPECT_FALSE(a.HasHostPart());
    EXPECT_FALSE(a.HasIPPart());
    EXPECT_FALSE(a.HasWildcard());
    // Neither the same text nor any catch-all pattern matches it, and it fails as a pattern too.
    Address same(text), any("*"), anyIP4("*.*.*.*"), anyIP6("*:*:*:*:*:*:*:*"), fe80("fe80::*");
    EXPECT_FALSE(a.IsMatchedBy(same));
    EXPECT_FALSE(a.IsMatchedBy(any));
    EXPECT_FALSE(a.IsMatchedBy(anyIP4));
    EXPECT_FALSE(a.IsMatchedBy(anyIP6));
    EXPECT_FALSE(a.IsMatchedBy(fe80));
    EXPECT_FALSE(any.IsMatchedBy(a));
}

// The rows cover zoned IPv6 texts, bracketed or percent-encoded; IPv6 texts with a bad segment or
// two "::"; IPv4 texts with a leading zero; and short or single-number IPv4 forms.
INSTANTIATE_TEST_SUITE_P(Cases, AddressNamingNoHost,
                         ::testing::Values(NoHostCase{"fe80::1%eth0"}, NoHostCase{"[fe80::1%eth0]:383"},
                                           NoHostCase{"fe80::1%25eth0"}, NoHostCase{"fe80::zz"}, NoHostCase{"a::b::c"},
                                           NoHostCase{"010.1.1.1"}, NoHostCase{"010.1.1.1:80"}, NoHostCase{"10.1.2"},
                                           NoHostCase{"127.1"}, NoHostCase{"2130706433"}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.text); });

// An IPv4-mapped text becomes version 4, holding only its dotted part, so an IPv4 pattern matches
// it. A port after the dotted part is still read: 383 here.
TEST(Address, IPv4MappedTextIsTheIPv4Address) {
    Address a("::ffff:1.2.3.4");
    EXPECT_EQ(a.GetVersion(), 4);
    EXPECT_STREQ(a.GetAddress(), "1.2.3.4");
    EXPECT_EQ(a.GetPortNumber(), -1);
    Address pattern("1.2.*.*");
    EXPECT_TRUE(a.IsMatchedBy(pattern));
    Address withPort("::ffff:1.2.3.4:383");
    EXPECT_STREQ(withPort.GetAddress(), "1.2.3.4");
    EXPECT_EQ(withPort.GetPortNumber(), 383);
}

class AddressMatch : public AddressFixture {};

// Matching a name against an IP pattern stores the looked-up address in the name's IP part. The
// second match uses that part, so even after ClearIPCache no second forward lookup is made.
TEST_F(AddressMatch, NameAgainstIPPatternResolvesOnceAndKeepsTheAddress) {
    resolver->AddHost("myhost.dept.corp", "10.0.0.7");
    Address host("myhost.dept.corp");
    Address pattern("10.0.0.*");
    EXPECT_TRUE(host.IsMatchedBy(pattern));
    EXPECT_TRUE(host.HasIPPart());
    EXPECT_EQ(resolver->forwardCalls, 1);
    KaNuvHttp::IPCache::ClearIPCache();
    EXPECT_TRUE(host.IsMatchedBy(pattern));
    EXPECT_EQ(resolver->forwardCalls, 1);
}

// The stub throws for an unknown name. The match then just fails, and no IP part is kept.
TEST_F(AddressMatch, UnresolvableNameMatchesNoIPPattern) {
    Address host("ghost.dept.corp");
    Address pattern("10.0.0.*");
    EXPECT_FALSE(host.IsMatchedBy(pattern));
    EXPECT_FALSE(host.HasIPPart());
}

TEST_F(AddressMatch, AddressAgainstNamePatternResolvesItsName) {
    resolver->AddHost("node9.dept.corp", "10.1.2.3");
    Address ip("10.1.2.3");
    Address pattern("*.dept.corp");
    EXPECT_TRUE(ip.IsMatchedBy(pattern));
    EXPECT_TRUE(ip.HasHostPart());
    EXPECT_STREQ(ip.GetHostPart().GetHostname(), "node9.dept.corp");
    EXPECT_FALSE(Address("10.9.9.9").IsMatchedBy(pattern));
}

TEST_F(AddressMatch, AddressAgainstPlainNameSwapsRoles) {
    resolver->AddHost("node1.dept.corp", "10.1.2.3");
    Address ip("10.1.2.3");
    Address name("node1.dept.corp");
    EXPECT_TRUE(ip.IsMatchedBy(name));
    EXPECT_TRUE(name.HasIPPart());
    EXPECT_FALSE(ip.HasHostPart());
    Address other("10.1.2.4");
    EXPECT_FALSE(other.IsMatchedBy(name));
}

// Two wildcard entries are compared only as text, with no lookups at all. "*" does not match
// "*.corp", since the value is itself a pattern.
TEST_F(AddressMatch, TwoWildcardEntriesMatchOnlyByText) {
    Address a("*.corp");
    Address b("*.corp");
    Address star("*");
    EXPECT_TRUE(a.IsMatchedBy(b));
    EXPECT_FALSE(a.IsMatchedBy(star));
    EXPECT_EQ(resolver->Calls(), 0);
}

// Names match names with case ignored and wildcards honoured, and no resolver call is made.
TEST_F(AddressMatch, NamesCompareAsNames) {
    Address a("node1.dept.corp");
    Address b("NODE1.dept.corp");
    Address c("*.dept.corp");
    Address d("node2.dept.corp");
    EXPECT_TRUE(a.IsMatchedBy(b));
    EXPECT_TRUE(a.IsMatchedBy(c));
    EXPECT_FALSE(a.IsMatchedBy(d));
    EXPECT_EQ(resolver->Calls(), 0);
}

// The reverse lookup returns a name with a star inside a label, which is no valid host name. The
// match fails instead of throwing.
TEST_F(AddressMatch, ResolvedNameThatIsNoValidNameMatchesNothing) {
    resolver->AddHost("bad*name.corp", "10.5.5.5");
    Address ip("10.5.5.5");
    Address pattern("*.corp");
    EXPECT_FALSE(ip.IsMatchedBy(pattern));
}

}  // namespace
