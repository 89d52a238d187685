/*
 * Starts a child process from a command line. Execute checks the line and builds an argv, either
 * /bin/sh -c line or the words from Split. When output is redirected, it opens a close-on-exec
 * pipe for the child's standard output and possibly its error. It then spawns the child with
 * posix_spawn, using attributes and file actions that SpawnSetup releases on every exit path. On
 * success the parent's write end is closed, and the pid and read end go to Process_t; any earlier
 * failure throws.
 */
#include "KaPaxCmd/Command_t.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

// Handed to the spawn calls so the child gets this process's environment.
extern char** environ;

namespace KaPaxCmd {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Command_t::Command_t(const KaPaxStr::String_t& commandLine, bool shell) : line_(commandLine), shell_(shell) {}

// Example: a"b c" 'd\e' gives "ab c" and "d\e"; "" gives one empty argument because a quote sets
// started, while blanks alone give none.
std::vector<std::string> Command_t::Split(const KaPaxStr::String_t& commandLine) {
    std::vector<std::string> args;
    std::string current;
    bool started = false;
    char quote = 0;
    std::string_view s = commandLine.View();
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                current += c;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\'))
                current += s[++i];
            else
                current += c;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (started) args.push_back(std::move(current));
            current.clear();
            started = false;
        } else if (c == '"' || c == '\'') {
            quote = c;
            started = true;
        } else {
            current += c;
            started = true;
        }
    }
    if (quote) throw KaPaxMsg::IllegalArgumentError_t("Unterminated quote in command line");
    if (started) args.push_back(std::move(current));
    return args;
}

Process_t Command_t::Execute() const {
    std::string_view line = line_.View();
    if (line_.IsNull() || line_.Trim().IsEmpty()) throw KaPaxMsg::IllegalArgumentError_t("Empty command line");
    if (line.size() > static_cast<size_t>(MaxCommandLineBytes))
        throw KaPaxMsg::IllegalArgumentError_t("Command line too long");
    // argv entries are C strings, so anything after a NUL would be silently cut off.
    if (line.find('\0') != std::string_view::npos)
        throw KaPaxMsg::IllegalArgumentError_t("Command line contains a NUL byte");

    std::vector<std::string> args =
        shell_ ? std::vector<std::string>{"/bin/sh", "-c", std::string(line)} : Split(line_);
    // Split can yield an empty first word, for example from "", and there is nothing to run then.
    if (args.empty() || args[0].empty()) throw KaPaxMsg::IllegalArgumentError_t("Empty command line");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // argv points into args' strings, so args must stay alive and unchanged until the spawn call
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    KaPaxIo::FileDescriptor_t readEnd, writeEnd;
    if (mode_ != NoRedirect) {
        int fds[2];
        // Close-on-exec from the start, so no other child started meanwhile inherits them.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::string text = std::string("Cannot create pipe: ") + std::strerror(errno);
            throw KaPaxIo::IOException_t(text.c_str());
        }
        readEnd.Reset(fds[0]);
        writeEnd.Reset(fds[1]);
    }

    SpawnSetup setup;
    // The child never reads this process's standard input.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (writeEnd) {
        // The copy made by dup2 lacks close-on-exec, so the child keeps it as descriptor 1 while
        // the original closes at exec.
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), 1);
        if (mode_ == OutputAndError) posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), 2);
    }
    // Descriptors some other code opened without close-on-exec stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The child starts with no blocked signals and the usual dispositions, whatever
    // this process (a server ignoring SIGPIPE, say) has set for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // /bin/sh is a full path for posix_spawn; otherwise posix_spawnp looks args[0] up along PATH.
    int rc = shell_ ? posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ)
                    : posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    // The spawn calls return the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        std::string text = "Cannot run '" + args[0] + "': " + std::strerror(rc);
        if (rc == ENOENT) throw KaPaxIo::FileNotFoundException_t(text.c_str());
        throw KaPaxIo::IOException_t(text.c_str());
    }
    // Closes the parent's copy, so the read end sees end-of-file once the child's copies are gone.
    writeEnd.Reset();
    // readEnd is empty when output was not redirected.
    return Process_t(pid, std::move(readEnd));
}

}  // namespace KaPaxCmd
