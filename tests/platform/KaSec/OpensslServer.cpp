/*
 * Runs `openssl s_server` as a child process for TLS tests. The constructor picks a free loopback
 * port, spawns the process with its standard streams on /dev/null, then probes the port until a
 * connection succeeds or 10 seconds pass. Kill sends SIGKILL and reaps the child; the destructor
 * calls it.
 */
#include "platform/KaSec/OpensslServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace KaSecTest {

namespace {

// The kernel assigns a port to a bound socket, which is then closed so s_server can take the port.
// The result is 0 if bind or getsockname fails.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Readiness probe: true once a plain TCP connect to the port succeeds.
bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// The shell's `command -v` exits 0 only when openssl is found on PATH.
bool OpensslServer::Available() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

OpensslServer::OpensslServer(const std::string& certificateFile, const std::string& keyFile,
                             const std::vector<std::string>& extra) {
    port_ = FreePort();
    std::vector<std::string> args = {
        "openssl", "s_server",      "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_),
        "-cert",   certificateFile, "-key",   keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers point into args, which lives until posix_spawnp has copied them; the list ends
    // with nullptr as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // If the spawn fails, pid_ becomes -1, the wait loop is skipped and IsRunning stays false.
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < until) {
        // The probe connection itself is one s_server serves and drops.
        ready_ = Accepts(port_);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A second call, such as the destructor after an explicit Kill, returns here. waitpid reaps the
// child so it does not linger as a zombie.
void OpensslServer::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

OpensslServer::~OpensslServer() { Kill(); }

}  // namespace KaSecTest
