// Starts this test program again as a child process running the tests `filter` selects,
// with one variable (name=value) added to the environment; the child's pid, or -1.
#pragma once
#include <spawn.h>
#include <string>
#include <vector>

extern char** environ;

inline pid_t SpawnSelf(const std::string& filter, const std::string& assignment) {
    std::string filterArg = "--gtest_filter=" + filter;
    std::string var = assignment;
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), filterArg.data(), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(var.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
    return pid;
}
