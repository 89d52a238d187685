// Runs the nuvget example as a child process for the tests that drive it from the
// command line: its exit status, standard output and standard error.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include "KaNuvHttp/support/ClientTestSupport.h"

extern char** environ;

namespace KaNuvHttpTest {

struct NuvgetResult {
    int exitStatus = -1;
    std::string out, err;
};

// Whether the build made nuvget for these tests.
inline bool HaveNuvget() {
#ifdef KANUV_NUVGET
    return std::filesystem::exists(KANUV_NUVGET);
#else
    return false;
#endif
}

// The program the build made, "" when none.
inline std::string NuvgetPath() {
#ifdef KANUV_NUVGET
    return KANUV_NUVGET;
#else
    return std::string();
#endif
}

// Bound on one run; nuvget's own time-outs end it long before.
constexpr int NuvgetRunMs = 60000;

// Bound on a pause of a run that reports its progress.
constexpr int NuvgetPauseMs = 20000;

// The processor time process `pid` has used so far, in clock ticks (-1 when it cannot be read).
inline long long CpuTicksOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The fields after the command name, which ends at the last ')': utime and stime are the 12th
    // and 13th of them.
    const size_t at = line.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream fields(line.substr(at + 1));
    std::string field;
    long long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stoll(field);
    return ticks;
}

// Runs nuvget with `args`. The run may last NuvgetRunMs; given `progress` (a count of the work done,
// such as the bytes a peer has got nuvget to take), the bound is on a pause instead: the run may
// last as long as the count grows or nuvget uses the processor, so that a run whose work takes
// long on a busy machine is waited for, and one that stopped moving ends within NuvgetPauseMs of a
// look that found it still.
inline NuvgetResult RunNuvget(const std::vector<std::string>& args,
                              const std::function<long long()>& progress = nullptr) {
    NuvgetResult result;
#ifdef KANUV_NUVGET
    std::string pattern = (std::filesystem::temp_directory_path() / "kanuv-nuvget-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    const std::string dir = pattern;
    std::vector<std::string> words{KANUV_NUVGET};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // A configuration store of its own, so that its --set values stay in the run.
    std::vector<std::string> env{"KANUV_HOME=" + dir};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("KANUV_HOME=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, KANUV_NUVGET, &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned == 0) {
        int status = 0;
        auto step = [&] { return progress ? progress() + CpuTicksOf(pid) : 0; };
        long long done = step();
        bool ended = false;
        const int window = progress ? NuvgetPauseMs : NuvgetRunMs;
        while (!(ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, window)) && progress) {
            const long long now = step();
            if (now == done) break;
            done = now;
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result.exitStatus = WEXITSTATUS(status);
        }
    }
    auto read = [&](const char* name) {
        std::ifstream in(dir + name, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    result.out = read("/out");
    result.err = read("/err");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
#else
    (void)args;
#endif
    return result;
}

}  // namespace KaNuvHttpTest
