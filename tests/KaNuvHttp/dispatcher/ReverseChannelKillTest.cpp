// The test proxy program killed with SIGKILL while a node's administration channel to it is open,
// and again while 20 CONNECT tunnels relay through it onto the node's data channels: the node's side
// of every channel closes, leaves the node's dispatcher and pools, and the node's descriptors and
// threads are back to their count.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/address/AddressTestSupport.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ProxyChild.h"
#include "KaNuvHttp/support/RcNode.h"
#include "KaNuvHttp/support/TunnelClient.h"

namespace {

using KaNuvDisTest::WaitFor;
using KaNuvRcTest::ProxyChild;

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

// A node, the proxy program as its child process, and what the node held before any channel: its
// pool keeps its first socket set (and its threads) for good, so a warm-up connection makes it first.
class ReverseChannelKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyCert = pki.Issue("proxy-core");
        nodeCert = pki.Issue("node-a");
        node = std::make_unique<KaNuvRcTest::Node>(pki, &nodeCert);
        proxy = std::make_unique<ProxyChild>(std::vector<std::string>{
            KANUV_RCPROXY, KaNuvHttpTest::TestRoot(), proxyCert.certificateFile, proxyCert.keyFile, pki.GetCaFile()});
        ASSERT_TRUE(proxy->Started());
        const std::string port = proxy->Line();
        ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
        proxyPort = std::stoi(port.substr(5));
        proxyUri = "https://127.0.0.1:" + std::to_string(proxyPort) + "/";
        const int socketsBefore = OpenSockets();
        {
            KaNuvServerTest::RawClient warmUp(node->Server().GetPort());
            ASSERT_TRUE(warmUp.Send("GET /Brantholm/Kavelin/NUV/ping HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
            EXPECT_EQ(warmUp.ReadUntil("\r\n").rfind("HTTP/1.1 200", 0), 0u);
        }
        // The server's end of the warm-up connection is closed after it has left the pool's count.
        ASSERT_TRUE(WaitFor([&] { return node->Pool()->GetCounter() == 0 && OpenSockets() == socketsBefore; },
                            std::chrono::seconds(20)))
            << OpenSockets() << " sockets, " << socketsBefore << " before";
        descriptors = KaNuvRcTest::OpenDescriptors();
        threads = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    }

    // Once the proxy is dead: the node's channels have closed and left its dispatcher and pools,
    // and its threads and descriptors are back to their count.
    void ExpectNothingLeftOnTheNode() {
        EXPECT_TRUE(WaitFor([&] { return node->Pool()->GetCounter() == 0; }, std::chrono::seconds(20)))
            << node->Pool()->GetCounter();
        EXPECT_TRUE(WaitFor([&] { return node->Server().GetOpenConnectionCount() == 0; }, std::chrono::seconds(20)))
            << node->Server().GetOpenConnectionCount();
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threads, std::chrono::seconds(20)))
            << KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName) << " " << threads;
        EXPECT_EQ(node->Client()->GetPooledCount(), 0);
        EXPECT_EQ(node->Client()->GetReverseConnectionPool().GetKeyCount(), 0);
        EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= descriptors; }, std::chrono::seconds(20)))
            << KaNuvRcTest::OpenDescriptors() << " open, " << descriptors << " before";
    }

    KaNuvServerTest::ConfigKeys configKeys;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyCert;
    KaSecTest::TestPki::Node nodeCert;
    std::unique_ptr<KaNuvRcTest::Node> node;
    std::unique_ptr<ProxyChild> proxy;
    int proxyPort = 0;
    std::string proxyUri;
    int descriptors = 0;
    int threads = 0;
};

TEST_F(ReverseChannelKillTest, AKilledProxyEndsTheNodesChannelAndLeavesNothingOnTheNode) {
    ASSERT_NE(node->Open({proxyUri}, "proxy-core"), nullptr);
    EXPECT_EQ(proxy->Line(), "record turned");
    EXPECT_EQ(node->Pool()->GetCounter(), 1);
    EXPECT_EQ(node->Server().GetOpenConnectionCount(), 1);
    EXPECT_GT(KaNuvRcTest::OpenDescriptors(), descriptors);

    proxy->Kill();
    ExpectNothingLeftOnTheNode();
}

using KaNuvRcTest::TunnelClient;

TEST_F(ReverseChannelKillTest, AKilledProxyEnds20RelayingPairsAndLeavesNothingOnTheNode) {
    constexpr int Pairs = 20;
    const KaSecTest::TestPki::Node clientCert = pki.Issue("tunnel-client");
    // The node's reverse-channel handler opens the data channels the proxy asks for.
    KaNuvHttp::NUVReverseChannelHandler dataChannels(node->Dispatcher());
    node->Dispatcher().Register(&dataChannels);
    const std::shared_ptr<void> deregister(nullptr, [&](void*) { node->Dispatcher().Deregister(&dataChannels); });
    ASSERT_NE(node->Open({proxyUri}, "proxy-core"), nullptr);
    ASSERT_EQ(proxy->Line(), "record turned");

    // Each tunnel answers through the node before the next one is made.
    std::vector<std::unique_ptr<TunnelClient>> tunnels;
    for (int i = 0; i < Pairs; ++i) {
        tunnels.push_back(std::make_unique<TunnelClient>(proxyPort, pki, clientCert));
        ASSERT_EQ(tunnels.back()->Connect(node->Key()).rfind("HTTP/1.1 200", 0), 0u) << "tunnel " << i;
        ASSERT_EQ(tunnels.back()->Ping().rfind("HTTP/1.1 200", 0), 0u) << "tunnel " << i;
    }
    // The node serves its administration channel and one data channel per tunnel.
    EXPECT_EQ(node->Pool()->GetCounter(), Pairs + 1);

    // All of them relay when the proxy dies.
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> relaying;
    for (auto& tunnel : tunnels) {
        relaying.emplace_back([&, t = tunnel.get()] {
            // Bounded: the proxy's death ends every tunnel, the stop flag the rest.
            for (int round = 0; round < 100000 && !stop.load(); ++round) {
                if (t->Ping().rfind("HTTP/1.1 200", 0) != 0) return;
                ++answered;
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return answered.load() >= 5 * Pairs; }, std::chrono::seconds(20))) << answered.load();
    proxy->Kill();
    stop.store(true);
    for (std::thread& t : relaying) t.join();
    tunnels.clear();
    ExpectNothingLeftOnTheNode();
}

}  // namespace
