/*
 * Tests Utils helpers one by one. It covers host-name similarity and its trace, error-code texts,
 * and stopping a process after a time-out. It also covers raising CAP_SYS_PTRACE and reading the
 * DOMAIN attribute of the application's resource group. The process tests fork real children and
 * reap them with waitpid, and the domain tests point the runtime root at a temporary directory.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include "KaNuvCore/Utils.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

using KaNuvCore::Utils;

// Names are similar when equal, or when one equals the other's text before its first dot. So "a"
// matches "a.b.c", but "a.x" and "a.y" do not. Case counts, so "A" does not match "a.b".
TEST(Utils, IsSimilarHostTable) {
    struct Case {
        const char* a;
        const char* b;
        bool similar;
    } cases[] = {
        {"a", "a", true},     {"a", "a.b.c", true}, {"a.b.c", "a", true}, {"a.x", "a.y", false},
        {"a", "b", false},    {"", ".x", true},     {".x", "", true},     {"a.b", "a.b", true},
        {"ab", "a.b", false}, {"a", "ab.c", false}, {"A", "a.b", false},  {"", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(Utils::IsSimilarHost(c.a, c.b), c.similar) << c.a << " / " << c.b;
}

TEST(Utils, IsSimilarHostTracesTheComparisonOfUnequalNames) {
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv", 17);
    KaPaxTrc::TraceCapture_t cap;
    // Equal names return without a trace line; only the second, unequal pair is traced.
    Utils::IsSimilarHost("same", "same");
    Utils::IsSimilarHost("node", "node.example.com");
    KaPaxTrc::TraceRegistry_t::Instance().Configure(nullptr);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].object, "nuv");
    EXPECT_EQ(lines[0].mask, 17u);
    EXPECT_EQ(lines[0].text, "Comparing the hosts:node,node.example.com");
}

// Known codes give strerror's text plus the number in parentheses, for example " (13)" for EACCES.
// 99999 and any code beyond int range give only "N/A ".
TEST(Utils, GetLastErrorTextTable) {
    struct Case {
        unsigned long code;
        std::string expected;
    } cases[] = {
        {EPERM, std::string(strerror(EPERM)) + " (1)"},
        {EACCES, std::string(strerror(EACCES)) + " (13)"},
        {0, std::string(strerror(0)) + " (0)"},
        {99999, "N/A "},
        {static_cast<unsigned long>(INT_MAX) + 1, "N/A "},
        {ULONG_MAX, "N/A "},
    };
    for (const Case& c : cases) EXPECT_EQ(Utils::GetLastErrorText(c.code).Std(), c.expected) << c.code;
}

TEST(Utils, TerminateAppOfMissingProcessesIsZero) {
    // Above the largest pid_max the kernel allows (2^22), and IDs that kill()
    // would take for process groups: none of them may hit anything.
    EXPECT_EQ(Utils::TerminateApp(4194304 + 1000, 10), 0);
    EXPECT_EQ(Utils::TerminateApp(0, 10), 0);
    EXPECT_EQ(Utils::TerminateApp(static_cast<unsigned long>(-1), 10), 0);
    // Cast to int, this value wraps to a negative pid.
    EXPECT_EQ(Utils::TerminateApp(static_cast<unsigned long>(INT_MAX) + 5, 10), 0);
}

TEST(Utils, TerminateAppKillsAProcessThatOutlivesTheTimeout) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child only waits for signals, so it never ends by itself.
        for (;;) pause();
    }
    auto start = std::chrono::steady_clock::now();
    // TerminateApp waits out the 100 ms and then the child dies by SIGKILL. The child is left
    // unreaped, so waitpid below still gets its status.
    EXPECT_EQ(Utils::TerminateApp(static_cast<unsigned long>(child), 100), 0);
    auto took = std::chrono::steady_clock::now() - start;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Utils, TerminateAppLeavesAProcessThatEndsInTime) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(50 * 1000);
        _exit(7);
    }
    // The child exits after 50 ms, within the 5000 ms time-out. Exit code 7 then shows it was not
    // killed.
    EXPECT_EQ(Utils::TerminateApp(static_cast<unsigned long>(child), 5000), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Utils, TerminateAppWithNegativeTimeoutDoesNotWait) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    auto start = std::chrono::steady_clock::now();
    // A negative time-out means no waiting; the child is killed at once.
    EXPECT_EQ(Utils::TerminateApp(static_cast<unsigned long>(child), -1), 0);
    // The child never ends by itself: a negative time-out taken as "no limit" would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Utils, SetDebugPrivilegeAgreesWithThePermittedSet) {
    // Run on a thread of its own: capabilities are per thread, so the test
    // process's main thread keeps its own set.
    int result = -2;
    bool permitted = false, effective = false;
    // result stays -2 and permitted stays false only if capget fails, and then the expectation for
    // -1 below fails.
    std::thread t([&] {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &h, d) != 0) return;
        // The permitted bit read before the call decides the expectations. If set, the call must
        // return 0 and make the bit effective; if clear, it must return -1 and leave it off.
        permitted = d[CAP_TO_INDEX(CAP_SYS_PTRACE)].permitted & CAP_TO_MASK(CAP_SYS_PTRACE);
        result = Utils::SetDebugPrivilege();
        if (syscall(SYS_capget, &h, d) != 0) return;
        effective = d[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE);
    });
    t.join();
    if (permitted) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(effective);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(effective);
    }
}

class UtilsDomain : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the root's name keeps concurrent runs of the binary from sharing
        // configuration.
        root_ = ::testing::TempDir() + "kanuvcore_utils_" + std::to_string(getpid());
        KaPaxRuntime::Dir_t::SetRoot(root_.c_str());
        // GetDomainName reads DOMAIN of nuv.http in the resource group set here.
        KaPaxRuntime::App_t::SetKAResourceGroup("h5grp");
    }
    void TearDown() override {
        // Removes DOMAIN from both groups a test may write, before the group and root are reset.
        KaPaxConfig::ConfigUpdate_t clear("h5grp");
        clear.RemoveAttr("nuv.http", "DOMAIN");
        clear.Apply(false);
        KaPaxConfig::ConfigUpdate_t clearOther("h5other");
        clearOther.RemoveAttr("nuv.http", "DOMAIN");
        clearOther.Apply(false);
        KaPaxRuntime::App_t::SetKAResourceGroup(nullptr);
        KaPaxRuntime::Dir_t::SetRoot(nullptr);
    }
    std::string root_;
};

TEST_F(UtilsDomain, UnsetDomainIsEmpty) { EXPECT_EQ(Utils::GetDomainName().Std(), ""); }

TEST_F(UtilsDomain, ReadsDomainOfTheApplicationsResourceGroup) {
    KaPaxConfig::ConfigUpdate_t other("h5other");
    other.SetAttr("nuv.http", "DOMAIN", "other.example");
    other.Apply(false);
    // A DOMAIN set only in another group is not seen; only the application's own group counts.
    EXPECT_EQ(Utils::GetDomainName().Std(), "");
    KaPaxConfig::ConfigUpdate_t own("h5grp");
    own.SetAttr("nuv.http", "DOMAIN", "example.test");
    own.Apply(false);
    EXPECT_EQ(Utils::GetDomainName().Std(), "example.test");
}
