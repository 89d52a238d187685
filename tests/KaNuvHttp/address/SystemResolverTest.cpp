/*
 * Checks the platform resolver without the scripted one. It covers loopback lookups both ways from
 * the hosts file, texts that cannot be hosts failing before any query, and a reverse lookup of a
 * name being refused.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaNuvHttp/address/SystemResolver.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/InetAddress_t.h"

using KaNuvHttp::SystemResolver;

namespace {

TEST(SystemResolver, LoopbackResolvesBothWaysFromTheHostsFile) {
    SystemResolver r;
    std::string address = r.GetHostAddress("localhost").Std();
    // Loopback may resolve to either the IPv4 or the IPv6 form, depending on the hosts file.
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    EXPECT_EQ(r.GetHostAddress("127.0.0.1").Std(), "127.0.0.1");
    std::string name = r.GetHostName("127.0.0.1").Std();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "127.0.0.1");
    EXPECT_EQ(r.GetLocalHostName().Std(), KaPaxNet::InetAddress_t::GetLocalHost().GetHostName().Std());
}

TEST(SystemResolver, TextsThatCannotBeHostsFailWithoutAsking) {
    SystemResolver r;
    // Texts one character over `MaxHostLength`, with an embedded NUL, or empty all throw.
    EXPECT_THROW(r.GetHostAddress(KaPaxStr::String_t(std::string(KaPaxNet::InetAddress_t::MaxHostLength + 1, 'a'))),
                 KaPaxMsg::Exception_t);
    EXPECT_THROW(r.GetHostAddress(KaPaxStr::String_t(std::string("local\0host", 10))), KaPaxMsg::Exception_t);
    EXPECT_THROW(r.GetHostAddress(""), KaPaxMsg::Exception_t);
    EXPECT_THROW(r.GetHostName(""), KaPaxMsg::Exception_t);
}

TEST(SystemResolver, ReverseLookupOfANameFails) {
    SystemResolver r;
    // The platform would hand the name itself back, which is no reverse lookup.
    EXPECT_THROW(r.GetHostName("localhost"), KaPaxMsg::Exception_t);
}

}  // namespace
