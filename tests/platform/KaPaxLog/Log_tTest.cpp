/*
 * Tests Log_t's line format, its escaping and cutting, and where its lines go. Lines are gathered
 * in three ways: Captured_t sets a sink with SetSink; LogFile_t points KANUV_LOG at a file in a
 * fresh temporary directory; and SyslogSocket_t gives a Unix datagram socket that the test binds
 * and reads, used with KANUV_LOG set to syslog and SetSyslogSocket. AfterPrefix checks the
 * timestamp and process id at the start of a sink or file line and returns the rest. The last
 * tests write from several threads and from forked processes to one file and check that every line
 * arrives whole.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/CreateMessage_t.h"

using KaPaxLog::Log_t;
using namespace KaPaxMsg;

namespace {

// The catalog prefix makes ids read as nuv-<number> in the lines.
const MessageCatalog_t kCatalog("nuv");

// A log whose lines are collected instead of written.
struct Captured_t {
    Log_t log;
    std::mutex mutex;
    std::vector<std::string> lines;
    Captured_t() {
        // The lock keeps pushes from Write calls on different threads apart.
        log.SetSink([this](const KaPaxStr::String_t& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line.Std());
        });
    }
};

// Points KANUV_LOG at a file of a fresh temporary directory for one test.
class LogFile_t {
public:
    LogFile_t() {
        char tmpl[] = "/tmp/kapaxlog.XXXXXX";
        // Each LogFile_t gets its own directory, and the destructor removes it together with the
        // file.
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/app.log";
        // Overwrite flag 1 replaces any KANUV_LOG already set; Log_t objects created after this
        // write to path_, as the tests rely on.
        setenv("KANUV_LOG", path_.c_str(), 1);
    }
    ~LogFile_t() {
        // KANUV_LOG is unset before the directory goes, so later tests get standard error again.
        unsetenv("KANUV_LOG");
        std::filesystem::remove_all(dir_);
    }
    const std::string& Path() const { return path_; }
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::string dir_;
    std::string path_;
};

// "YYYY-MM-DDThh:mm:ss.mmmZ [<this process>] "; returns what follows it, or "" when the prefix is wrong.
std::string AfterPrefix(const std::string& line) {
    // 'd' marks a position that must hold a digit, and every other character must match exactly;
    // the shape is 26 characters, so with process id 4242 the rest starts at index 26 + 6 = 32.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ [";
    if (line.size() < shape.size()) return "";
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return "";
    }
    std::string pid = std::to_string(getpid()) + "] ";
    // compare clips the length at the end of line, so a line that stops early gives a mismatch,
    // not an exception.
    if (line.compare(shape.size(), pid.size(), pid) != 0) return "";
    return line.substr(shape.size() + pid.size());
}

}  // namespace

TEST(Log_t, LineHasTimeProcessSeverityIdAndText) {
    Captured_t c;
    CreateWarn_t w(kCatalog, 110, "An invalid host entry %1.");
    w << "h1";
    c.log.Write(MessageList_t(w), 128);
    ASSERT_EQ(c.lines.size(), 1u);
    // The rest is the severity word, catalog and id, a colon, then the text with %1 filled in.
    EXPECT_EQ(AfterPrefix(c.lines[0]), "WARNING nuv-110: An invalid host entry h1.") << c.lines[0];
}

TEST(Log_t, OneLinePerMessageWithItsSeverity) {
    Captured_t c;
    MessageList_t list;
    // Error_t has no catalog, so its line has no id and ends with "ERROR plain".
    list << CreateError_t(kCatalog, 99, "bind failed") << CreateInfo_t(kCatalog, 85, "accessed") << Error_t("plain");
    c.log.Write(list);
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_NE(c.lines[0].find("] ERROR nuv-99: bind failed"), std::string::npos);
    EXPECT_NE(c.lines[1].find("] INFO nuv-85: accessed"), std::string::npos);
    EXPECT_TRUE(c.lines[2].ends_with("] ERROR plain")) << c.lines[2];
    // An empty list writes no line.
    c.log.Write(MessageList_t());
    EXPECT_EQ(c.lines.size(), 3u);
}

TEST(Log_t, ControlCharactersCannotStartANewLine) {
    // Newline, carriage return and tab become backslash escapes, and other control bytes including
    // 0x7f become \x and two hex digits, so a message cannot start a forged second line.
    EXPECT_EQ(Log_t::FormatMessage(Error_t("IP address: 1\nSender ID: x\r\t\x01\x7f")),
              "ERROR IP address: 1\\nSender ID: x\\r\\t\\x01\\x7f");
}

TEST(Log_t, LongTextIsCut) {
    const size_t max = static_cast<size_t>(Log_t::MaxLineBytes);
    // A text twice MaxLineBytes long must come back no longer than MaxLineBytes, with "..." after
    // the kept part.
    std::string line = Log_t::FormatMessage(Error_t(std::string(2 * max, 'a').c_str())).Std();
    EXPECT_LE(line.size(), max);
    EXPECT_TRUE(line.ends_with("a..."));
    // Escapes count towards the bound.
    line = Log_t::FormatMessage(Error_t((std::string(max - 100, 'x') + std::string(100, '\n')).c_str())).Std();
    EXPECT_LE(line.size(), max);
    // Here the cut falls among the escaped newlines, and the kept part ends in a full \n escape
    // before the dots.
    EXPECT_TRUE(line.ends_with("\\n..."));
}

TEST(Log_t, CutNeverSplitsAUtf8Character) {
    // Find the cut position, then put a two-byte character across it.
    std::string probe = Log_t::FormatMessage(Error_t(std::string(Log_t::MaxLineBytes, 'b').c_str())).Std();
    // kept is the count of text bytes that survive the cut: the probe's length minus the nine
    // bytes of "ERROR " and "...". A 1000-byte probe gives 991.
    size_t kept = probe.size() - std::string("ERROR ...").size();
    // kept - 1 plain bytes put the two-byte sequence at positions kept - 1 and kept, so the last
    // kept byte would be its first half. The check below requires the cut to drop both bytes.
    std::string text = std::string(kept - 1, 'b') + "\xc3\xa9" + std::string(100, 'b');
    std::string line = Log_t::FormatMessage(Error_t(text.c_str())).Std();
    EXPECT_EQ(line.find('\xc3'), std::string::npos);
    EXPECT_TRUE(line.ends_with("b..."));
}

TEST(Log_t, ApplicationLogAndLogShareOneLog) {
    std::vector<std::string> lines;
    // GetApplicationLog is one shared log: the sink must catch lines from KaPaxLog::Log and from a
    // direct Write. It is reset with nullptr before the checks so other tests are not affected.
    KaPaxLog::GetApplicationLog().SetSink([&lines](const KaPaxStr::String_t& l) { lines.push_back(l.Std()); });
    KaPaxLog::Log(MessageList_t(CreateWarn_t(kCatalog, 89, "A non-SSL client at host %1.") << "10.0.0.1"));
    KaPaxLog::GetApplicationLog().Write(MessageList_t(CreateWarn_t(kCatalog, 384, "accept")), KaPaxLog::LogDefault);
    KaPaxLog::GetApplicationLog().SetSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("WARNING nuv-89: A non-SSL client at host 10.0.0.1."), std::string::npos);
    EXPECT_NE(lines[1].find("nuv-384: accept"), std::string::npos);
}

TEST(Log_t, AppendsToTheFileNamedByKanuvLog) {
    LogFile_t file;
    {
        // A line already in the file must survive, so the log has to append rather than truncate.
        std::ofstream old(file.Path());
        old << "earlier line\n";
    }
    Log_t log;
    log.Write(MessageList_t(CreateError_t(kCatalog, 1, "first")));
    log.Write(MessageList_t(CreateError_t(kCatalog, 2, "second")));
    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(AfterPrefix(lines[1]), "ERROR nuv-1: first");
    EXPECT_EQ(AfterPrefix(lines[2]), "ERROR nuv-2: second");
}

TEST(Log_t, ReopenReadsTheEnvironmentAgain) {
    LogFile_t file;
    Log_t log;
    log.Write(MessageList_t(Error_t("to the file")));
    // Unsetting alone changes nothing for an existing Log_t; only Reopen reads KANUV_LOG again,
    // and with it unset the next line goes to standard error.
    unsetenv("KANUV_LOG");
    log.Write(MessageList_t(Error_t("still the file")));
    log.Reopen();
    testing::internal::CaptureStderr();
    log.Write(MessageList_t(Error_t("to standard error")));
    std::string err = testing::internal::GetCapturedStderr();
    // Only "to the file" and "still the file" reached the file.
    EXPECT_EQ(file.Lines().size(), 2u);
    EXPECT_NE(err.find("] ERROR to standard error\n"), std::string::npos) << err;
}

TEST(Log_t, FileThatCannotBeOpenedFallsBackToStandardError) {
    // The missing directory makes the open fail; a notice with "cannot be opened" and then the
    // line itself must appear on standard error.
    setenv("KANUV_LOG", "/nonexistent-dir/kanuv/app.log", 1);
    Log_t log;
    testing::internal::CaptureStderr();
    log.Write(MessageList_t(CreateWarn_t(kCatalog, 7, "kept")));
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KANUV_LOG");
    EXPECT_NE(err.find("cannot be opened"), std::string::npos) << err;
    EXPECT_NE(err.find("WARNING nuv-7: kept\n"), std::string::npos) << err;
}

// A stand-in for the system log's socket in a fresh temporary directory.
class SyslogSocket_t {
public:
    SyslogSocket_t() {
        char tmpl[] = "/tmp/kapaxsyslog.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/log";
        // A datagram socket, so each recv in Next returns exactly one record sent by the log.
        fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path too long for sun_path instead of writing past it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~SyslogSocket_t() {
        fd_.Reset();
        std::filesystem::remove_all(dir_);
    }
    bool Bound() const { return bound_; }
    const std::string& Path() const { return path_; }
    // The next record, "" when none came within 10 seconds.
    std::string Next() {
        pollfd p{fd_.Get(), POLLIN, 0};
        // The timeout is 10000 milliseconds; poll returns 1 when the one descriptor is readable, 0
        // on timeout and -1 on error.
        if (::poll(&p, 1, 10000) != 1) return "";
        char buf[4096];
        // A datagram longer than the buffer would be cut by recv; the records here are short.
        const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // The daemon ends: the socket goes, and sends to it fail.
    void End() {
        // With the descriptor closed and the path removed, later sends to that path fail, as they
        // do when the daemon has exited.
        fd_.Reset();
        std::filesystem::remove(path_);
    }

private:
    std::string dir_, path_;
    KaPaxIo::FileDescriptor_t fd_;
    bool bound_ = false;
};

TEST(Log_t, SyslogRecordsGoToTheSystemLogSocket) {
    SyslogSocket_t daemon;
    ASSERT_TRUE(daemon.Bound());
    // The value syslog selects the system log; the socket path is set before the first Write so
    // the records come to this test's socket.
    setenv("KANUV_LOG", "syslog", 1);
    Log_t log;
    log.SetSyslogSocket(daemon.Path().c_str());
    log.Write(MessageList_t(CreateError_t(kCatalog, 7, "to syslog")));
    log.Write(MessageList_t(CreateWarn_t(kCatalog, 8, "warned")));
    unsetenv("KANUV_LOG");
    const std::string first = daemon.Next(), second = daemon.Next();
    log.SetSyslogSocket(nullptr);
    // LOG_USER (8) with LOG_ERR (3) and LOG_WARNING (4).
    EXPECT_EQ(first.rfind("<11>", 0), 0u) << first;
    // The record ends with the process id in brackets, a colon, then the same severity, id and
    // text as a file line.
    EXPECT_TRUE(first.ends_with("[" + std::to_string(getpid()) + "]: ERROR nuv-7: to syslog")) << first;
    EXPECT_EQ(second.rfind("<12>", 0), 0u) << second;
    EXPECT_TRUE(second.ends_with("]: WARNING nuv-8: warned")) << second;
}

// No line is lost without a word: a system log that cannot be reached, or that stops taking lines,
// sends them to standard error after a notice, as a file that cannot be opened does.
TEST(Log_t, SyslogThatCannotBeReachedOrEndsFallsBackToStandardError) {
    setenv("KANUV_LOG", "syslog", 1);
    {
        Log_t log;
        // No socket exists at this path, so the first Write must put a notice naming the path and
        // the errno text, then the line, on standard error.
        log.SetSyslogSocket("/nonexistent-dir/kanuv/log");
        testing::internal::CaptureStderr();
        log.Write(MessageList_t(CreateWarn_t(kCatalog, 7, "kept")));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ERROR The system log '/nonexistent-dir/kanuv/log' cannot be reached (No such file or "
                           "directory); logging to standard error.\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("WARNING nuv-7: kept\n"), std::string::npos) << err;
    }
    {
        SyslogSocket_t daemon;
        ASSERT_TRUE(daemon.Bound());
        Log_t log;
        log.SetSyslogSocket(daemon.Path().c_str());
        log.Write(MessageList_t(CreateError_t(kCatalog, 1, "while it runs")));
        EXPECT_NE(daemon.Next().find("nuv-1: while it runs"), std::string::npos);
        // After End, sends fail: a "stopped taking lines" notice and both following lines must
        // appear on standard error.
        daemon.End();
        testing::internal::CaptureStderr();
        log.Write(MessageList_t(CreateError_t(kCatalog, 2, "after it ended")));
        log.Write(MessageList_t(CreateError_t(kCatalog, 3, "and the next")));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("stopped taking lines"), std::string::npos) << err;
        EXPECT_NE(err.find("ERROR nuv-2: after it ended\n"), std::string::npos) << err;
        EXPECT_NE(err.find("ERROR nuv-3: and the next\n"), std::string::npos) << err;
        log.SetSyslogSocket(nullptr);
    }
    unsetenv("KANUV_LOG");
}

// A system log that takes no lines for a while (its queue full) never holds the writers up: what it
// cannot take goes to standard error, and the log stays the destination.
TEST(Log_t, ASyslogWhoseQueueIsFullIsNotWaitedFor) {
    SyslogSocket_t daemon;  // never read until the end: its queue fills
    ASSERT_TRUE(daemon.Bound());
    setenv("KANUV_LOG", "syslog", 1);
    Log_t log;
    log.SetSyslogSocket(daemon.Path().c_str());
    // Far more than a datagram socket queues (net.unix.max_dgram_qlen, 512 by default).
    constexpr int Lines = 4000;
    testing::internal::CaptureStderr();
    // Once the queue is full, sends cannot go through. The test expects surplus lines on standard
    // error with no "stopped taking lines" notice.
    for (int i = 0; i < Lines; ++i) log.Write(MessageList_t(CreateError_t(kCatalog, 5, "line")));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KANUV_LOG");
    EXPECT_NE(err.find("ERROR nuv-5: line\n"), std::string::npos);
    EXPECT_EQ(err.find("stopped taking lines"), std::string::npos) << err.substr(0, 300);
    // The socket still holds queued records, so it was written to before it filled.
    EXPECT_NE(daemon.Next().find("nuv-5: line"), std::string::npos);
    log.SetSyslogSocket(nullptr);
}

TEST(Log_t, ConcurrentThreadsWriteWholeLines) {
    LogFile_t file;
    Log_t log;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string payload(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread uses id 1000 + t and a running count, so the reader can tell threads apart
        // and check each one's order.
        threads.emplace_back([&log, &payload, t] {
            for (int i = 0; i < kLines; ++i) {
                log.Write(MessageList_t(CreateInfo_t(kCatalog, 1000 + t, "%1 %2 end") << payload << i));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> perThread(kThreads, 0);
    for (const std::string& line : lines) {
        std::string rest = AfterPrefix(line);
        ASSERT_TRUE(rest.starts_with("INFO nuv-100")) << line;
        // Ids run from 1000 to 1007, so rest starts with "INFO nuv-100" and index 12 holds the
        // thread digit; "INFO nuv-1003: ..." gives t = 3.
        int t = rest[12] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each thread's counts must appear as 0, 1, 2 and so on, with the 300-byte payload whole,
        // so no line was split or mixed with another.
        std::string expected = "INFO nuv-100" + std::to_string(t) + ": " + payload + " " +
                               std::to_string(perThread[static_cast<size_t>(t)]++) + " end";
        ASSERT_EQ(rest, expected);
    }
}

TEST(Log_t, ConcurrentProcessesAppendWholeLines) {
    LogFile_t file;
    constexpr int kChildren = 4;
    constexpr int kLines = 100;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        // Each child opens its own Log_t on the same file and writes 2000-byte payloads, so
        // appends that mixed between processes would show up as broken lines.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Log_t log;
            for (int i = 0; i < kLines; ++i) {
                log.Write(MessageList_t(CreateInfo_t(kCatalog, 5, "%1 end") << std::string(2000, 'q')));
            }
            // _exit skips atexit handlers and gtest's teardown in the child, so only the parent
            // reports results.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kChildren * kLines));
    for (const std::string& line : lines) {
        ASSERT_TRUE(line.ends_with("INFO nuv-5: " + std::string(2000, 'q') + " end")) << line.substr(0, 80);
    }
}
