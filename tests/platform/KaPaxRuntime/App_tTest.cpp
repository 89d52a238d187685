/*
 * Checks the process-wide name, component id and resource group of App_t. These values are shared
 * across tests, so the defaults test relies on running before any setter changes them.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxRuntime/App_t.h"

using KaPaxRuntime::App_t;

TEST(App_t, DefaultsComeFromTheProcess) {
    // The expected default is the file name of the running executable, read from /proc/self/exe.
    const std::string name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(App_t::GetName(), name.c_str());
    EXPECT_EQ(App_t::GetComponentId(), name.c_str());
    EXPECT_EQ(App_t::GetKAResourceGroup(), "");
    EXPECT_TRUE(App_t::GetKAResourceGroup().IsNotNull());
}

TEST(App_t, SettersOverrideTheDefaults) {
    App_t::SetName("sampleapp");
    EXPECT_EQ(App_t::GetName(), "sampleapp");
    EXPECT_EQ(App_t::GetComponentId(), "sampleapp");  // follows the name until set itself
    App_t::SetComponentId("comp1");
    App_t::SetName("other");
    EXPECT_EQ(App_t::GetComponentId(), "comp1");
    // Passing nullptr makes the id null, whereas a null resource group is reset to "".
    App_t::SetComponentId(nullptr);
    EXPECT_TRUE(App_t::GetComponentId().IsNull());
    App_t::SetName(nullptr);
    EXPECT_TRUE(App_t::GetName().IsNull());
    App_t::SetKAResourceGroup("rg1");
    EXPECT_EQ(App_t::GetKAResourceGroup(), "rg1");
    App_t::SetKAResourceGroup(nullptr);
    EXPECT_EQ(App_t::GetKAResourceGroup(), "");
}

TEST(App_t, ConcurrentUseIsSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string mine = "app" + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                App_t::SetName(mine.c_str());
                KaPaxStr::String_t n = App_t::GetName();
                EXPECT_TRUE(n.StartsWith("app"));
                App_t::SetKAResourceGroup(mine.c_str());
                // Every name written is "app" plus one digit, so any other length would mean a
                // read saw a mixed value.
                EXPECT_EQ(App_t::GetKAResourceGroup().GetLength(), 4);
            }
        });
    }
    for (auto& th : threads) th.join();
}
