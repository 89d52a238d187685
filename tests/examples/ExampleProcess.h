// Test support for the example programs: one program run as a child process on loopback, its
// standard output read line by line, its standard error kept in a file; a free loopback port and
// the SHA-256 of a text.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include "KaPaxIo/FileDescriptor_t.h"

extern char** environ;

namespace KaNuvExampleTest {

inline std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A TCP port that was free a moment ago on 127.0.0.1; 0 when none could be had.
inline int FreePort() {
    KaPaxIo::FileDescriptor_t fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The SHA-256 of `bytes` in lower-case hexadecimal.
inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char Digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += Digits[b >> 4];
        out += Digits[b & 15];
    }
    return out;
}

// One running example program: started with its arguments, its port read from the line
// "<name> listening on <port>" that it prints (waited for at most `firstLineWait`; 0 reads no line).
class ExampleProcess {
public:
    ExampleProcess(const char* program, const std::string& name, std::vector<std::string> args, const std::string& home,
                   std::chrono::milliseconds firstLineWait = std::chrono::seconds(30)) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        readEnd_ = KaPaxIo::FileDescriptor_t(out[0]);
        KaPaxIo::FileDescriptor_t writeEnd(out[1]);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"KANUV_HOME=" + home};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("KANUV_HOME=")) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        errFile_ = home + "/" + name + std::to_string(counter_++) + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
        posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Only the child writes to the pipe now: its end reads as the end of the output.
        writeEnd.Reset();
        if (pid_ <= 0) return;
        waited_ = std::async(std::launch::async, [pid = pid_] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        });
        if (firstLineWait.count() <= 0) return;
        const std::string line = ReadLine(firstLineWait);
        firstLine_ = line;
        const std::string prefix = name + " listening on ";
        if (line.starts_with(prefix) && line.size() > prefix.size() &&
            line.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            port_ = std::stoi(line.substr(prefix.size()));
    }
    ~ExampleProcess() {
        if (pid_ > 0 && waited_.valid() && waited_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ::kill(pid_, SIGKILL);
    }
    ExampleProcess(const ExampleProcess&) = delete;
    ExampleProcess& operator=(const ExampleProcess&) = delete;

    // 0 when it did not say it listens.
    int Port() const { return port_; }
    // -1 when it could not be started.
    pid_t Pid() const { return pid_; }
    // The first line it printed (read while starting).
    const std::string& FirstLine() const { return firstLine_; }
    // Sends `signal`; the exit code when the process ended within `limit`, else -1. Once it has
    // ended, the same code again, and no signal goes to the process number it had.
    int Stop(int signal, std::chrono::milliseconds limit) {
        if (!waited_.valid()) return exitCode_;
        ::kill(pid_, signal);
        return Exit(limit);
    }
    // Ends within `limit` without being told: the exit code, else -1.
    int Exit(std::chrono::milliseconds limit) {
        if (!waited_.valid()) return exitCode_;
        if (waited_.wait_for(limit) != std::future_status::ready) return -1;
        const int status = waited_.get();
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }
    // A line of its standard output (without the newline), "" after the time-out or the end.
    std::string ReadLine(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{readEnd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buffer[512];
            const ssize_t n = ::read(readEnd_.Get(), buffer, sizeof buffer);
            if (n <= 0) return "";
            buffered_.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string Errors() const { return ReadFile(errFile_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    // Once the process has ended and been waited for.
    int exitCode_ = -1;
    KaPaxIo::FileDescriptor_t readEnd_;
    std::string buffered_;
    std::string firstLine_;
    std::string errFile_;
    std::future<int> waited_;
    static inline std::atomic<int> counter_{0};
};

}  // namespace KaNuvExampleTest
