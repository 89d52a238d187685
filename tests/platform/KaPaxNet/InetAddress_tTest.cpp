/*
 * Tests InetAddress_t on IPv4 and IPv6 literals, bracketed forms and host names. Bad or
 * unresolvable text fails with UnknownHostException_t, and IPv4 text other than decimal dotted
 * quads is refused. Further tests cover the empty value, equality by address alone, reverse lookup
 * and conversion to and from sockaddr. Text for an IPv4-mapped IPv6 address comes back as plain
 * IPv4.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include "KaPaxNet/InetAddress_t.h"

using KaPaxNet::InetAddress_t;

TEST(InetAddress_t, LiteralsAndNames) {
    struct Case_t {
        const char* text;
        const char* address;
        bool v6;
    };
    // An IPv4-mapped literal is reported as IPv4 with IsIPv6 false, and hex digits are printed in
    // lower case.
    const Case_t cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::ffff:10.1.2.3", "10.1.2.3", false},
        {"localhost", "127.0.0.1", false},
        {"2001:DB8::1", "2001:db8::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const InetAddress_t a(c.text);
        EXPECT_FALSE(a.IsEmpty());
        EXPECT_EQ(a.GetHostAddress(), c.address);
        EXPECT_EQ(a.IsIPv6(), c.v6);
    }
    EXPECT_EQ(InetAddress_t("localhost").GetHostName(), "localhost");
    EXPECT_TRUE(InetAddress_t("127.0.0.1").IsLoopback());
}

TEST(InetAddress_t, FailuresAreUnknownHost) {
    const std::string tooLong(300, 'a');
    // The explicit length 10 keeps the embedded NUL in the string; the name must be refused, not
    // read up to the NUL.
    const std::string withNul("local\0host", 10);
    const char* texts[] = {"no-such-host.invalid", "[not-v6]", "300.1.2.3.invalid"};
    for (const char* t : texts)
        EXPECT_THROW(InetAddress_t{KaPaxStr::String_t(t)}, KaPaxNet::UnknownHostException_t) << t;
    // 300 characters is more than the 253 a DNS name can hold.
    EXPECT_THROW(InetAddress_t{KaPaxStr::String_t(tooLong)}, KaPaxNet::UnknownHostException_t);
    EXPECT_THROW(InetAddress_t{KaPaxStr::String_t(withNul)}, KaPaxNet::UnknownHostException_t);
}

// The resolver reads "010.1.1.1" as octal (8.1.1.1) and "127.1" as 127.0.0.1, while
// every address pattern of the library reads decimal dotted quads: such texts are refused.
TEST(InetAddress_t, IPv4TextsOtherThanDottedDecimalQuadsAreRefused) {
    const char* texts[] = {"010.1.1.1", "10.01.1.1", "10.1.1.001", "00.1.1.1",     "0x7f.1",      "0x7f.0.0.1",
                           "127.1",     "127.0.1",   "2130706433", "017700000001", "[010.1.1.1]", "::ffff:010.1.1.1"};
    for (const char* t : texts)
        EXPECT_THROW(InetAddress_t{KaPaxStr::String_t(t)}, KaPaxNet::UnknownHostException_t) << t;
    // Plain dotted quads, including 0 and 255 parts, still parse and print as given.
    EXPECT_EQ(InetAddress_t("10.1.1.1").GetHostAddress(), "10.1.1.1");
    EXPECT_EQ(InetAddress_t("0.0.0.0").GetHostAddress(), "0.0.0.0");
    EXPECT_EQ(InetAddress_t("100.10.0.255").GetHostAddress(), "100.10.0.255");
}

TEST(InetAddress_t, EmptyValue) {
    const InetAddress_t e;
    EXPECT_TRUE(e.IsEmpty());
    // The empty value counts as the any-local address and equals one parsed from an empty string.
    EXPECT_TRUE(e.IsAnyLocal());
    EXPECT_EQ(e.GetHostAddress(), "");
    EXPECT_EQ(e.GetHostName(), "");
    EXPECT_EQ(e, InetAddress_t(""));
    EXPECT_NE(e, InetAddress_t("127.0.0.1"));
}

TEST(InetAddress_t, EqualityIgnoresTheName) {
    EXPECT_EQ(InetAddress_t("localhost"), InetAddress_t("127.0.0.1"));
    EXPECT_EQ(InetAddress_t("::ffff:127.0.0.1"), InetAddress_t("127.0.0.1"));
    EXPECT_NE(InetAddress_t("127.0.0.1"), InetAddress_t("127.0.0.2"));
    EXPECT_NE(InetAddress_t("::1"), InetAddress_t("127.0.0.1"));
}

TEST(InetAddress_t, ReverseLookupFallsBackToTheAddress) {
    // 192.0.2.0/24 is reserved for documentation and has no names.
    const InetAddress_t a("192.0.2.55");
    EXPECT_EQ(a.GetHostName(), "192.0.2.55");
    EXPECT_FALSE(InetAddress_t("127.0.0.1").GetHostName().IsEmpty());
}

TEST(InetAddress_t, LocalHostHasAName) {
    const InetAddress_t local = InetAddress_t::GetLocalHost();
    EXPECT_FALSE(local.IsEmpty());
    EXPECT_FALSE(local.GetHostName().IsEmpty());
}

TEST(InetAddress_t, SockAddrRoundTrip) {
    sockaddr_storage ss;
    // The mapped address is written as an AF_INET sockaddr; the returned length is then handed to
    // FromSockAddr.
    const socklen_t len = InetAddress_t("::ffff:192.0.2.9").ToSockAddr(8080, ss);
    ASSERT_EQ(ss.ss_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port), 8080);
    EXPECT_EQ(InetAddress_t::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len).GetHostAddress(), "192.0.2.9");
    // Given AF_INET6 as the third argument, the empty address is written as an AF_INET6 sockaddr.
    InetAddress_t().ToSockAddr(1, ss, AF_INET6);
    EXPECT_EQ(ss.ss_family, AF_INET6);
}
