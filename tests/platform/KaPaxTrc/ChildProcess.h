// Test helper: runs this test program again as a child process with a gtest
// filter and a changed environment, and collects its output.
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace TestChild {

// Set in the child's environment; child-only tests run only when it is present.
inline constexpr const char* Marker = "KANUV_TEST_CHILD";

inline bool InChild() { return std::getenv(Marker) != nullptr; }

struct Result {
    bool started = false;
    bool timedOut = false;
    int status = -1;  // as waitpid reports it
    pid_t pid = -1;
    std::string out;
    std::string err;
    // Exited cleanly after running exactly one test (a filter that matches nothing also exits 0).
    bool Passed() const {
        return started && !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               out.find("[  PASSED  ] 1 test.") != std::string::npos;
    }
};

// `filter` names DISABLED_ tests, which run only here. `env`: name and value
// (nullopt removes the variable). Output beyond 1 MiB per stream is dropped.
inline Result RunSelf(const std::string& filter,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                      int timeoutMs = 30000) {
    Result r;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        bool replaced = name == Marker;
        for (const auto& [n, value] : env) replaced = replaced || n == name;
        if (!replaced) vars.push_back(v);
    }
    for (const auto& [n, value] : env) {
        if (value) vars.push_back(n + "=" + *value);
    }
    vars.push_back(std::string(Marker) + "=1");
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    std::string filterArg = "--gtest_filter=" + filter;
    std::string disabledArg = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filterArg.data(), disabledArg.data(), nullptr};

    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return r;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    int rc = posix_spawn(&r.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return r;
    }
    r.started = true;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(r.pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    while (waitpid(r.pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace TestChild
