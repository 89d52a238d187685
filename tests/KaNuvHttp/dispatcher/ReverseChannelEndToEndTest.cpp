// A node whose server is created with reverse administration channels enabled and the test proxy
// (support/RcProxyHarness.h) named in "RC_CHANNELS": the dispatcher's reverse-channel handler and its
// establisher open the channel, the status page reports it, the proxy's requests reach the node's
// handlers; a proxy that stops, or is killed, leaves the channel "CONNECTION BROKEN", and the
// channel comes back once the proxy does.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/address/AddressTestSupport.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ProxyChild.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr const char* ProxyId = "proxy-core";
constexpr const char* BindAddress = "127.0.0.2";

// A proxy entry that takes each connection and never answers: a worker that tries it stays in its
// attempt until the entry is released, which resets the connections it holds and every later one.
class SilentProxy {
public:
    SilentProxy() {
        // Not inherited by the proxy program the tests start: a reset must reach the peer.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            // Bounded by the test's end, which stops it.
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                if (released_)
                    Reset(fd);
                else
                    held_.push_back(fd);
            }
        });
    }
    ~SilentProxy() {
        stop_ = true;
        acceptor_.join();
        Release();
        ::close(listener_);
    }
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    int Port() const { return port_; }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        for (int fd : held_) Reset(fd);
        held_.clear();
    }

private:
    static void Reset(int fd) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    bool released_ = false;
    std::vector<int> held_;
};

class ReverseChannelEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyCert = pki.Issue(ProxyId);
        nodeCert = pki.Issue("node-a");
    }
    void TearDown() override {
        if (!dispatcher) return;
        dispatcher->RemoveAllServers();
        // The dispatcher's implementation may outlive this handle: it lets go of the handler now.
        dispatcher->Deregister(&ok);
        dispatcher.reset();
    }

    KaNuvRcTest::RcProxySettings ProxySettings(int port = 0) {
        KaNuvRcTest::RcProxySettings s;
        s.certificateFile = proxyCert.certificateFile;
        s.keyFile = proxyCert.keyFile;
        s.caFile = pki.GetCaFile();
        s.port = port;
        return s;
    }
    static std::string Key(int port) { return "127.0.0.1:" + std::to_string(port); }

    // The node: its server's creating configuration enables the channels and names the proxies;
    // adding the server to the dispatcher starts them.
    void StartNode(const std::string& channels, std::vector<std::pair<std::string, std::string>> more = {}) {
        std::vector<std::pair<std::string, std::string>> keys = {
            {"SSL_OWN_CERTIFICATE_FILENAME", nodeCert.certificateFile},
            {"SSL_PRIVATE_KEY_FILENAME", nodeCert.keyFile},
            {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()},
            {"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"},
            // "127.0.0.1" is the local host, whose servers get no reverse channels.
            {"SERVER_BIND_ADDR", BindAddress},
            {"RC_CHANNELS", channels}};
        keys.insert(keys.end(), more.begin(), more.end());
        server = KaNuvServerTest::MakeServer(keys, "rcnode");
        dispatcher = std::make_unique<KaNuvHttp::Dispatcher>(KaPaxConfig::Configuration_t(), true, false);
        dispatcher->Register(&ok);
        ASSERT_TRUE(dispatcher->AddServer(server, false));
        ASSERT_TRUE((*dispatcher)->IsRcProxyCreated());
    }
    std::string NodeKey() { return std::string(BindAddress) + ":" + std::to_string(server.GetPort()); }

    // The reverse-channel report of the node's dispatcher.
    std::string Report() {
        const auto handler = (*dispatcher)->GetReverseChannelHandler();
        if (!handler) return "<no handler>";
        KaPaxIo::CharArrayOutputStream_t out;
        handler->WriteServerInfo(out, false, true);
        return out.ToCharArray().ToStdString();
    }
    // The report's line of the proxy on `port` starts with its state's text.
    bool LineIs(int port, const std::string& text) {
        const std::string report = Report();
        return report.find("  " + Key(port) + " \t" + text) != std::string::npos;
    }
    bool Opened(int port) { return LineIs(port, ProxyId + std::string("  ")); }
    // The failure count on the report's line of the proxy on `port` ("text (N) \t..."); -1 when the
    // line shows none.
    int Failures(int port) {
        const std::string report = Report();
        const size_t line = report.find("  " + Key(port) + " \t");
        if (line == std::string::npos) return -1;
        const size_t end = report.find(" \t", line + Key(port).size() + 4);
        const size_t open = report.rfind(" (", end);
        if (end == std::string::npos || open == std::string::npos || open < line) return -1;
        return std::atoi(report.substr(open + 2).c_str());
    }

    KaNuvServerTest::ConfigKeys configKeys;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyCert;
    KaSecTest::TestPki::Node nodeCert;
    KaNuvDisTest::OkHandler ok;
    KaNuvHttp::HttpServer server;
    std::unique_ptr<KaNuvHttp::Dispatcher> dispatcher;
};

// The first attempt goes out at once: only a failed one waits the retry interval (a minute here),
// far longer than a connection and a handshake take even on a busy machine.
TEST_F(ReverseChannelEndToEndTest, TheChannelOpensWithoutWaitingARetryIntervalIsReportedAndServesTheProxy) {
    KaNuvRcTest::RcProxy proxy(ProxySettings());
    const auto start = Clock::now();
    StartNode(Key(proxy.Port()) + "," + ProxyId, {{"RETRY_INTERVAL", "60"}});
    ASSERT_TRUE(WaitFor([&] { return Opened(proxy.Port()); }, std::chrono::seconds(30))) << Report();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(proxy.WaitRecords(1));
    EXPECT_EQ(proxy.Records()[0].outcome, "turned");
    EXPECT_EQ(proxy.Records()[0].peerId, "node-a");

    // The proxy's requests reach the node's handlers over the channel.
    EXPECT_EQ(proxy.Get(NodeKey(), "/any/thing"), "200 ok");
    // The status page, fetched over the channel too, carries the report: its group, heading and the
    // proxy's line.
    const std::string page = proxy.Get(NodeKey(), "/Brantholm/Kavelin/NUV/status");
    EXPECT_NE(page.find(" Opened from " + std::string(BindAddress)), std::string::npos) << page;
    EXPECT_NE(page.find("  " + Key(proxy.Port()) + " \t" + ProxyId + "  "), std::string::npos) << page;
}

TEST_F(ReverseChannelEndToEndTest, AStoppedProxyLeavesTheChannelBrokenAndItReopensOneIntervalAfterTheFailedAttempt) {
    auto proxy = std::make_unique<KaNuvRcTest::RcProxy>(ProxySettings());
    const int port = proxy->Port();
    SilentProxy silent;
    // One worker: after the channel it stays in its attempt on the silent entry, so the broken
    // channel's state holds until the silent entry lets it go.
    StartNode(Key(port) + "," + ProxyId + ";" + Key(silent.Port()), {{"RETRY_INTERVAL", "2"}});
    ASSERT_TRUE(
        WaitFor([&] { return Opened(port) && LineIs(silent.Port(), "Trying to connect "); }, std::chrono::seconds(10)))
        << Report();

    proxy.reset();
    ASSERT_TRUE(WaitFor([&] { return LineIs(port, "CONNECTION BROKEN ("); }, std::chrono::seconds(10))) << Report();
    EXPECT_NE(Report().find(" Pending from "), std::string::npos) << Report();

    // The worker is free: its attempt on the stopped proxy is refused.
    silent.Release();
    // (The worker waits out the interval holding the proxy: "Trying to connect", still counted.)
    ASSERT_TRUE(WaitFor([&] { return Failures(port) == 1; }, std::chrono::seconds(10))) << Report();
    const auto refused = Clock::now();
    proxy = std::make_unique<KaNuvRcTest::RcProxy>(ProxySettings(port));
    ASSERT_EQ(proxy->Port(), port);
    ASSERT_TRUE(WaitFor([&] { return Opened(port); }, std::chrono::seconds(20))) << Report();
    const auto after = Clock::now() - refused;
    // One retry interval after the refused attempt, not sooner (the refusal was seen a little after
    // it ended); not the default minute either, with room for a busy machine's connection and
    // handshake.
    EXPECT_GT(after, std::chrono::milliseconds(1500));
    EXPECT_LT(after, std::chrono::seconds(8));
    // The node counts the channel open once it has sent the turn-around; the proxy takes the
    // channel when those bytes arrive.
    std::string answer;
    EXPECT_TRUE(
        WaitFor([&] { return (answer = proxy->Get(NodeKey(), "/again")) == "200 ok"; }, std::chrono::seconds(10)))
        << answer;
}

// The node sees the loss on its socket when the killed proxy's end is reset, not when keep-alive
// probes (hours apart by default) find the peer gone.
TEST_F(ReverseChannelEndToEndTest, AKilledProxyLeavesTheChannelBrokenAtOnceAndItComesBackAfterTheRestart) {
    const auto child = [&](int port) {
        std::vector<std::string> args = {KANUV_RCPROXY, KaNuvHttpTest::TestRoot(), proxyCert.certificateFile,
                                         proxyCert.keyFile, pki.GetCaFile()};
        if (port > 0) args.push_back(std::to_string(port));
        return std::make_unique<KaNuvRcTest::ProxyChild>(args);
    };
    auto proxy = child(0);
    ASSERT_TRUE(proxy->Started());
    const std::string line = proxy->Line();
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    const int port = std::stoi(line.substr(5));
    SilentProxy silent;
    StartNode(Key(port) + "," + ProxyId + ";" + Key(silent.Port()), {{"RETRY_INTERVAL", "1"}});
    ASSERT_TRUE(
        WaitFor([&] { return Opened(port) && LineIs(silent.Port(), "Trying to connect "); }, std::chrono::seconds(10)))
        << Report();
    EXPECT_EQ(proxy->Line(), "record turned");

    // Nothing closes the channel in order: the node learns of the loss from its socket.
    proxy->Kill();
    const auto killed = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return LineIs(port, "CONNECTION BROKEN ("); }, std::chrono::seconds(30))) << Report();
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(5));

    proxy = child(port);
    ASSERT_TRUE(proxy->Started());
    ASSERT_EQ(proxy->Line(), "port " + std::to_string(port));
    silent.Release();
    ASSERT_TRUE(WaitFor([&] { return Opened(port); }, std::chrono::seconds(20))) << Report();
    EXPECT_EQ(proxy->Line(), "record turned");
}

}  // namespace
