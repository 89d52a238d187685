// Counting this process's threads by name, for tests that wait until the detached threads of a
// component have ended (a thread still ending when the process exits leaves its per-thread state,
// OpenSSL's error queue for one, to the leak checker).
#pragma once
#include <dirent.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include "KaPaxThread/Thread_t.h"

namespace KaNuvTest {

// Threads of this process whose system name is `name`'s: the system keeps its first 15 bytes.
inline int CountThreadsNamed(const std::string& name) {
    const std::string shortName = name.substr(0, KaPaxThread::Thread_t::MaxOsNameBytes);
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == shortName) ++n;
    }
    ::closedir(dir);
    return n;
}

// True once no more threads named `name` run than `baseline`, false after `limit`.
inline bool ThreadsNamedEnded(const std::string& name, int baseline,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (CountThreadsNamed(name) > baseline) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace KaNuvTest
