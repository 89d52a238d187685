// The test proxy program killed with SIGKILL while a node's administration channel to it is open:
// the node's side of the channel closes, leaves the node's dispatcher and pools, and the node's
// descriptors are back to their count.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>
#include "KaNuvHttp/address/AddressTestSupport.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/RcNode.h"

extern char** environ;

namespace {

using KaNuvDisTest::WaitFor;

// Sockets among the descriptors the process holds open.
int OpenSockets() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).starts_with("socket:"))
                ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// The proxy program as a child, its standard output read line by line.
class ProxyChild {
public:
    explicit ProxyChild(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ProxyChild() {
        Kill();
        if (out_ >= 0) ::close(out_);
    }
    bool Started() const { return pid_ > 0; }
    // The next line within `timeoutMs`, or "".
    std::string Line(int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

TEST(ReverseChannelKillTest, AKilledProxyEndsTheNodesChannelAndLeavesNothingOnTheNode) {
    KaNuvServerTest::ConfigKeys configKeys;
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node proxyCert = pki.Issue("proxy-core");
    const KaSecTest::TestPki::Node nodeCert = pki.Issue("node-a");
    KaNuvRcTest::Node node(pki, &nodeCert);
    ProxyChild proxy(
        {KANUV_RCPROXY, KaNuvHttpTest::TestRoot(), proxyCert.certificateFile, proxyCert.keyFile, pki.GetCaFile()});
    ASSERT_TRUE(proxy.Started());
    const std::string port = proxy.Line();
    ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
    const int socketsBefore = OpenSockets();
    {
        // The node's pool keeps its first socket set (and its threads) for good: counted before.
        KaNuvServerTest::RawClient warmUp(node.Server().GetPort());
        ASSERT_TRUE(warmUp.Send("GET /Brantholm/Kavelin/NUV/ping HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(warmUp.ReadUntil("\r\n").rfind("HTTP/1.1 200", 0), 0u);
    }
    // The server's end of the warm-up connection is closed after it has left the pool's count.
    ASSERT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 0 && OpenSockets() == socketsBefore; },
                        std::chrono::seconds(20)))
        << OpenSockets() << " sockets, " << socketsBefore << " before";
    const int descriptors = KaNuvRcTest::OpenDescriptors();
    const int threads = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);

    ASSERT_NE(node.Open({"https://127.0.0.1:" + port.substr(5) + "/"}, "proxy-core"), nullptr);
    EXPECT_EQ(proxy.Line(), "record turned");
    EXPECT_EQ(node.Pool()->GetCounter(), 1);
    EXPECT_EQ(node.Server().GetOpenConnectionCount(), 1);
    EXPECT_GT(KaNuvRcTest::OpenDescriptors(), descriptors);

    proxy.Kill();
    EXPECT_TRUE(WaitFor([&] { return node.Pool()->GetCounter() == 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(WaitFor([&] { return node.Server().GetOpenConnectionCount() == 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threads, std::chrono::seconds(20)))
        << KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName) << " " << threads;
    EXPECT_EQ(node.Client()->GetPooledCount(), 0);
    EXPECT_EQ(node.Client()->GetReverseConnectionPool().GetKeyCount(), 0);
    EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= descriptors; }, std::chrono::seconds(20)))
        << KaNuvRcTest::OpenDescriptors() << " open, " << descriptors << " before";
}

}  // namespace
