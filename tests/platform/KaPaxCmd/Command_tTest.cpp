/*
 * Runs command lines as child processes through Command_t and checks the Process_t handle that
 * Execute returns. A line either goes to a shell or is split into arguments by Command_t itself
 * (Split). The tests follow one order: build the command, choose what to capture with
 * RedirectOutput, call Execute, call WaitFor with a limit in milliseconds, then read the captured
 * text or the output stream. They cover refused lines, missing programs, time-outs and kills, the
 * bound on captured output, what the child inherits, and reaping once every copy of a handle is
 * gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KaPaxCmd/Command_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

using KaPaxCmd::Command_t;
using KaPaxCmd::Process_t;
using Clock = std::chrono::steady_clock;

namespace {

// Waits up to 10 s and returns whatever was captured; a failed wait only marks the test failed,
// leaving exitCode as the caller set it.
std::string RunLine(const char* line, bool shell, Command_t::Mode_e mode, int& exitCode) {
    Command_t cmd(line, shell);
    cmd.RedirectOutput(mode);
    Process_t p = cmd.Execute();
    EXPECT_TRUE(p.WaitFor(10000, exitCode)) << line;
    return p.GetOutputText().ToStdString();
}

// Reads one byte at a time up to a newline or end (-1); the newline is consumed but not kept, so
// repeated calls walk the stream line by line.
std::string FirstLine(const KaPaxIo::InputStream_t& in) {
    std::string line;
    for (int c = in.Read(); c != -1 && c != '\n'; c = in.Read()) line += static_cast<char>(c);
    return line;
}

}  // namespace

TEST(CommandTest, ShellLineCapturesOutputAndErrorAndExitCode) {
    int code = -99;
    // OutputAndError puts standard error into the same captured text as output, in the order
    // written, and "exit 3" becomes the reported code.
    std::string out = RunLine("echo node7; echo second; echo oops >&2; exit 3", true, Command_t::OutputAndError, code);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out, "node7\nsecond\noops\n");
}

TEST(CommandTest, OutputOnlyLeavesStandardErrorOut) {
    int code = -99;
    // With OutputOnly, "err" goes to the inherited standard error and not into the captured text.
    std::string out = RunLine("echo out; echo err >&2", true, Command_t::OutputOnly, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "out\n");
}

TEST(CommandTest, StandardOutputReadsAsAStream) {
    Command_t cmd("printf 'node7\\nnode8\\n'", true);
    cmd.RedirectOutput(Command_t::OutputAndError);
    Process_t p = cmd.Execute();
    int code = 0;
    // A limit of 0 waits without a limit.
    ASSERT_TRUE(p.WaitFor(0, code));
    EXPECT_EQ(code, 0);
    KaPaxIo::InputStream_t in = p.GetStandardOutput();
    EXPECT_EQ(FirstLine(in), "node7");
    EXPECT_EQ(FirstLine(in), "node8");
    EXPECT_EQ(in.Read(), -1);
    in.Close();
}

TEST(CommandTest, WithoutShellArgumentsAreSplitAndNotInterpreted) {
    int code = -99;
    // Double quotes keep the two spaces, single quotes keep inner double quotes, and $HOME and ;
    // pass through untouched; traced, the arguments are "a  b", c "d", $HOME;x and q"z, which echo
    // joins with single spaces.
    std::string out =
        RunLine("/bin/echo \"a  b\" 'c \"d\"' $HOME;x \"q\\\"z\"", false, Command_t::OutputAndError, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "a  b c \"d\" $HOME;x q\"z\n");
}

TEST(CommandTest, WithoutShellTheProgramIsFoundAlongPath) {
    int code = -99;
    // "echo" has no slash, so it is looked up along PATH.
    EXPECT_EQ(RunLine("echo found", false, Command_t::OutputAndError, code), "found\n");
    EXPECT_EQ(code, 0);
}

// Spaces, tabs and newlines separate arguments; "" is an empty argument; quoted parts join the
// text next to them; a backslash stays literal in single quotes, and two become one in double
// quotes; an empty line gives no arguments; an unclosed quote throws.
TEST(CommandTest, SplitTable) {
    struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"  lead\ttab\n", {"lead", "tab"}},
        {"\"\" x", {"", "x"}},
        {"pre\"mid dle\"post", {"premid dlepost"}},
        {"'a\\b' \"c\\\\d\"", {"a\\b", "c\\d"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Command_t::Split(c.line), c.args) << c.line;
    EXPECT_THROW(Command_t::Split("echo \"open"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Command_t::Split("echo 'open"), KaPaxMsg::IllegalArgumentError_t);
}

TEST(CommandTest, BadCommandLinesAreRefused) {
    // Every bad line is refused by Execute, not by the constructor: empty, blank, unclosed quote,
    // a 200 KiB line and an embedded NUL.
    EXPECT_THROW(Command_t("", true).Execute(), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Command_t("   ", false).Execute(), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Command_t("echo 'x", false).Execute(), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Command_t(std::string(200 * 1024, 'x'), true).Execute(), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Command_t(std::string("echo a\0b", 8), true).Execute(), KaPaxMsg::IllegalArgumentError_t);
}

TEST(CommandTest, MissingProgram) {
    // Run directly, a missing program throws from Execute; through the shell, the shell starts and
    // reports 127.
    EXPECT_THROW(Command_t("/nonexistent/kanuv-no-such-program", false).Execute(), KaPaxIo::FileNotFoundException_t);
    int code = -99;
    RunLine("/nonexistent/kanuv-no-such-program", true, Command_t::OutputAndError, code);
    EXPECT_EQ(code, 127);
}

TEST(CommandTest, TimeOutThenKill) {
    Command_t cmd("sleep 30", false);
    Process_t p = cmd.Execute();
    EXPECT_GT(p.GetProcessId(), 0);
    int code = -99;
    auto start = Clock::now();
    // A limited wait that runs out returns false after at least its limit and leaves the code as
    // it was (-99).
    EXPECT_FALSE(p.WaitFor(100, code));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(code, -99);
    EXPECT_TRUE(p.IsRunning());
    p.Kill(SIGKILL);
    ASSERT_TRUE(p.WaitFor(10000, code));
    // A child ended by a signal is reported as 128 plus the signal number.
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_FALSE(p.IsRunning());
    EXPECT_TRUE(p.WaitFor(1, code));  // asking again gives the same end
    EXPECT_EQ(code, 128 + SIGKILL);
}

TEST(CommandTest, KillFromAnotherThreadWhileWaitingWithoutLimit) {
    Process_t p = Command_t("sleep 30", false).Execute();
    int code = -99;
    bool ended = false;
    // The 50 ms sleep lets the waiter be blocked in an unlimited wait before Kill, so the kill
    // from this thread must wake it.
    std::thread waiter([&] { ended = p.WaitFor(0, code); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = Clock::now();
    p.Kill(SIGTERM);
    waiter.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 128 + SIGTERM);
}

TEST(CommandTest, LargeOutputDoesNotBlockTheChild) {
    int code = -99;
    // 3,000,000 bytes must all arrive within the 10 s wait, so output is expected to be read while
    // the child still runs.
    std::string out = RunLine("head -c 3000000 /dev/zero", true, Command_t::OutputAndError, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.size(), 3000000u);
}

TEST(CommandTest, CapturedOutputIsBounded) {
    Command_t cmd("head -c 20000000 /dev/zero", true);
    cmd.RedirectOutput();
    Process_t p = cmd.Execute();
    int code = -99;
    ASSERT_TRUE(p.WaitFor(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.IsOutputTruncated());
    // The child still exits with 0, while the text stops at exactly MaxCapturedBytes and the
    // truncation flag is set.
    EXPECT_EQ(p.GetOutputText().GetLength(), Process_t::MaxCapturedBytes);
}

TEST(CommandTest, ChildGetsNoStrayDescriptorsAndNoInput) {
    // Descriptor 57 is open without close-on-exec, so only the library can keep it out of the
    // child's listing.
    int leaked = dup2(open("/dev/null", O_RDONLY), 57);  // deliberately without close-on-exec
    ASSERT_EQ(leaked, 57);
    int code = -99;
    std::string fds = RunLine("ls /proc/self/fd", false, Command_t::OutputAndError, code);
    close(57);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fds.find("57"), std::string::npos) << fds;
    // Standard input is /dev/null: cat ends at once.
    EXPECT_EQ(RunLine("cat", false, Command_t::OutputAndError, code), "");
    EXPECT_EQ(code, 0);
}

TEST(CommandTest, ChildStartsWithDefaultSignalHandling) {
    // SIGPIPE is ignored and SIGUSR1 blocked in the parent; both are restored before the checks,
    // so a failed check leaves the process as it was.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    int code = -99;
    std::string status = RunLine("grep -E '^Sig(Ign|Blk)' /proc/self/status", false, Command_t::OutputAndError, code);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    size_t ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    // After "SigIgn:\t" (8 characters) come 16 hex digits; bit SIGPIPE-1 of that mask is SIGPIPE.
    unsigned long long mask = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST(CommandTest, NoZombieWhenTheProcessIsDroppedAfterExit) {
    pid_t pid;
    {
        Process_t p = Command_t("true", false).Execute();
        pid = p.GetProcessId();
        Process_t copy = p;  // copies share: only the last one reaps
        // Wait until the child has exited, without reaping it: that is the handle's job.
        siginfo_t info{};
        // WNOWAIT leaves the exited child unreaped, so reaping it is left to the handles.
        ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    }
    int status;
    // ECHILD after the scope shows the child was reaped when the last copy went away.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(CommandTest, NoZombieWhenTheProcessIsDroppedWhileRunning) {
    pid_t pid;
    {
        Command_t cmd("sh -c 'sleep 0.3; head -c 500000 /dev/zero'", false);
        cmd.RedirectOutput();
        // The handle is a temporary and is dropped while the child still sleeps, with 500,000
        // bytes of output still to come.
        pid = cmd.Execute().GetProcessId();
    }
    // The background reaper drains the output so the child can finish, then reaps it.
    bool gone = false;
    // Polls up to 200 × 50 ms, 10 s in all, for the child's /proc entry to vanish.
    for (int i = 0; i < 200 && !gone; ++i) {
        usleep(50 * 1000);
        gone = access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
    }
    EXPECT_TRUE(gone);
}

TEST(CommandTest, NotRedirectedGivesEmptyOutput) {
    Process_t p = Command_t("true", true).Execute();
    int code = -99;
    ASSERT_TRUE(p.WaitFor(10000, code));
    EXPECT_EQ(code, 0);
    // Without redirection, the stream reports end at once.
    EXPECT_EQ(p.GetStandardOutput().Read(), -1);
}

TEST(CommandTest, NullProcessIsReported) {
    Process_t p;
    int code;
    EXPECT_TRUE(p.IsNull());
    // A default-built handle is null, and waiting on it throws instead of waiting.
    EXPECT_THROW(p.WaitFor(1, code), KaPaxMsg::IllegalStateError_t);
}
