// A test that runs itself again in a child process of its test program, with settings that only a new
// process takes. Tests of unreadable and unwritable files as the superuser: root passes by a file's
// mode bits, so such a test runs in a child that lacks the two rights that do so (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH). The child stays root, so the files and directories the test makes are its own
// and every path of the build stays reachable, which switching to an unprivileged user would not promise.
#pragma once
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace KaNuvTest {

// Set in the child's environment: a child that still passes by file permissions fails its test
// instead of starting another child.
constexpr const char* WithoutFileRightsVariable = "KANUV_TEST_WITHOUT_FILE_RIGHTS";
// Most a child run of a test may take, within CTest's time for one test.
constexpr std::chrono::seconds ChildTestLimit{90};

// True when this process reads and writes files whatever their mode says.
inline bool PassesFilePermissions() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    auto has = [&](int cap) { return ((data[cap / 32].effective >> (cap % 32)) & 1u) != 0; };
    return has(CAP_DAC_OVERRIDE) || has(CAP_DAC_READ_SEARCH);
}

// How a child run ended, for a failure message: `status` as waitpid gave it; the exit codes 126
// and 127 are the child's own only when it could not drop its rights or start the test program.
inline std::string ChildEndText(int status, bool dropFileRights) {
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    if (!WIFEXITED(status)) return "ended with status " + std::to_string(status);
    const int code = WEXITSTATUS(status);
    if (code == 0) return "passed";
    if (code == 126 && dropFileRights) return "ended with exit code 126: the rights could not be dropped";
    if (code == 127) return "ended with exit code 127: the test program could not be started";
    if (code == 1) return "ended with exit code 1: its test failed";
    return "ended with exit code " + std::to_string(code);
}

// The failure messages of the child's report, each on a line of its own ("" when there are none).
inline std::string ChildFailures(const std::string& xml) {
    std::string out;
    constexpr std::string_view Start = "<failure message=\"";
    for (size_t at = xml.find(Start); at != std::string::npos && out.size() < 8192; at = xml.find(Start, at)) {
        at += Start.size();
        const size_t end = xml.find('"', at);
        if (end == std::string::npos) break;
        out += "\n  child: " + xml.substr(at, end - at);
        at = end;
    }
    return out;
}

// Runs the current test again in a child of this test program, with `variable`=1 and `extraEnv`
// before the rest of the environment and, with `dropFileRights`, without the two rights above;
// expects the child to run the test and pass it.
inline void RunCurrentTestInChild(const char* variable, const std::vector<std::string>& extraEnv, bool dropFileRights) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const std::filesystem::path report =
        std::filesystem::temp_directory_path() / ("kanuv-child-" + std::to_string(::getpid()) + ".xml");
    // Everything the child needs is made before the fork: after it only system calls.
    std::string exe(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find this test program";
        return;
    }
    exe.resize(static_cast<size_t>(n));
    std::vector<std::string> args = {exe, "--gtest_filter=" + name, "--gtest_output=xml:" + report.string()};
    std::vector<std::string> env = {std::string(variable) + "=1"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return;
    }
    if (pid == 0) {
        // Out of the bounding set, the rights are gone for good: exec does not give them back to root.
        if (dropFileRights && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                               ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + ChildTestLimit;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool timedOut = done == 0;
    if (timedOut) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::ifstream in(report);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(report, ignored);
    // One failure that names the cause, with what the child's own test reported.
    if (timedOut) {
        ADD_FAILURE() << name << " in a child did not end within " << ChildTestLimit.count() << " s"
                      << ChildFailures(xml);
        return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << name << " in a child " << ChildEndText(status, dropFileRights) << ChildFailures(xml);
        return;
    }
    // It ran (a filter that matches nothing passes too) and was not skipped.
    if (xml.find("<testsuites tests=\"1\" failures=\"0\"") == std::string::npos ||
        xml.find("result=\"skipped\"") != std::string::npos)
        ADD_FAILURE() << name << " in a child did not run, or was skipped:\n" << xml;
}

// For a test whose body needs file permissions to count: false when this process is bound by them
// (the body runs here). Otherwise runs the current test in a child of this program without the two
// rights and gives true: the caller returns.
inline bool RanWithoutFileRights() {
    if (!PassesFilePermissions()) return false;
    if (std::getenv(WithoutFileRightsVariable) != nullptr)
        ADD_FAILURE() << "the child still passes by file permissions";
    else
        RunCurrentTestInChild(WithoutFileRightsVariable, {}, true);
    return true;
}

}  // namespace KaNuvTest
