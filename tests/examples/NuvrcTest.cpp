// nuvrc in both roles, as built: a node behind a firewall reached through the proxy. As root the
// firewall is real: three network namespaces joined by veth pairs node-proxy and proxy-client,
// the proxy's namespace forwarding nothing and the node's namespace dropping every inbound
// connection it did not open (nft); elsewhere the same scenario runs on loopback
// with the node bound to 127.0.0.2, and the node's connection report shows that the client's
// requests came over data channels only.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "examples/ExampleProcess.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvExampleTest::FreePort;

namespace fs = std::filesystem;
using KaNuvExampleTest::ExampleProcess;
using KaNuvExampleTest::ReadFile;
using KaNuvServerTest::ProcessResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* ProxyId = "proxy-core";
constexpr const char* NodeId = "node-a";
constexpr int EchoBytes = 1 << 20;

// Where each of the three runs and how the others reach it.
struct Network {
    bool namespaces = false;
    // Run before a program inside the node's, the proxy's and the client's namespace (empty on
    // loopback).
    std::vector<std::string> node, proxy, client;
    std::string nodeAddress = "127.0.0.2";
    // The proxy as the node and as the client reach it.
    std::string proxyForNode = "127.0.0.1";
    std::string proxyForClient = "127.0.0.1";
};

bool Ip(std::vector<std::string> args, std::string& error) {
    args.insert(args.begin(), "ip");
    const ProcessResult r = KaNuvServerTest::Run(args, 10000);
    if (r.exitCode != 0) error = "ip " + args[1] + " " + args[2] + " failed: " + r.err;
    return r.exitCode == 0;
}

bool Installed(const std::string& program) {
    return KaNuvServerTest::Run({"sh", "-c", "command -v " + program}, 10000).exitCode == 0;
}

// Three namespaces: node <-> proxy <-> client, each end routing through the proxy, which forwards
// nothing. Removed with the object.
class Firewall {
public:
    Firewall() {
        const std::string id = std::to_string(::getpid() % 100000);
        const int n = static_cast<int>(::getpid() % 200) + 20;
        for (const char* role : {"n", "p", "c"}) names_.push_back("kanuvrc" + id + role);
        const std::string nodeNet = "10.241." + std::to_string(n) + ".";
        const std::string clientNet = "10.242." + std::to_string(n) + ".";
        const std::string np = "krc" + id + "np", pn = "krc" + id + "pn", pc = "krc" + id + "pc",
                          cp = "krc" + id + "cp";
        const std::string &node = names_[0], &proxy = names_[1], &client = names_[2];
        auto in = [](const std::string& ns, std::vector<std::string> args) {
            args.insert(args.begin(), {"netns", "exec", ns, "ip"});
            return args;
        };
        for (const std::string& ns : names_) {
            if (!Ip({"netns", "add", ns}, error_)) return;
            made_.push_back(ns);
        }
        ready_ = Ip({"link", "add", np, "netns", node, "type", "veth", "peer", "name", pn, "netns", proxy}, error_) &&
                 Ip({"link", "add", cp, "netns", client, "type", "veth", "peer", "name", pc, "netns", proxy}, error_) &&
                 Ip(in(node, {"addr", "add", nodeNet + "1/30", "dev", np}), error_) &&
                 Ip(in(proxy, {"addr", "add", nodeNet + "2/30", "dev", pn}), error_) &&
                 Ip(in(proxy, {"addr", "add", clientNet + "1/30", "dev", pc}), error_) &&
                 Ip(in(client, {"addr", "add", clientNet + "2/30", "dev", cp}), error_);
        for (const auto& [ns, dev] : {std::pair{node, np}, {proxy, pn}, {proxy, pc}, {client, cp}})
            ready_ = ready_ && Ip(in(ns, {"link", "set", dev, "up"}), error_);
        for (const std::string& ns : names_) ready_ = ready_ && Ip(in(ns, {"link", "set", "lo", "up"}), error_);
        // Each end sends everything else to the proxy, which must not pass it on.
        ready_ = ready_ && Ip(in(node, {"route", "add", "default", "via", nodeNet + "2"}), error_) &&
                 Ip(in(client, {"route", "add", "default", "via", clientNet + "1"}), error_) &&
                 KaNuvServerTest::Run({"ip", "netns", "exec", proxy, "sysctl", "-qw", "net.ipv4.ip_forward=0"}, 10000)
                         .exitCode == 0;
        if (!ready_) return;
        const ProcessResult r = KaNuvServerTest::Run(
            {"ip", "netns", "exec", node, "nft",
             "add table inet kanuvrc; add chain inet kanuvrc in { type filter hook input priority 0; policy drop; "
             "}; add rule inet kanuvrc in ct state established,related accept; add rule inet kanuvrc in iif lo "
             "accept"},
            10000);
        nftables_ = r.exitCode == 0;
        if (!nftables_) error_ = "the node's drop rule failed (nft, scripts/install-deps.sh installs it): " + r.err;
        network_.namespaces = true;
        // The programs are started by path.
        network_.node = {"/usr/bin/env", "ip", "netns", "exec", node};
        network_.proxy = {"/usr/bin/env", "ip", "netns", "exec", proxy};
        network_.client = {"/usr/bin/env", "ip", "netns", "exec", client};
        network_.nodeAddress = nodeNet + "1";
        network_.proxyForNode = nodeNet + "2";
        network_.proxyForClient = clientNet + "1";
    }
    // Deleting a namespace takes its ends of the pairs, and with them the other ends.
    ~Firewall() {
        for (const std::string& ns : made_) {
            std::string ignored;
            Ip({"netns", "del", ns}, ignored);
        }
    }
    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;

    bool Ready() const { return ready_; }
    bool NodeDropsInbound() const { return nftables_; }
    // Drops (or lets through again) every packet between the node and the proxy, in the proxy's
    // namespace and without a word to either: as a firewall does that forgot the node's mapping.
    bool CutNode(bool cut) {
        const std::string& proxy = names_[1];
        const std::string rules =
            cut ? "add table inet kanuvrccut; add chain inet kanuvrccut in { type filter hook input priority -10; }; "
                  "add rule inet kanuvrccut in ip saddr " +
                      network_.nodeAddress +
                      " drop; "
                      "add chain inet kanuvrccut out { type filter hook output priority -10; }; "
                      "add rule inet kanuvrccut out ip daddr " +
                      network_.nodeAddress + " drop"
                : "delete table inet kanuvrccut";
        const ProcessResult r = KaNuvServerTest::Run({"ip", "netns", "exec", proxy, "nft", rules}, 10000);
        if (r.exitCode != 0) error_ = "nft failed: " + r.err;
        return r.exitCode == 0;
    }
    const std::string& Error() const { return error_; }
    const Network& GetNetwork() const { return network_; }

private:
    std::vector<std::string> names_, made_;
    std::string error_;
    bool ready_ = false;
    bool nftables_ = false;
    Network network_;
};

// A plain TCP client of the proxy that holds a CONNECT tunnel open: raw bytes, bounded waits.
class RawTunnel {
public:
    RawTunnel(const std::string& address, int port) {
        fd_ = KaPaxIo::FileDescriptor_t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fd_.Reset();
    }
    void Send(const std::string& bytes) {
        for (size_t done = 0; fd_.IsOpen() && done < bytes.size();) {
            const ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // A response head and the body its Content-Length announces; "" after `limit`.
    std::string Response(milliseconds limit = seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t blank = buffered_.find("\r\n\r\n");
            if (blank != std::string::npos) {
                std::string head = buffered_.substr(0, blank + 4);
                std::string lower = head;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t length = lower.find("content-length: ");
                const size_t body = length == std::string::npos ? 0 : std::stoul(head.substr(length + 16));
                if (buffered_.size() >= blank + 4 + body) {
                    std::string whole = buffered_.substr(0, blank + 4 + body);
                    buffered_.erase(0, whole.size());
                    return whole;
                }
            }
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (!fd_.IsOpen() || left.count() <= 0) return "";
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    KaPaxIo::FileDescriptor_t fd_;
    std::string buffered_;
};

class NuvrcTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kanuv-nuvrc-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/home");
        proxyCert_ = pki_.Issue(ProxyId);
        nodeCert_ = pki_.Issue(NodeId);
    }
    void TearDown() override {
        // Children still running go before their namespaces and files.
        node_.reset();
        proxy_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static std::vector<std::string> In(const std::vector<std::string>& where, std::vector<std::string> args) {
        args.insert(args.begin(), where.begin(), where.end());
        return args;
    }
    std::unique_ptr<ExampleProcess> Start(const std::vector<std::string>& where, const std::string& name,
                                          std::vector<std::string> args) {
        args.insert(args.begin(), NUVRC_PATH);
        args = In(where, args);
        const std::string program = args.front();
        args.erase(args.begin());
        return std::make_unique<ExampleProcess>(program.c_str(), name, args, dir_ + "/home");
    }
    // The proxy (on `port`, 0: a free one) with its buffer in this test's directory.
    void StartProxy(int port) {
        proxy_ =
            Start(net_.proxy, "nuvrc proxy",
                  {"proxy", "--port", std::to_string(port), "--tls", proxyCert_.certificateFile, proxyCert_.keyFile,
                   "--cacert", pki_.GetCaFile(), "--buffer", dir_ + "/buffer", "--wait", "20"});
    }
    // The next line of `process` that contains `text` and, when given, one of `endings` at its end;
    // "" when none comes within `limit`.
    static std::string WaitLine(ExampleProcess& process, const std::string& text, milliseconds limit,
                                const std::vector<std::string>& endings = {}) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            const std::string line = process.ReadLine(left);
            if (line.find(text) == std::string::npos) continue;
            if (endings.empty() ||
                std::any_of(endings.begin(), endings.end(), [&](const std::string& e) { return line.ends_with(e); }))
                return line;
        }
    }
    // Both ends agree the administration channel is open: the node has sent its turn-around, the
    // proxy has pooled the channel.
    void WaitForChannel() {
        ASSERT_NE(WaitLine(*node_, "nuvrc node proxy " + ProxyKey() + " Opened: " + ProxyId, seconds(30)), "")
            << node_->Errors();
        ASSERT_NE(WaitLine(*proxy_, "administration channel from " + nodeKey_ + " (" + NodeId + ") open", seconds(30)),
                  "")
            << proxy_->Errors();
    }
    std::string ProxyKey() const { return net_.proxyForNode + ":" + std::to_string(proxyPort_); }
    std::string ProxyUrl() const { return "http://" + net_.proxyForClient + ":" + std::to_string(proxyPort_); }

    // curl from the client's side: "<code> <body>".
    std::string Curl(const std::vector<std::string>& extra, const std::string& url, bool viaProxy = true) {
        const std::string out = dir_ + "/curl-body";
        std::vector<std::string> args = {"curl", "-s", "-m", "30", "--connect-timeout",
                                         "5",    "-o", out,  "-w", "%{http_code}"};
        if (viaProxy) args.insert(args.end(), {"-p", "-x", ProxyUrl()});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        const ProcessResult r = KaNuvServerTest::Run(In(net_.client, args), 60000);
        std::error_code ignored;
        const std::string body = ReadFile(out);
        fs::remove(out, ignored);
        return r.out + " " + body;
    }
    std::string PingUrl() const { return "http://" + nodeKey_ + "/Brantholm/Kavelin/NUV/ping"; }

    // The node, with `more` settings, and its server key.
    void StartNode(const std::vector<std::string>& more) {
        std::vector<std::string> args = {"node",
                                         "--port",
                                         "0",
                                         "--bind",
                                         net_.nodeAddress,
                                         "--proxy",
                                         ProxyKey() + "," + ProxyId,
                                         "--tls",
                                         nodeCert_.certificateFile,
                                         nodeCert_.keyFile,
                                         "--cacert",
                                         pki_.GetCaFile(),
                                         "--set",
                                         "nuv.http:RETRY_INTERVAL=1"};
        args.insert(args.end(), more.begin(), more.end());
        node_ = Start(net_.node, "nuvrc node", args);
        const std::string first = node_->FirstLine();
        const std::string prefix = "nuvrc node " + net_.nodeAddress + ":";
        ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << node_->Errors();
        nodeKey_ = first.substr(std::string("nuvrc node ").size(), first.find(" serving on ") - 11);
        ASSERT_EQ(first, "nuvrc node " + nodeKey_ + " serving on " + nodeKey_.substr(nodeKey_.rfind(':') + 1));
    }

    // Proxy and node (with `nodeSettings`) in the firewall's namespaces; once the channel is open,
    // every packet between them is dropped.
    void OpenThenCutBehindFirewall(const std::vector<std::string>& nodeSettings) {
        ASSERT_TRUE(Installed("ip") && Installed("nft")) << "iproute2 and nftables are needed (apt-get install)";
        firewall_ = std::make_unique<Firewall>();
        ASSERT_TRUE(firewall_->Ready()) << firewall_->Error();
        net_ = firewall_->GetNetwork();
        StartProxy(0);
        proxyPort_ = proxy_->Port();
        ASSERT_GT(proxyPort_, 0) << proxy_->FirstLine() << proxy_->Errors();
        StartNode(nodeSettings);
        if (HasFatalFailure()) return;
        WaitForChannel();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(firewall_->CutNode(true)) << firewall_->Error();
    }

    void RunScenario() {
        StartProxy(0);
        proxyPort_ = proxy_->Port();
        ASSERT_GT(proxyPort_, 0) << proxy_->FirstLine() << proxy_->Errors();
        StartNode({});
        WaitForChannel();

        // curl's CONNECT tunnel reaches the node's ping page, and so does the library's.
        const std::string ping = Curl({}, PingUrl());
        EXPECT_EQ(ping.substr(0, 4), "200 ") << ping;
        const ProcessResult nuvget = KaNuvServerTest::Run(
            In(net_.client, {"env", "KANUV_HOME=" + dir_ + "/home", NUVGET_PATH, "--set",
                             "nuv.http:PROXY=" + net_.proxyForClient + ":" + std::to_string(proxyPort_), PingUrl()}),
            60000);
        EXPECT_EQ(nuvget.exitCode, 0) << nuvget.out << nuvget.err;

        // 1 MiB both ways through the tunnel, byte for byte.
        std::string payload(EchoBytes, '\0');
        std::mt19937 random(7);
        for (char& c : payload) c = static_cast<char>(random());
        const std::string file = dir_ + "/payload";
        std::ofstream(file, std::ios::binary) << payload;
        const std::string echo = Curl({"--data-binary", "@" + file, "-H", "Content-Type: application/octet-stream"},
                                      "http://" + nodeKey_ + "/echo/");
        EXPECT_EQ(echo.substr(0, 4), "200 ");
        EXPECT_TRUE(echo.size() == payload.size() + 4 && echo.compare(4, std::string::npos, payload) == 0)
            << "echo of " << echo.size() - 4 << " bytes differs";

        if (net_.namespaces) {
            // The client has no way to the node but the tunnel.
            const std::string direct = Curl({}, PingUrl(), false);
            EXPECT_EQ(direct.substr(0, 4), "000 ") << direct;
        } else {
            ExpectRequestsOverDataChannelsOnly();
        }

        // A killed proxy breaks the channel; once the proxy is back on its port, so are the
        // channel and the tunnels.
        ASSERT_EQ(proxy_->Stop(SIGKILL, seconds(10)), -1);
        EXPECT_NE(WaitLine(*node_, "CONNECTION BROKEN", seconds(10)), "");
        StartProxy(proxyPort_);
        ASSERT_EQ(proxy_->Port(), proxyPort_) << proxy_->FirstLine() << proxy_->Errors();
        WaitForChannel();
        const std::string again = Curl({}, PingUrl());
        EXPECT_EQ(again.substr(0, 4), "200 ") << again;

        // Both stop cleanly, and say so.
        EXPECT_EQ(node_->Stop(SIGTERM, seconds(20)), 0) << node_->Errors();
        EXPECT_NE(WaitLine(*node_, "nuvrc node stopped by SIGTERM", seconds(5)), "");
        EXPECT_EQ(proxy_->Stop(SIGINT, seconds(20)), 0) << proxy_->Errors();
        EXPECT_NE(WaitLine(*proxy_, "nuvrc proxy stopped by SIGINT", seconds(5)), "");
    }

    // While a tunnel is open, the node's connection report lists the connections its server was
    // asked on: every one of them is a data channel to the proxy's port, none comes from the client.
    void ExpectRequestsOverDataChannelsOnly() {
        RawTunnel tunnel(net_.proxyForClient, proxyPort_);
        tunnel.Send("CONNECT " + nodeKey_ + " HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
        const std::string connected = tunnel.Response();
        ASSERT_EQ(connected.rfind("HTTP/1.1 200", 0), 0u) << connected;
        tunnel.Send("GET /Brantholm/Kavelin/NUV/ping HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
        const std::string pong = tunnel.Response();
        ASSERT_EQ(pong.rfind("HTTP/1.1 200", 0), 0u) << pong;

        ::kill(node_->Pid(), SIGUSR1);
        std::vector<std::string> incoming;
        bool inIncoming = false, ended = false;
        const auto end = std::chrono::steady_clock::now() + seconds(20);
        while (!ended && std::chrono::steady_clock::now() < end) {
            const std::string line = node_->ReadLine(seconds(20));
            if (line == "nuvrc node end of report") ended = true;
            if (line.find("Incoming Connections") != std::string::npos) inIncoming = true;
            if (line.find("Reverse Channel Connections") != std::string::npos) inIncoming = false;
            if (inIncoming && line.starts_with("    ")) incoming.push_back(line);
        }
        ASSERT_TRUE(ended);
        ASSERT_FALSE(incoming.empty());
        for (const std::string& line : incoming) {
            std::istringstream fields(line);
            std::string peer;
            fields >> peer;
            EXPECT_EQ(peer.substr(peer.rfind(':') + 1), std::to_string(proxyPort_)) << line;
        }
    }

    std::string dir_;
    // Goes after the programs that run in it.
    std::unique_ptr<Firewall> firewall_;
    KaSecTest::TestPki pki_;
    KaSecTest::TestPki::Node proxyCert_, nodeCert_;
    Network net_;
    std::unique_ptr<ExampleProcess> proxy_, node_;
    int proxyPort_ = 0;
    std::string nodeKey_;
};

TEST_F(NuvrcTest, HelpAndBadCommandLines) {
    const ProcessResult help = KaNuvServerTest::Run({NUVRC_PATH, "--help"}, 30000);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("nuvrc proxy [--port P]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("(exit 0); exit 2 for a bad command line"), std::string::npos) << help.out;
    for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                                {"relay"},
                                                {"node", "--port", "1"},
                                                {"node", "--proxy", "p"},
                                                {"node", "--port", "1", "--proxy", "p;q"},
                                                {"proxy", "--wait", "0"},
                                                {"proxy", "--node-tunnels", "0"},
                                                {"proxy", "--node-tunnels", "1025"},
                                                {"proxy", "--node", "k"},
                                                {"proxy", "--cacert", "ca.pem"},
                                                {"proxy", "--bogus"}}) {
        std::vector<std::string> args = bad;
        args.insert(args.begin(), NUVRC_PATH);
        const ProcessResult r = KaNuvServerTest::Run(args, 30000);
        EXPECT_EQ(r.exitCode, 2) << args.size();
        EXPECT_NE(r.err.find("usage: nuvrc"), std::string::npos) << r.err;
    }
}

// The proxy listens where --bind says, and only there.
TEST_F(NuvrcTest, AProxyListensOnlyWhereBindSays) {
    KaNuvExampleTest::ExampleProcess proxy(NUVRC_PATH, "nuvrc proxy", {"proxy", "--port", "0", "--bind", "127.0.0.3"},
                                           dir_ + "/home");
    ASSERT_GT(proxy.Port(), 0) << proxy.FirstLine() << proxy.Errors();
    auto reaches = [&](const char* address) {
        KaPaxIo::FileDescriptor_t fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(proxy.Port()));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    };
    EXPECT_TRUE(reaches("127.0.0.3"));
    EXPECT_FALSE(reaches("127.0.0.1"));
}

// What decides whether a node opens channels is its own bind address: bound to the loopback address
// by name or number it opens none, to any proxy, and says so once for each; bound to another
// loopback address it tries the same proxy on 127.0.0.1.
TEST_F(NuvrcTest, ANodeBoundToTheLoopbackAddressSaysItSkipsEachProxy) {
    const int proxyPort = FreePort();
    ASSERT_GT(proxyPort, 0);
    const std::string proxyKey = "127.0.0.1:" + std::to_string(proxyPort);
    const struct {
        const char* bind;
        bool skipped;
    } cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"127.0.0.2", false}};
    for (const auto& c : cases) {
        KaNuvExampleTest::ExampleProcess node(
            NUVRC_PATH, "nuvrc node",
            {"node", "--port", "0", "--bind", c.bind, "--http", "--proxy", proxyKey, "--proxy", "127.0.0.3:7,core"},
            dir_ + "/home");
        ASSERT_TRUE(node.FirstLine().starts_with(std::string("nuvrc node ") + c.bind + ":"))
            << node.FirstLine() << node.Errors();
        const std::string line = node.ReadLine(seconds(30));
        if (c.skipped) {
            const std::string reason = std::string(" skipped: a node bound to ") + c.bind +
                                       " opens no reverse channels; bind it to another address";
            EXPECT_EQ(line, "nuvrc node proxy " + proxyKey + reason);
            EXPECT_EQ(node.ReadLine(seconds(30)), "nuvrc node proxy 127.0.0.3:7" + reason);
        } else {
            EXPECT_TRUE(line.starts_with("nuvrc node proxy ")) << line;
            EXPECT_EQ(line.find("skipped"), std::string::npos) << line;
        }
        EXPECT_EQ(node.Stop(SIGTERM, seconds(20)), 0) << c.bind << node.Errors();
    }
}

// As root the firewall must be real, its drop rule included: a root run that cannot make it fails
// rather than pass on loopback unseen.
TEST_F(NuvrcTest, ANodeBehindAFirewallIsReachedOnlyThroughTheProxysTunnel) {
    if (::geteuid() == 0) {
        ASSERT_TRUE(Installed("ip")) << "as root the firewall is made with iproute2 (scripts/install-deps.sh)";
        ASSERT_TRUE(Installed("nft")) << "as root the node's drop rule is made with nft (scripts/install-deps.sh)";
        firewall_ = std::make_unique<Firewall>();
        ASSERT_TRUE(firewall_->Ready() && firewall_->NodeDropsInbound()) << firewall_->Error();
        net_ = firewall_->GetNetwork();
        std::printf("three network namespaces; the node's namespace drops inbound connections (nft)\n");
    } else {
        std::printf("no network namespaces (not root): the scenario runs on loopback\n");
    }
    RunScenario();
}

TEST_F(NuvrcTest, OnLoopbackTheNodesReportShowsTheClientsRequestsOverDataChannelsOnly) { RunScenario(); }

// The packets of an open administration channel vanish (no end, no reset): the node's keep-alive
// probes (made short here through their settings) find the channel dead within seconds instead
// of the system's two hours, and once the packets pass again the node opens a new channel, which
// it keeps while it works: past several probes and the node's head and request time-outs (short
// here too), although the proxy sends nothing over it.
TEST_F(NuvrcTest, ANodeNoticesAChannelWhosePacketsVanishAndOpensANewOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    OpenThenCutBehindFirewall({"--set", "nuv.http:RC_KEEPALIVE_IDLE=2", "--set", "nuv.http:RC_KEEPALIVE_INTERVAL=1",
                               "--set", "nuv.http:RC_KEEPALIVE_COUNT=3", "--set", "nuv.http:HEAD_TIMEOUT=2000", "--set",
                               "nuv.http:REQUEST_TIMEOUT=2"});
    if (HasFatalFailure()) return;
    const auto cut = std::chrono::steady_clock::now();
    // Idle 2 s, then 3 probes 1 s apart: some 5 s; the system's default would be over two hours.
    EXPECT_NE(WaitLine(*node_, "CONNECTION BROKEN", seconds(30)), "") << node_->Errors();
    EXPECT_LT(std::chrono::steady_clock::now() - cut, seconds(30));
    ASSERT_TRUE(firewall_->CutNode(false)) << firewall_->Error();
    EXPECT_NE(WaitLine(*node_, "nuvrc node proxy " + ProxyKey() + " Opened: " + ProxyId, seconds(60)), "")
        << node_->Errors();
    const std::string opened = "administration channel from " + nodeKey_;
    EXPECT_NE(WaitLine(*proxy_, opened + " (" + NodeId + ") open", seconds(30)), "") << proxy_->Errors();
    const std::string ping = Curl({}, PingUrl());
    EXPECT_EQ(ping.substr(0, 4), "200 ") << ping << proxy_->Errors();
    // Kept: neither end drops it within five head time-outs (ten probe intervals).
    EXPECT_EQ(WaitLine(*node_, "CONNECTION BROKEN", seconds(10)), "");
    EXPECT_EQ(WaitLine(*proxy_, opened, milliseconds(100)), "");
}

// The network stays down past the node's first reconnect, whose connect times out (the proxy's
// packets are dropped, not refused): the node goes on trying on its retry interval (1 s here), and
// once the packets pass again it has its channel back and the tunnel works.
TEST_F(NuvrcTest, ANodeWhoseReconnectTimesOutTriesAgainOnceTheNetworkIsBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    OpenThenCutBehindFirewall({"--set", "nuv.http:RC_KEEPALIVE_IDLE=2", "--set", "nuv.http:RC_KEEPALIVE_INTERVAL=1",
                               "--set", "nuv.http:RC_KEEPALIVE_COUNT=2"});
    if (HasFatalFailure()) return;
    EXPECT_NE(WaitLine(*node_, "CONNECTION BROKEN", seconds(30)), "") << node_->Errors();
    // The first reconnect's connect times out (after KaPaxNet::Socket_t::DefaultConnectTimeoutMs):
    // the proxy's failure count goes to 1 as the node tries again, or it is Failed for good.
    const std::string proxyLine = "nuvrc node proxy " + ProxyKey() + " ";
    ASSERT_NE(WaitLine(*node_, proxyLine + "TryingToConnect", seconds(30)), "") << node_->Errors();
    std::string ended;
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (ended.empty() && std::chrono::steady_clock::now() < end) {
        const std::string line = WaitLine(*node_, proxyLine, seconds(60));
        if (line.empty() || line.ends_with("(1)") || line.find("Failed: ") != std::string::npos) ended = line;
    }
    ASSERT_NE(ended, "") << node_->Errors();
    ASSERT_TRUE(firewall_->CutNode(false)) << firewall_->Error();
    // The next attempt comes a retry interval (1 s here) later; should it still meet the drop, the
    // one after that: within two connect time-outs.
    EXPECT_NE(WaitLine(*node_, proxyLine + "Opened: " + ProxyId, seconds(75)), "") << node_->Errors();
    EXPECT_NE(WaitLine(*proxy_, "administration channel from " + nodeKey_ + " (" + NodeId + ") open", seconds(30)), "")
        << proxy_->Errors();
    const std::string ping = Curl({}, PingUrl());
    EXPECT_EQ(ping.substr(0, 4), "200 ") << ping << proxy_->Errors();
}

// CONNECTs that come together for one node all get their tunnel: the node's one administration
// channel carries their data-channel requests one after another, and a node counts as known also
// while its channel is out of the pool carrying another one.
TEST_F(NuvrcTest, SeveralCONNECTsAtOnceToOneNodeAllOpen) {
    StartProxy(0);
    proxyPort_ = proxy_->Port();
    ASSERT_GT(proxyPort_, 0) << proxy_->FirstLine() << proxy_->Errors();
    node_ = Start({}, "nuvrc node",
                  {"node", "--port", "0", "--bind", "127.0.0.2", "--proxy", ProxyKey() + "," + ProxyId, "--tls",
                   nodeCert_.certificateFile, nodeCert_.keyFile, "--cacert", pki_.GetCaFile()});
    const std::string first = node_->FirstLine();
    nodeKey_ = first.substr(11, first.find(" serving on ") - 11);
    WaitForChannel();

    constexpr int Tunnels = 8;
    std::vector<std::unique_ptr<RawTunnel>> tunnels;
    for (int i = 0; i < Tunnels; ++i) {
        tunnels.push_back(std::make_unique<RawTunnel>("127.0.0.1", proxyPort_));
        tunnels.back()->Send("CONNECT " + nodeKey_ + " HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
    }
    for (int i = 0; i < Tunnels; ++i) {
        const std::string connected = tunnels[i]->Response(seconds(30));
        EXPECT_EQ(connected.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << connected;
        tunnels[i]->Send("GET /Brantholm/Kavelin/NUV/ping HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
    }
    for (int i = 0; i < Tunnels; ++i) {
        const std::string pong = tunnels[i]->Response(seconds(30));
        EXPECT_EQ(pong.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << pong;
    }

    // While a node that stopped holds its channel in a request, a CONNECT for it still waits for
    // its turn, and both tunnels open once the node goes on.
    ASSERT_EQ(::kill(node_->Pid(), SIGSTOP), 0);
    RawTunnel held("127.0.0.1", proxyPort_), behind("127.0.0.1", proxyPort_);
    held.Send("CONNECT " + nodeKey_ + " HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
    EXPECT_NE(WaitLine(*proxy_, "to " + nodeKey_ + ": waiting for a data channel", seconds(10)), "");
    behind.Send("CONNECT " + nodeKey_ + " HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
    const std::string line = WaitLine(*proxy_, "nuvrc proxy tunnel ", seconds(10));
    ::kill(node_->Pid(), SIGCONT);
    EXPECT_NE(line.find(": waiting for a data channel"), std::string::npos) << line;
    EXPECT_EQ(held.Response(seconds(30)).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(behind.Response(seconds(30)).rfind("HTTP/1.1 200", 0), 0u);
}

// --wait bounds a CONNECT whose node does not answer: the data-channel request times out (the
// client's response time-out ends the hung attempt) and the CONNECT gets 503 with "Connection:
// close". The hung administration channel is given up with the attempt; once the node goes on it
// opens a new one, and tunnels open again.
TEST_F(NuvrcTest, ACONNECTToAHungNodeGets503AfterTheWait) {
    proxy_ = Start({}, "nuvrc proxy",
                   {"proxy", "--port", "0", "--tls", proxyCert_.certificateFile, proxyCert_.keyFile, "--cacert",
                    pki_.GetCaFile(), "--wait", "2"});
    proxyPort_ = proxy_->Port();
    ASSERT_GT(proxyPort_, 0) << proxy_->FirstLine() << proxy_->Errors();
    node_ = Start({}, "nuvrc node",
                  {"node", "--port", "0", "--bind", "127.0.0.2", "--proxy", ProxyKey() + "," + ProxyId, "--tls",
                   nodeCert_.certificateFile, nodeCert_.keyFile, "--cacert", pki_.GetCaFile(), "--set",
                   "nuv.http:RETRY_INTERVAL=1"});
    const std::string first = node_->FirstLine();
    nodeKey_ = first.substr(11, first.find(" serving on ") - 11);
    WaitForChannel();

    ASSERT_EQ(::kill(node_->Pid(), SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    RawTunnel tunnel("127.0.0.1", proxyPort_);
    tunnel.Send("CONNECT " + nodeKey_ + " HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
    const std::string answer = tunnel.Response(seconds(30));
    const auto waited = std::chrono::steady_clock::now() - asked;
    ::kill(node_->Pid(), SIGCONT);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    std::string lower = answer;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("connection: close"), std::string::npos) << answer;
    EXPECT_GE(waited, milliseconds(1900));
    // The hung attempt ends with the response time-out, and the request with it (it times out, or
    // finds the node's channel given up).
    const std::string ended = WaitLine(*proxy_, ": ", seconds(10), {": timed out", ": the node answered no reply"});
    EXPECT_NE(ended, "");

    // Whether the node's channel broke and came back meanwhile depends on when the proxy gave up on
    // it; the node may reopen it faster than its state lines show. Tunnels open again once the
    // proxy holds a channel from the node: asked until one does, for at most 30 s.
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    std::string connected;
    while (std::chrono::steady_clock::now() < until) {
        RawTunnel again("127.0.0.1", proxyPort_);
        again.Send("CONNECT " + nodeKey_ + " HTTP/1.1\r\nHost: " + nodeKey_ + "\r\n\r\n");
        connected = again.Response(seconds(30));
        if (connected.rfind("HTTP/1.1 200", 0) == 0) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(connected.rfind("HTTP/1.1 200", 0), 0u) << connected;
}

// Without --port the proxy listens on the reverse-channel port of this host, and a node's proxy
// named without a port is reached there; a server key bound with --node is taken only from the node
// with that ID; CONNECTs the proxy cannot serve get 503, other requests 404.
TEST_F(NuvrcTest, DefaultPortsBoundServerKeysAndRefusals) {
    const int port = FreePort();
    const int nodePort = FreePort();
    ASSERT_GT(port, 0);
    ASSERT_GT(nodePort, 0);
    const std::string ownPort = "nuv.rcp:SERVER_PORT=" + std::to_string(port);
    const std::string nodeKey = "127.0.0.2:" + std::to_string(nodePort);
    proxy_ = Start({}, "nuvrc proxy",
                   {"proxy", "--tls", proxyCert_.certificateFile, proxyCert_.keyFile, "--cacert", pki_.GetCaFile(),
                    "--node", nodeKey + "=node-b", "--set", ownPort});
    ASSERT_EQ(proxy_->Port(), port) << proxy_->FirstLine() << proxy_->Errors();
    node_ = Start({}, "nuvrc node",
                  {"node", "--port", std::to_string(nodePort), "--bind", "127.0.0.2", "--proxy",
                   std::string("127.0.0.1,") + ProxyId, "--tls", nodeCert_.certificateFile, nodeCert_.keyFile,
                   "--cacert", pki_.GetCaFile(), "--set", ownPort});
    ASSERT_EQ(node_->FirstLine(), "nuvrc node " + nodeKey + " serving on " + std::to_string(nodePort));
    const std::string refused =
        WaitLine(*proxy_, "administration channel from " + nodeKey + " (" + NodeId + ") refused", seconds(30));
    EXPECT_NE(refused, "") << proxy_->Errors();

    // No node announced these keys, and the last is no server key at all.
    for (const std::string& target : {nodeKey, std::string("127.0.0.3:1"), std::string("nonsense")}) {
        RawTunnel tunnel("127.0.0.1", port);
        tunnel.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        const std::string answer = tunnel.Response();
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 503", 0) == 0) << target << ": " << answer;
    }
    RawTunnel other("127.0.0.1", port);
    other.Send("GET /anything HTTP/1.1\r\nHost: proxy\r\n\r\n");
    EXPECT_EQ(other.Response().rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(proxy_->Stop(SIGTERM, seconds(20)), 0) << proxy_->Errors();
    EXPECT_EQ(node_->Stop(SIGTERM, seconds(20)), 0) << node_->Errors();
}

}  // namespace
