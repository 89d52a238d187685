// Counting this process's threads by name, for tests that wait until the detached threads of a
// component have ended (a thread still ending when the process exits leaves its per-thread state,
// OpenSSL's error queue for one, to the leak checker).
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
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

// The name every socket-set thread of a dispatcher carries.
constexpr const char* DispatcherSetThreadName = "DispatcherServerThread";
// Most a test program waits at its end for those threads.
constexpr std::chrono::seconds DispatcherThreadsEndLimit{10};

// At the end of a test program, waits until the dispatchers' socket-set threads have ended: they
// are detached, may still be finishing a handshake after their dispatcher has gone, and OpenSSL's
// clean-up at exit would free what such a thread still uses.
class DispatcherThreadsEnd : public ::testing::Environment {
public:
    void TearDown() override { ThreadsNamedEnded(DispatcherSetThreadName, 0, DispatcherThreadsEndLimit); }
};

inline ::testing::Environment* const dispatcherThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new DispatcherThreadsEnd);

}  // namespace KaNuvTest
