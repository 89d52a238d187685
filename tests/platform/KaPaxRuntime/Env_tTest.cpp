/*
 * Checks that Env_t::Get tells an unset variable, which gives null, from one set to "", which
 * gives an empty but non-null value. A null or empty name gives null.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include "KaPaxRuntime/Env_t.h"

using KaPaxRuntime::Env_t;

TEST(Env_t, UnsetIsNullAndEmptyIsEmpty) {
    ::unsetenv("KAPAX_ENV_TEST");
    EXPECT_TRUE(Env_t::Get("KAPAX_ENV_TEST").IsNull());

    ::setenv("KAPAX_ENV_TEST", "", 1);
    KaPaxStr::String_t empty = Env_t::Get("KAPAX_ENV_TEST");
    EXPECT_TRUE(empty.IsNotNull());
    EXPECT_TRUE(empty.IsEmpty());

    ::setenv("KAPAX_ENV_TEST", "on", 1);
    EXPECT_EQ(Env_t::Get("KAPAX_ENV_TEST"), "on");
    EXPECT_EQ(Env_t::Get(KaPaxStr::String_t("KAPAX_ENV_TEST")), "on");
    ::unsetenv("KAPAX_ENV_TEST");
}

TEST(Env_t, NoNameGivesNull) {
    EXPECT_TRUE(Env_t::Get(static_cast<const char*>(nullptr)).IsNull());
    EXPECT_TRUE(Env_t::Get("").IsNull());
    EXPECT_TRUE(Env_t::Get(KaPaxStr::String_t::Null).IsNull());
}
