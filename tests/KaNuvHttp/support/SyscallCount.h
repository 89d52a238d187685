// Runs a program as a traced child and counts the system calls that all its threads enter, by
// number: what a run costs in calls, for tests that compare two runs of one program (a small and a
// large input) instead of timing them.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace KaNuvHttpTest {

struct TracedRun {
    bool traced = false;  // false: the child could not be traced (nothing counted)
    int exitStatus = -1;
    std::map<long, long> calls;  // system call number -> times entered
    long Count(const std::vector<long>& numbers) const {
        long n = 0;
        for (long number : numbers) {
            const auto it = calls.find(number);
            if (it != calls.end()) n += it->second;
        }
        return n;
    }
};

// The calls that move bytes over a socket or wait on one: the waits (poll), the looks at what came
// (a recv with MSG_PEEK is one too) and the sends.
inline std::vector<long> SocketCalls() {
    return {
#ifdef SYS_poll
        SYS_poll,
#endif
        SYS_ppoll, SYS_recvfrom, SYS_sendto, SYS_recvmsg, SYS_sendmsg};
}

// Runs `program` with `args` (standard output and error to /dev/null, environment `extraEnv` added)
// and counts its system calls. A run longer than `limitMs` is killed (exit status -1).
inline TracedRun TraceCalls(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv, int limitMs) {
    TracedRun run;
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    // LeakSanitizer cannot run under a tracer: it ends a sanitizer build's program with exit 1.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& own : env)
            replaced = replaced || entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        raise(SIGSTOP);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return run;
    }
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
               PTRACE_O_EXITKILL);
    run.traced = true;
    std::atomic<bool> over{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!over.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!over.load()) kill(child, SIGKILL);
    });
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    for (;;) {
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == child) {
                if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
                break;
            }
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int deliver = 0;
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY)
                ++run.calls[static_cast<long>(info.entry.nr)];
        } else if (signal == SIGTRAP && (status >> 16) != 0) {
            // A new thread or process: it stops at its start and is traced from there.
        } else if (signal != SIGSTOP) {
            deliver = signal;
        }
        ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    over = true;
    watchdog.join();
    return run;
}

}  // namespace KaNuvHttpTest
