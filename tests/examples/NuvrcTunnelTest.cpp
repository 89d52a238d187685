// The nuvrc example's tunnels under load and faults, both roles as built on loopback: twenty
// tunnels at once through one node carrying 10 MiB each way; the proxy killed with SIGKILL while
// tunnels run and data-channel requests wait, then restarted on the same buffer; and CONNECTs and
// replies the proxy cannot serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "examples/ExampleProcess.h"
#include "examples/TunnelClient.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvExampleTest::DescriptorsOf;
using KaNuvExampleTest::ExampleProcess;
using KaNuvExampleTest::FreePort;
using KaNuvExampleTest::ReadFile;
using KaNuvExampleTest::Sha256Hex;
using KaNuvExampleTest::TunnelClient;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* ProxyId = "proxy-core";
constexpr const char* PingPath = "/Brantholm/Kavelin/NUV/ping";
// Nodes bind here: a node bound to 127.0.0.1 or localhost opens no reverse channels.
constexpr const char* NodeAddress = "127.0.0.2";

// Polls `condition` until it holds or `limit` passes.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The lines a process has printed and not yet been read, for failure messages.
std::string Unread(ExampleProcess& process) {
    std::string lines;
    for (std::string line; !(line = process.ReadLine(std::chrono::milliseconds(200))).empty();) lines += line + "\n";
    return lines;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Reads a process's lines until one contains `text`; false when none did within `limit`.
bool WaitForLine(ExampleProcess& process, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const std::string line = process.ReadLine(std::chrono::milliseconds(200));
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// `nuvrc node`: its server key and port from its first line, "nuvrc node <key> serving on <port>".
class NodeProcess : public ExampleProcess {
public:
    NodeProcess(std::vector<std::string> args, const std::string& home)
        : ExampleProcess(NUVRC_PATH, "nuvrc node", Prepend(std::move(args)), home) {
        const std::string& line = FirstLine();
        const std::string prefix = "nuvrc node ";
        const size_t serving = line.find(" serving on ");
        if (line.starts_with(prefix) && serving != std::string::npos)
            key_ = line.substr(prefix.size(), serving - prefix.size());
    }
    const std::string& Key() const { return key_; }
    // Reads its lines until one contains `text`; false when none did within `limit`.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (auto left = limit; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())) {
            const std::string line = ReadLine(left);
            seen_ += line + "\n";
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    const std::string& Seen() const { return seen_; }

private:
    static std::vector<std::string> Prepend(std::vector<std::string> args) {
        args.insert(args.begin(), "node");
        return args;
    }
    std::string key_;
    std::string seen_;
};

class NuvrcTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = KaNuvHttpTest::TestRoot() + "/nuvrc-tunnel" + std::to_string(counter++);
        fs::create_directories(dir + "/home");
        proxyCert = pki.Issue(ProxyId);
        nodeCert = pki.Issue("node-a");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // With `tls` false, a proxy that takes channels over plain HTTP (the scripted nodes' way).
    std::unique_ptr<ExampleProcess> StartProxy(std::vector<std::string> more = {}, bool tls = true) {
        std::vector<std::string> args = {"proxy"};
        if (tls)
            args.insert(args.end(),
                        {"--tls", proxyCert.certificateFile, proxyCert.keyFile, "--cacert", pki.GetCaFile()});
        // A free port unless the test names one: the default port is the same for every proxy.
        if (std::find(more.begin(), more.end(), "--port") == more.end()) args.insert(args.end(), {"--port", "0"});
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<ExampleProcess>(NUVRC_PATH, "nuvrc proxy", args, dir + "/home");
    }
    std::unique_ptr<NodeProcess> StartNode(int proxyPort, const KaSecTest::TestPki::Node& cert,
                                           std::vector<std::string> more = {}, int port = 0) {
        std::vector<std::string> args = {"--port",       std::to_string(port > 0 ? port : FreePort()),
                                         "--bind",       NodeAddress,
                                         "--proxy",      "127.0.0.1:" + std::to_string(proxyPort) + "," + ProxyId,
                                         "--tls",        cert.certificateFile,
                                         cert.keyFile,   "--cacert",
                                         pki.GetCaFile()};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<NodeProcess>(args, dir + "/home");
    }
    // A tunnel through the proxy on `proxyPort` to `key` answers the ping page; false when none did
    // within `limit` (the node's administration channel opens once its establisher reaches the proxy).
    static bool TunnelWorks(int proxyPort, const std::string& key,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return WaitFor(
            [&] {
                TunnelClient client(proxyPort);
                return client.Connect(key).starts_with("HTTP/1.1 200") &&
                       client.Get(key, PingPath).starts_with("HTTP/1.1 200");
            },
            limit);
    }

    static inline int counter = 0;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyCert;
    KaSecTest::TestPki::Node nodeCert;
    std::string dir;
};

TEST_F(NuvrcTunnelTest, TwentyTunnelsAtOnceThroughOneNodeCarry10MiBEachWayUnchanged) {
    if (!KaNuvServerTest::Have("curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh installs it)";
    auto proxy = StartProxy();
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    auto node = StartNode(proxy->Port(), nodeCert);
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    ASSERT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << proxy->Errors() << node->Errors();
    const int proxyDescriptors = DescriptorsOf(proxy->Pid());

    constexpr int Tunnels = 20;
    constexpr size_t Size = 10u << 20;
    std::vector<std::string> sent(Tunnels);
    for (int i = 0; i < Tunnels; ++i) {
        std::mt19937_64 random(1000 + i);
        std::string bytes(Size, '\0');
        for (size_t at = 0; at < Size; at += 8) {
            const uint64_t v = random();
            std::memcpy(bytes.data() + at, &v, 8);
        }
        std::ofstream(dir + "/in" + std::to_string(i), std::ios::binary) << bytes;
        sent[i] = Sha256Hex(bytes);
    }
    // Each curl asks for its own CONNECT tunnel (-p) and posts its file to the node's echo page.
    std::vector<KaNuvServerTest::ProcessResult> results(Tunnels);
    std::vector<std::thread> clients;
    for (int i = 0; i < Tunnels; ++i)
        clients.emplace_back([&, i] {
            results[i] = KaNuvServerTest::Run(
                {"curl", "-s", "-S", "-p", "-x", "http://127.0.0.1:" + std::to_string(proxy->Port()), "-H",
                 "Expect:", "-H", "Content-Type: application/octet-stream", "--data-binary",
                 "@" + dir + "/in" + std::to_string(i), "-o", dir + "/out" + std::to_string(i), "-w", "%{http_code}",
                 "-m", "280", "http://" + node->Key() + "/echo/"},
                300000);
        });
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < Tunnels; ++i) {
        EXPECT_EQ(results[i].out, "200") << i << ": " << results[i].err << Unread(*proxy);
        const std::string echoed = ReadFile(dir + "/out" + std::to_string(i));
        EXPECT_EQ(echoed.size(), Size) << i;
        EXPECT_EQ(Sha256Hex(echoed), sent[i]) << i;
    }
    // Every tunnel's two connections are closed on the proxy once the clients have gone.
    EXPECT_TRUE(WaitFor([&] { return DescriptorsOf(proxy->Pid()) <= proxyDescriptors; }, std::chrono::seconds(30)))
        << DescriptorsOf(proxy->Pid()) << " open, " << proxyDescriptors << " before";
    EXPECT_TRUE(TunnelWorks(proxy->Port(), node->Key()));
}

// 48 MiB each way at once through one tunnel over the node's TLS data channel: three 16 MiB echo
// requests sent back to back while their answers come. The node reads no request while it writes
// an answer, so the proxy must go on reading the node's answer while the next request waits for
// the node on the same TLS connection.
TEST_F(NuvrcTunnelTest, FortyEightMibEachWayAtOnceThroughATlsDataChannelArriveWhole) {
    constexpr int Requests = 3;
    constexpr size_t Size = 16u << 20;
    auto proxy = StartProxy();
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    auto node = StartNode(proxy->Port(), nodeCert);
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    ASSERT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << Unread(*proxy) << Unread(*node);
    std::vector<std::string> bodies(Requests);
    for (int i = 0; i < Requests; ++i) {
        std::mt19937_64 random(2000 + i);
        bodies[i].resize(Size);
        for (size_t at = 0; at < Size; at += 8) {
            const uint64_t v = random();
            std::memcpy(bodies[i].data() + at, &v, 8);
        }
    }
    TunnelClient client(proxy->Port(), 30000);
    ASSERT_EQ(client.Connect(node->Key()), "HTTP/1.1 200 OK");
    std::atomic<bool> allSent{false};
    std::thread writer([&] {
        bool ok = true;
        for (int i = 0; ok && i < Requests; ++i)
            ok = client.Send("POST /echo/ HTTP/1.1\r\nHost: " + node->Key() +
                             "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(Size) +
                             "\r\n\r\n") &&
                 client.Send(bodies[i]);
        allSent = ok;
    });
    std::vector<std::string> echoed(Requests);
    for (int i = 0; i < Requests; ++i) {
        const std::string head = client.ReadHead();
        if (!head.starts_with("HTTP/1.1 200")) {
            ADD_FAILURE() << i << ": " << head;
            break;
        }
        echoed[i] = client.ReadBytes(Size);
    }
    // A stalled tunnel ends the reads with their time-out, and the writer's sends with theirs.
    writer.join();
    EXPECT_TRUE(allSent.load());
    for (int i = 0; i < Requests; ++i) {
        EXPECT_EQ(echoed[i].size(), Size) << i;
        EXPECT_TRUE(echoed[i] == bodies[i]) << i;
    }
    EXPECT_TRUE(TunnelWorks(proxy->Port(), node->Key()));
}

// An answer to a CONNECT that the proxy cannot serve: an error status (no tunnel) or the end of the
// connection.
bool RefusedOrClosed(const std::string& status) {
    return status.empty() || status.starts_with("HTTP/1.1 4") || status.starts_with("HTTP/1.1 5") ||
           status.starts_with("HTTP/1.0 4") || status.starts_with("HTTP/1.0 5");
}

TEST_F(NuvrcTunnelTest, ConnectsToNoAnnouncedNodeOrMalformedAreRefusedAndLeaveNothingOpen) {
    auto proxy = StartProxy({"--wait", "5"});
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    auto node = StartNode(proxy->Port(), nodeCert);
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    ASSERT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << Unread(*proxy) << Unread(*node);
    {
        // The first refusal of a malformed head starts the process's lingering-close thread, whose
        // wake-up descriptor stays: it belongs to the count before, not to what the refusals below
        // leave open.
        TunnelClient first(proxy->Port());
        ASSERT_TRUE(first.Send("CONNECT HTTP/1.1\r\n\r\n"));
        const std::string head = first.ReadHead();
        EXPECT_TRUE(RefusedOrClosed(head.substr(0, head.find("\r\n")))) << head;
    }
    // Once the refused client has gone, its lingering socket goes too: the count settles.
    int descriptors = DescriptorsOf(proxy->Pid());
    WaitFor(
        [&] {
            const int now = DescriptorsOf(proxy->Pid());
            const bool settled = now == descriptors;
            descriptors = now;
            return settled;
        },
        std::chrono::seconds(5));

    const std::string before = KaNuvExampleTest::DescriptorNamesOf(proxy->Pid());

    const std::string port = node->Key().substr(node->Key().rfind(':') + 1);
    const std::vector<std::string> targets = {
        // Well formed, but no node announced these keys.
        "127.0.0.9:4444",
        std::string(NodeAddress) + ":" + std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1),
        "localhost:" + port, "[::1]:" + port,
        // Malformed.
        "nohostnoport", ":" + port, std::string(NodeAddress) + ":", std::string(NodeAddress) + ":notaport",
        std::string(NodeAddress) + ":99999999999", std::string(NodeAddress) + ":-1", "/" + node->Key(),
        node->Key() + "/com.qx.ka.nuv.rcserver/K1", "http://" + node->Key() + "/", "[::1:" + port, node->Key() + "%00",
        std::string(4000, 'a') + ":" + port, "*"};
    for (const std::string& target : targets) {
        TunnelClient client(proxy->Port());
        const std::string status = client.Connect(target);
        EXPECT_TRUE(RefusedOrClosed(status)) << target.substr(0, 80) << ": " << status;
    }
    // A CONNECT line without a target, and one with two.
    for (const std::string& line : {std::string("CONNECT HTTP/1.1\r\n\r\n"),
                                    "CONNECT " + node->Key() + " " + node->Key() + " HTTP/1.1\r\n\r\n"}) {
        TunnelClient client(proxy->Port());
        ASSERT_TRUE(client.Send(line));
        const std::string head = client.ReadHead();
        EXPECT_TRUE(RefusedOrClosed(head.substr(0, head.find("\r\n")))) << line << head;
    }
    // CONNECTs for the node whose clients leave before the answer: the data channels that the node
    // opens for them are closed unpaired.
    for (int i = 0; i < 5; ++i) {
        TunnelClient client(proxy->Port());
        ASSERT_TRUE(client.Send("CONNECT " + node->Key() + " HTTP/1.1\r\nHost: " + node->Key() + "\r\n\r\n"));
    }
    EXPECT_TRUE(WaitFor([&] { return DescriptorsOf(proxy->Pid()) <= descriptors; }, std::chrono::seconds(30)))
        << DescriptorsOf(proxy->Pid()) << " open, " << descriptors
        << " before: " << KaNuvExampleTest::DescriptorNamesOf(proxy->Pid()) << "; before: " << before;
    EXPECT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << Unread(*proxy) << Unread(*node);
}

// A node of the test's own on a plain administration channel: it sends the "RCCOMM", reads the
// proxy's 200, turns the connection around with the 38 bytes, and answers the proxy's requests over
// it as the test tells it, without ever opening a data channel.
class ScriptedNode {
public:
    // `source`: the loopback address the node connects from (its address is who it is on a plain
    // channel); empty: the system's choice.
    ScriptedNode(int proxyPort, std::string serverKey, const std::string& source = "")
        : channel_(proxyPort, 20000, source), key_(std::move(serverKey)) {}
    // The handshake; false when the proxy did not take the channel.
    bool Open() { return Handshake().starts_with("HTTP/1.1 200"); }
    // The handshake: the status line of the proxy's answer to the "RCCOMM" ("" when none came); the
    // channel turns when it is 200.
    std::string Handshake() {
        if (!channel_.Send("RCCOMM / HTTP/1.1\r\nHost: 127.0.0.1\r\nNUVConnKey: 1\r\nNUVServerKey: " + key_ +
                           "\r\nContent-Length: 0\r\n\r\n"))
            return "";
        const std::string head = channel_.ReadHead();
        const std::string status = head.substr(0, head.find("\r\n"));
        if (status.starts_with("HTTP/1.1 200") && !channel_.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
            return "";
        return status;
    }
    // The next request over the channel: its head, "" when none came.
    std::string NextRequest() { return channel_.ReadHead(); }
    bool Answer(const std::string& bytes) { return channel_.Send(bytes); }
    void Close() { channel_.Close(); }
    const std::string& Key() const { return key_; }

    // The value of "nuvrcconnkey" in a request head (names compare without case), "" when absent.
    static std::string ConnKey(const std::string& head) {
        std::string lower = head;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const size_t at = lower.find("\r\nnuvrcconnkey:");
        if (at == std::string::npos) return "";
        size_t start = at + 15;
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }

private:
    TunnelClient channel_;
    std::string key_;
};

TEST_F(NuvrcTunnelTest, BadRepliesToTheDataChannelRequestAnswerTheConnect503OrCloseAndLeaveNothingOpen) {
    // Without TLS: a proxy with TLS takes no channel over plain HTTP.
    auto proxy = StartProxy({"--wait", "5"}, false);
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    // A node key and an administration channel first, so that the proxy's pools and threads exist.
    ScriptedNode warm(proxy->Port(), "127.0.0.7:1000");
    ASSERT_TRUE(warm.Open());
    ASSERT_TRUE(WaitForLine(*proxy, "administration channel from 127.0.0.7:1000 open"));
    struct Case {
        const char* name;
        // The reply to the data-channel request for key K ("$K" is replaced by it); empty: the node
        // closes the channel instead.
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"no key", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"an unknown key", "HTTP/1.1 200 OK\r\nNUVRcConnKey: K-nobody\r\nContent-Length: 0\r\n\r\n"},
        {"the right key, no channel", "HTTP/1.1 200 OK\r\nNUVRcConnKey: $K\r\nContent-Length: 0\r\n\r\n"},
        {"a target without /",
         "HTTP/1.1 200 OK\r\nNUVRcConnKey: $K\r\nTargetUri: noslash\r\nContent-Length: 0\r\n\r\n"},
        {"an empty key", "HTTP/1.1 200 OK\r\nNUVRcConnKey:\r\nContent-Length: 0\r\n\r\n"},
        {"garbage", "garbage\r\n\r\n"},
        {"a cut reply", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
        {"no reply", ""}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNode node(proxy->Port(), "127.0.0.7:" + std::to_string(2000 + n++));
        ASSERT_TRUE(node.Open());
        // The proxy knows the node once it has read the turn-around.
        ASSERT_TRUE(WaitForLine(*proxy, "administration channel from " + node.Key() + " open"));
        // Counted with the node's channel open.
        const int before = DescriptorsOf(proxy->Pid());
        TunnelClient client(proxy->Port());
        ASSERT_TRUE(client.Send("CONNECT " + node.Key() + " HTTP/1.1\r\nHost: " + node.Key() + "\r\n\r\n"));
        const std::string request = node.NextRequest();
        ASSERT_FALSE(request.empty()) << Unread(*proxy);
        EXPECT_TRUE(request.starts_with("GET /com.qx.ka.nuv.rcserver")) << request;
        const std::string key = ScriptedNode::ConnKey(request);
        EXPECT_FALSE(key.empty()) << request;
        std::string reply = c.reply;
        for (size_t at; (at = reply.find("$K")) != std::string::npos;) reply.replace(at, 2, key);
        if (reply.empty())
            node.Close();
        else
            EXPECT_TRUE(node.Answer(reply));
        const std::string head = client.ReadHead();
        const std::string status = head.substr(0, head.find("\r\n"));
        EXPECT_TRUE(status.empty() || status.starts_with("HTTP/1.1 503")) << status;
        client.Close();
        // The CONNECT connection and anything taken for it are closed.
        EXPECT_TRUE(WaitFor([&] { return DescriptorsOf(proxy->Pid()) <= before; }, std::chrono::seconds(20)))
            << DescriptorsOf(proxy->Pid()) << " open, " << before << " before";
    }
}

// The status line of the proxy's answer to an "RCCOMM" for `serverKey` over TLS with the certificate
// of `cert` (curl, which does not check the proxy's name); "000" when none came.
std::string TlsRccomm(int proxyPort, const KaSecTest::TestPki::Node& cert, const std::string& connKey,
                      const std::string& serverKey) {
    const KaNuvServerTest::ProcessResult r =
        KaNuvServerTest::Run({"curl",
                              "-s",
                              "-k",
                              "-m",
                              "10",
                              "-o",
                              "/dev/null",
                              "-w",
                              "%{http_code}",
                              "--cert",
                              cert.certificateFile,
                              "--key",
                              cert.keyFile,
                              "-X",
                              "RCCOMM",
                              "-H",
                              "NUVConnKey: " + connKey,
                              "-H",
                              "NUVServerKey: " + serverKey,
                              "https://127.0.0.1:" + std::to_string(proxyPort) + "/"},
                             20000);
    return r.out;
}

// A CONNECT's target is its request line's host and port: the "Host" field may only repeat it, and
// may be left out.
TEST_F(NuvrcTunnelTest, ACONNECTGoesWhereItsRequestLineSaysNotWhereItsHostFieldSays) {
    auto proxy = StartProxy();
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    auto node = StartNode(proxy->Port(), nodeCert);
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    ASSERT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << Unread(*proxy) << Unread(*node);
    struct Case {
        std::string head;
        std::string status;
    };
    const std::string key = node->Key();
    const std::vector<Case> cases = {
        // HTTP/1.1 asks for "Host" in every request, CONNECT too; HTTP/1.0 may leave it out.
        {"CONNECT " + key + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT " + key + " HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
        {"CONNECT " + key + " HTTP/1.1\r\nHost: " + key + "\r\n\r\n", "HTTP/1.1 200"},
        {"CONNECT " + key + " HTTP/1.1\r\nHost: " + key.substr(0, key.rfind(':')) + "\r\n\r\n", "HTTP/1.1 200"},
        // Another authority in the field than in the line: neither is trusted.
        {"CONNECT node.invalid:22 HTTP/1.1\r\nHost: " + key + "\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT " + key + " HTTP/1.1\r\nHost: node.invalid:22\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT " + key + " HTTP/1.1\r\nHost: " + key + "1\r\n\r\n", "HTTP/1.1 400"},
        // The line names no node: refused, whatever the field names.
        {"CONNECT node.invalid:22 HTTP/1.1\r\nHost: node.invalid:22\r\n\r\n", "HTTP/1.1 503"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        TunnelClient client(proxy->Port());
        ASSERT_TRUE(client.Send(c.head));
        const std::string head = client.ReadHead();
        EXPECT_TRUE(head.starts_with(c.status)) << head << Unread(*proxy);
        if (c.status == "HTTP/1.1 200") {
            EXPECT_TRUE(client.Get(key, PingPath).starts_with("HTTP/1.1 200"));
        }
    }
}

// A client of python's http.client: a tunnel through the proxy to `key` (asked for in HTTP/1.0, as
// http.client does) and a GET of `path` through it; "<status> <body bytes>", or what went wrong.
constexpr const char* PythonTunnelGet = R"(
import http.client, sys
proxy_port, key, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
host, port = key.rsplit(":", 1)
connection = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=20)
connection.set_tunnel(host, int(port))
try:
    for i in range(2):
        connection.request("GET", path)
        response = connection.getresponse()
        print(response.status, len(response.read()))
except Exception as e:
    print("failed:", repr(e))
)";

// A 2xx answer to CONNECT makes the connection the tunnel, whatever the request's version or
// "Connection" field said: the tunnel carries one request after another. The answer has no
// framing fields: no body follows it.
TEST_F(NuvrcTunnelTest, ACONNECTInHttp10OrWithConnectionCloseGetsItsTunnel) {
    auto proxy = StartProxy();
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    auto node = StartNode(proxy->Port(), nodeCert);
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    ASSERT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << Unread(*proxy) << Unread(*node);
    const std::string key = node->Key();
    for (const std::string& head :
         {"CONNECT " + key + " HTTP/1.0\r\n\r\n", "CONNECT " + key + " HTTP/1.0\r\nHost: " + key + "\r\n\r\n",
          "CONNECT " + key + " HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n",
          "CONNECT " + key + " HTTP/1.0\r\nConnection: close\r\n\r\n",
          "CONNECT " + key + " HTTP/1.1\r\nHost: " + key + "\r\nConnection: close\r\n\r\n",
          "CONNECT " + key + " HTTP/1.1\r\nConnection: Close\r\nHost: " + key + "\r\n\r\n"}) {
        SCOPED_TRACE(head);
        TunnelClient client(proxy->Port());
        ASSERT_TRUE(client.Send(head));
        const std::string answer = client.ReadHead();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << Unread(*proxy);
        std::string lower = answer;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find("\r\ncontent-length:"), std::string::npos) << answer;
        EXPECT_EQ(lower.find("\r\ntransfer-encoding:"), std::string::npos) << answer;
        EXPECT_EQ(lower.find("\r\nconnection: close"), std::string::npos) << answer;
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(client.Get(key, PingPath).starts_with("HTTP/1.1 200")) << i;
    }
    if (!KaNuvServerTest::Have("python3")) GTEST_SKIP() << "python3 is not installed";
    const KaNuvServerTest::ProcessResult python =
        KaNuvServerTest::Run({"python3", "-c", PythonTunnelGet, std::to_string(proxy->Port()), key, PingPath}, 60000);
    EXPECT_EQ(python.exitCode, 0) << python.err;
    const std::vector<std::string> lines = {python.out.substr(0, python.out.find('\n')),
                                            python.out.substr(python.out.find('\n') + 1)};
    EXPECT_TRUE(lines[0].starts_with("200 ")) << python.out << python.err << Unread(*proxy);
    EXPECT_TRUE(lines[1].starts_with("200 ")) << python.out << python.err;
}

// The plain-HTTP pair (a proxy without --tls, a node with --http): the node opens its data channels
// over TLS only, so no CONNECT can be completed. Each data-channel request is refused once over the
// administration channel, which stays, and its CONNECT is answered 503 at once, not after the wait.
TEST_F(NuvrcTunnelTest, OnThePlainPairEachCONNECTIsRefusedAtOnceAndTheAdministrationChannelStays) {
    auto proxy = StartProxy({"--wait", "20"}, false);
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    NodeProcess node({"--port", std::to_string(FreePort()), "--bind", NodeAddress, "--proxy",
                      "127.0.0.1:" + std::to_string(proxy->Port()), "--http"},
                     dir + "/home");
    ASSERT_FALSE(node.Key().empty()) << node.FirstLine() << node.Errors();
    ASSERT_TRUE(WaitForLine(*proxy, "administration channel from " + node.Key() + " open"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = Clock::now();
        TunnelClient client(proxy->Port());
        EXPECT_EQ(client.Connect(node.Key()), "HTTP/1.1 503 Service Unavailable");
        // Far below the 20 s wait for a data channel, with room for a loaded machine.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        // The proxy's lines up to the end of the tunnel: the node's refusal, and no channel opened
        // meanwhile.
        std::string lines;
        for (std::string line; lines.find(": the node answered") == std::string::npos &&
                               !(line = proxy->ReadLine(std::chrono::seconds(10))).empty();)
            lines += line + "\n";
        EXPECT_EQ(Occurrences(lines, ": the node answered 502"), 1u) << lines;
        EXPECT_EQ(Occurrences(lines, "administration channel"), 0u) << lines;
    }
    EXPECT_FALSE(node.WaitForLine("CONNECTION BROKEN", std::chrono::milliseconds(500))) << node.Seen();
}

// An administration channel is idle by design: the node keeps a working one however long its proxy
// sends nothing over it, before its first request and after one, here past several of the node's
// head and request time-outs and keep-alive probes, all made short.
TEST_F(NuvrcTunnelTest, ANodeKeepsAnIdleAdministrationChannelPastItsTimeOutsAndProbes) {
    auto proxy = StartProxy();
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    auto node = StartNode(proxy->Port(), nodeCert,
                          {"--set", "nuv.http:HEAD_TIMEOUT=1000", "--set", "nuv.http:REQUEST_TIMEOUT=1", "--set",
                           "nuv.http:RC_KEEPALIVE_IDLE=1", "--set", "nuv.http:RC_KEEPALIVE_INTERVAL=1", "--set",
                           "nuv.http:RC_KEEPALIVE_COUNT=2"});
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    const std::string opened = "administration channel from " + node->Key();
    ASSERT_TRUE(WaitForLine(*proxy, opened));
    // Before any request: no second channel within four head time-outs.
    EXPECT_FALSE(WaitForLine(*proxy, opened, std::chrono::seconds(4)));
    // After one (a tunnel's data-channel request): none within four request time-outs.
    ASSERT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << Unread(*proxy);
    EXPECT_FALSE(WaitForLine(*proxy, opened, std::chrono::seconds(4)));
    EXPECT_FALSE(node->WaitForLine("CONNECTION BROKEN", std::chrono::milliseconds(500))) << node->Seen();
    EXPECT_TRUE(TunnelWorks(proxy->Port(), node->Key()));
}

// With TLS, a channel is taken only over TLS from a peer with a verified certificate: an impostor
// over plain HTTP gets none, also for a key no live node holds; and a key stays with the node that
// announced it while that node's channel lives: another node of the same CA gets no channel for it.
TEST_F(NuvrcTunnelTest, ATlsProxyTakesChannelsOnlyFromVerifiedPeersAndLeavesALiveNodesKeyToIt) {
    if (!KaNuvServerTest::Have("curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh installs it)";
    auto proxy = StartProxy({"--wait", "5"});
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    ScriptedNode plain(proxy->Port(), "127.0.0.7:1000");
    EXPECT_FALSE(plain.Open());
    EXPECT_TRUE(WaitForLine(*proxy, "administration channel from 127.0.0.7:1000 refused"));
    {
        TunnelClient data(proxy->Port());
        ASSERT_TRUE(
            data.Send("RCCOMM / HTTP/1.1\r\nHost: 127.0.0.1\r\nNUVConnKey: K1\r\nNUVServerKey: "
                      "127.0.0.7:1000\r\nContent-Length: 0\r\n\r\n"));
        const std::string head = data.ReadHead();
        EXPECT_FALSE(head.starts_with("HTTP/1.1 200")) << head;
    }
    {
        // No tunnel goes to the impostor's key.
        TunnelClient client(proxy->Port());
        EXPECT_EQ(client.Connect("127.0.0.7:1000"), "HTTP/1.1 503 Service Unavailable");
    }

    auto node = StartNode(proxy->Port(), nodeCert);
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    ASSERT_TRUE(TunnelWorks(proxy->Port(), node->Key())) << Unread(*proxy) << Unread(*node);
    const KaSecTest::TestPki::Node other = pki.Issue("node-b");
    for (const std::string connKey : {"1", "K2"}) {
        SCOPED_TRACE(connKey);
        EXPECT_EQ(TlsRccomm(proxy->Port(), other, connKey, node->Key()), "403");
    }
    // The node keeps its channel: its tunnels go on, and it never lost it.
    EXPECT_TRUE(TunnelWorks(proxy->Port(), node->Key()));
    EXPECT_FALSE(node->WaitForLine("CONNECTION BROKEN", std::chrono::milliseconds(500))) << node->Seen();
}

// A node that takes its requests and never answers holds at most its share of the waiting places
// (64, or --node-tunnels): its next CONNECT is refused at once, and another node's tunnel still
// waits for, and gets, its data-channel request.
TEST_F(NuvrcTunnelTest, ASilentNodeHoldsOnlyItsShareOfTheWaitingTunnels) {
    struct Case {
        std::vector<std::string> options;
        int share;
    };
    for (const Case& c : {Case{{}, 64}, Case{{"--node-tunnels", "2"}, 2}}) {
        SCOPED_TRACE(c.share);
        std::vector<std::string> options = {"--wait", "30"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        auto proxy = StartProxy(options, false);
        ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
        // Plain channels: a node is who its address says.
        ScriptedNode silent(proxy->Port(), "127.0.0.7:3000", "127.0.0.7");
        ScriptedNode healthy(proxy->Port(), "127.0.0.8:3001", "127.0.0.8");
        ASSERT_TRUE(silent.Open());
        ASSERT_TRUE(WaitForLine(*proxy, "administration channel from 127.0.0.7:3000 open"));
        ASSERT_TRUE(healthy.Open());
        ASSERT_TRUE(WaitForLine(*proxy, "administration channel from 127.0.0.8:3001 open"));
        std::vector<std::unique_ptr<TunnelClient>> waiting;
        for (int i = 0; i < c.share; ++i) {
            waiting.push_back(std::make_unique<TunnelClient>(proxy->Port()));
            ASSERT_TRUE(waiting.back()->Send("CONNECT 127.0.0.7:3000 HTTP/1.1\r\nHost: 127.0.0.7:3000\r\n\r\n"));
            ASSERT_TRUE(WaitForLine(*proxy, "to 127.0.0.7:3000: waiting for a data channel")) << i;
        }
        ASSERT_FALSE(silent.NextRequest().empty());
        const auto start = Clock::now();
        TunnelClient refused(proxy->Port());
        EXPECT_EQ(refused.Connect("127.0.0.7:3000"), "HTTP/1.1 503 Service Unavailable");
        // Far below the 30 s wait for a data channel, with room for a loaded machine.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(WaitForLine(*proxy, "tunnel to 127.0.0.7:3000 refused: too many tunnels wait for this node"));
        TunnelClient other(proxy->Port());
        ASSERT_TRUE(other.Send("CONNECT 127.0.0.8:3001 HTTP/1.1\r\nHost: 127.0.0.8:3001\r\n\r\n"));
        const std::string request = healthy.NextRequest();
        EXPECT_TRUE(request.starts_with("GET /com.qx.ka.nuv.rcserver")) << request << Unread(*proxy);
    }
}

// The share is one node's, however many keys it announced: a silent node with five keys fills it
// through one of them, a CONNECT to another of its keys is refused at once, and another node's
// tunnel still waits for, and gets, its data-channel request.
TEST_F(NuvrcTunnelTest, ASilentNodeWithManyKeysHoldsOnlyOneShareOfTheWaitingTunnels) {
    constexpr int Share = 2;
    auto proxy = StartProxy({"--wait", "30", "--node-tunnels", std::to_string(Share)}, false);
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    std::vector<std::unique_ptr<ScriptedNode>> keys;
    for (int port = 3100; port < 3105; ++port) {
        keys.push_back(std::make_unique<ScriptedNode>(proxy->Port(), "127.0.0.7:" + std::to_string(port), "127.0.0.7"));
        ASSERT_TRUE(keys.back()->Open());
        ASSERT_TRUE(WaitForLine(*proxy, "administration channel from " + keys.back()->Key() + " open"));
    }
    ScriptedNode healthy(proxy->Port(), "127.0.0.8:3200", "127.0.0.8");
    ASSERT_TRUE(healthy.Open());
    ASSERT_TRUE(WaitForLine(*proxy, "administration channel from 127.0.0.8:3200 open"));
    std::vector<std::unique_ptr<TunnelClient>> waiting;
    for (int i = 0; i < Share; ++i) {
        waiting.push_back(std::make_unique<TunnelClient>(proxy->Port()));
        ASSERT_TRUE(waiting.back()->Send("CONNECT 127.0.0.7:3100 HTTP/1.1\r\nHost: 127.0.0.7:3100\r\n\r\n"));
        ASSERT_TRUE(WaitForLine(*proxy, "to 127.0.0.7:3100: waiting for a data channel")) << i;
    }
    for (int port = 3101; port < 3105; ++port) {
        SCOPED_TRACE(port);
        const auto start = Clock::now();
        TunnelClient refused(proxy->Port());
        EXPECT_EQ(refused.Connect("127.0.0.7:" + std::to_string(port)), "HTTP/1.1 503 Service Unavailable");
        // Far below the 30 s wait for a data channel, with room for a loaded machine.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    }
    TunnelClient other(proxy->Port());
    ASSERT_TRUE(other.Send("CONNECT 127.0.0.8:3200 HTTP/1.1\r\nHost: 127.0.0.8:3200\r\n\r\n"));
    const std::string request = healthy.NextRequest();
    EXPECT_TRUE(request.starts_with("GET /com.qx.ka.nuv.rcserver")) << request << Unread(*proxy);
}

// One node's keys and channels in the proxy's pool are bounded (RC_MAX_CHANNELS_PER_PEER): past
// it an "RCCOMM" is answered 403 with a line saying why. The channels it closes are freed at once:
// the proxy's descriptors are back where they were, the node may announce keys again, and another
// node's CONNECT is served throughout.
TEST_F(NuvrcTunnelTest, ANodesKeysAreBoundedAndTheChannelsItClosesAreFreedAtOnce) {
    constexpr int Bound = 4;
    auto proxy =
        StartProxy({"--wait", "5", "--set", "nuv.http:RC_MAX_CHANNELS_PER_PEER=" + std::to_string(Bound)}, false);
    ASSERT_GT(proxy->Port(), 0) << proxy->FirstLine() << proxy->Errors();
    // A CONNECT to another node (from another address) reaches that node as a data-channel request
    // over its channel; the node then leaves, and the CONNECT and the channel are closed.
    const auto otherServed = [&](int port) {
        ScriptedNode other(proxy->Port(), "127.0.0.8:" + std::to_string(port), "127.0.0.8");
        if (!other.Open() || !WaitForLine(*proxy, "administration channel from " + other.Key() + " open"))
            return std::string("not open");
        TunnelClient client(proxy->Port());
        if (!client.Send("CONNECT " + other.Key() + " HTTP/1.1\r\nHost: " + other.Key() + "\r\n\r\n"))
            return std::string("not sent");
        const std::string request = other.NextRequest();
        other.Close();
        client.ReadHead();
        WaitForLine(*proxy, "tunnel");
        return request.substr(0, request.find(' '));
    };
    // Once first, so that what the first tunnel opens for good is open before the count.
    ASSERT_EQ(otherServed(3300), "GET") << Unread(*proxy);
    const int descriptors = DescriptorsOf(proxy->Pid());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<ScriptedNode>> keys;
        for (int i = 0; i < Bound; ++i) {
            keys.push_back(std::make_unique<ScriptedNode>(
                proxy->Port(), "127.0.0.7:" + std::to_string(3400 + 10 * round + i), "127.0.0.7"));
            ASSERT_EQ(keys.back()->Handshake(), "HTTP/1.1 200 OK") << i;
            ASSERT_TRUE(WaitForLine(*proxy, "administration channel from " + keys.back()->Key() + " open"));
        }
        ScriptedNode past(proxy->Port(), "127.0.0.7:" + std::to_string(3409 + 10 * round), "127.0.0.7");
        EXPECT_EQ(past.Handshake(), "HTTP/1.1 403 Forbidden");
        EXPECT_TRUE(WaitForLine(*proxy, "RC_MAX_CHANNELS_PER_PEER"));
        // Another node is served meanwhile.
        EXPECT_EQ(otherServed(3301 + round), "GET") << Unread(*proxy);
        past.Close();
        for (auto& key : keys) key->Close();
        EXPECT_TRUE(WaitFor([&] { return DescriptorsOf(proxy->Pid()) <= descriptors; }, std::chrono::seconds(10)))
            << DescriptorsOf(proxy->Pid()) << " open, " << descriptors << " before";
    }
}

TEST_F(NuvrcTunnelTest, AProxyKilledWithTunnelsAndBufferedRequestsRestartsOnItsStoreAndOpensNoTunnelForTheDead) {
    const int port = FreePort();
    const std::string buffer = dir + "/buffer";
    const std::vector<std::string> proxyArgs = {"--port", std::to_string(port), "--buffer", buffer, "--wait", "120"};
    auto proxy = StartProxy(proxyArgs);
    ASSERT_EQ(proxy->Port(), port) << proxy->FirstLine() << proxy->Errors();
    auto node = StartNode(port, nodeCert, {"--set", "nuv.http:RETRY_INTERVAL=1"});
    ASSERT_FALSE(node->Key().empty()) << node->FirstLine() << node->Errors();
    ASSERT_TRUE(TunnelWorks(port, node->Key())) << proxy->Errors() << node->Errors();
    // The node tells a lost channel only from one it has seen open: it looks at its channels every
    // 100 ms, and a fast build may carry the tunnels below and stop it before its first look.
    ASSERT_TRUE(node->WaitForLine("127.0.0.1:" + std::to_string(port) + " Opened: ", std::chrono::seconds(20)))
        << node->Seen();
    // A proxy with its store open, the node's channel and no tunnel.
    const int fresh = DescriptorsOf(proxy->Pid());

    // Three tunnels run through the node.
    std::vector<std::unique_ptr<TunnelClient>> tunnels;
    for (int i = 0; i < 3; ++i) {
        tunnels.push_back(std::make_unique<TunnelClient>(port));
        ASSERT_EQ(tunnels.back()->Connect(node->Key()), "HTTP/1.1 200 OK");
        ASSERT_TRUE(tunnels.back()->Get(node->Key(), PingPath).starts_with("HTTP/1.1 200"));
    }
    // The node stops answering: the first data-channel request holds its administration channel,
    // the next ones wait behind it.
    ASSERT_EQ(::kill(node->Pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<TunnelClient>> waiting;
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<TunnelClient>(port));
        ASSERT_TRUE(waiting.back()->Send("CONNECT " + node->Key() + " HTTP/1.1\r\nHost: " + node->Key() + "\r\n\r\n"));
        // "nuvrc proxy tunnel <key> to <node>: waiting for a data channel"
        std::string line;
        while ((line = proxy->ReadLine(std::chrono::seconds(20))).find(": waiting for a data channel") ==
               std::string::npos)
            ASSERT_FALSE(line.empty()) << "no tunnel began";
        keys.push_back(line.substr(std::string("nuvrc proxy tunnel ").size(), 32));
    }

    EXPECT_EQ(proxy->Stop(SIGKILL, std::chrono::seconds(10)), -1);
    proxy.reset();
    for (auto& tunnel : tunnels) EXPECT_TRUE(tunnel->Ended());
    for (auto& w : waiting) EXPECT_TRUE(w->Ended());
    ASSERT_EQ(::kill(node->Pid(), SIGCONT), 0);
    EXPECT_TRUE(node->WaitForLine("CONNECTION BROKEN", std::chrono::seconds(20))) << node->Seen();

    // The store opens after the kill, and what it kept waits: read by nuvsnf while no proxy holds it.
    const auto listed = [&] {
        return KaNuvServerTest::Run({NUVSNF_PATH, "--dir", buffer, "--app", "nuvrc", "list"}, 60000);
    };
    const KaNuvServerTest::ProcessResult before = listed();
    EXPECT_EQ(before.exitCode, 0) << before.err;
    // (A request that waited behind the first one in the proxy's memory, not in its buffer, died
    // with it: none of them was delivered.)
    const auto waitingRequests = std::count(before.out.begin(), before.out.end(), '\n');
    EXPECT_LE(waitingRequests, 3) << before.out;
    EXPECT_EQ(waitingRequests, static_cast<long>(Occurrences(before.out, " SNF_PENDING"))) << before.out;
    EXPECT_EQ(before.out.find("SNF_DELIVERED"), std::string::npos) << before.out;

    // The restarted proxy opens its store on the same buffer. The dead process's requests end there
    // without a tunnel: no CONNECT waits for their keys, and a data channel that the node opens for
    // one of them is closed.
    proxy = StartProxy(proxyArgs);
    ASSERT_EQ(proxy->Port(), port) << proxy->FirstLine() << proxy->Errors();
    EXPECT_TRUE(TunnelWorks(port, node->Key())) << Unread(*proxy) << proxy->Errors() << node->Errors();
    // New tunnels work; nothing of the dead tunnels is left open beside them: the restarted proxy
    // holds what the first held with no tunnel.
    EXPECT_TRUE(TunnelWorks(port, node->Key()));
    EXPECT_TRUE(WaitFor([&] { return DescriptorsOf(proxy->Pid()) <= fresh; }, std::chrono::seconds(30)))
        << DescriptorsOf(proxy->Pid()) << " open, " << fresh << " in the first proxy";
    EXPECT_EQ(proxy->Stop(SIGTERM, std::chrono::seconds(30)), 0);
    for (std::string line; !(line = proxy->ReadLine(std::chrono::milliseconds(200))).empty();)
        for (const std::string& key : keys) EXPECT_EQ(line.find("tunnel " + key), std::string::npos) << line;
    // Every request has ended: none waits in the buffer for a later proxy.
    const KaNuvServerTest::ProcessResult after = listed();
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out.find("SNF_PENDING"), std::string::npos) << after.out;
}

}  // namespace
