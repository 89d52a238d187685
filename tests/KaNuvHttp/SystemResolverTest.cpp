/*
 * Exercises the system resolver on loopback names and addresses, and on texts it must refuse: one
 * over MaxNameLength, one with an embedded NUL, an empty name and a non-address given to reverse
 * lookup.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaNuvHttp/SystemResolver.h"
#include "KaPaxMsg/Exception_t.h"

using KaNuvHttp::SystemResolver;

namespace {

TEST(SystemResolver, LoopbackResolvesBothWaysFromTheHostsFile) {
    SystemResolver r;
    std::string address = r.GetHostAddress("localhost").Std();
    // localhost may map to either the IPv4 or the IPv6 loopback.
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    EXPECT_EQ(r.GetHostAddress("127.0.0.1").Std(), "127.0.0.1");
    EXPECT_FALSE(r.GetHostName("127.0.0.1").IsEmpty());
    EXPECT_FALSE(r.GetLocalHostName().IsEmpty());
}

TEST(SystemResolver, TextsThatCannotBeHostsFailWithoutAsking) {
    SystemResolver r;
    EXPECT_THROW(r.GetHostAddress(KaPaxStr::String_t(std::string(SystemResolver::MaxNameLength + 1, 'a'))),
                 KaPaxMsg::RuntimeException_t);
    // The explicit length 10 keeps the embedded NUL inside the string.
    EXPECT_THROW(r.GetHostAddress(KaPaxStr::String_t(std::string("local\0host", 10))), KaPaxMsg::RuntimeException_t);
    EXPECT_THROW(r.GetHostAddress(""), KaPaxMsg::RuntimeException_t);
    EXPECT_THROW(r.GetHostName("not-an-address"), KaPaxMsg::RuntimeException_t);
}

} // namespace
