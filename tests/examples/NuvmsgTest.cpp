// The nuvmsg example as built: "serve" driven by "send" (and raw sockets) over loopback.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "examples/ExampleProcess.h"
#include "examples/PeerNamespace.h"
#include "platform/KaSec/TestPki.h"
#include "support/PeerEnds.h"
#include "support/StreamFakes.h"

namespace {

using KaNuvServerTest::ProcessResult;

// One running "nuvmsg serve": its base address read from the line it prints first.
class Serve : public KaNuvExampleTest::ExampleProcess {
public:
    Serve(std::vector<std::string> args, const std::string& home)
        : ExampleProcess(NUVMSG_PATH, "nuvmsg", Args(std::move(args)), home) {
        const std::string prefix = "nuvmsg serving ";
        const std::string& line = FirstLine();
        if (line.starts_with(prefix)) base = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
        const size_t colon = base.rfind(':');
        if (colon != std::string::npos) port = std::atoi(base.c_str() + colon + 1);
    }
    ~Serve() { Stop(SIGTERM, std::chrono::seconds(10)); }

    std::string base;
    int port = 0;

private:
    static std::vector<std::string> Args(std::vector<std::string> args) {
        args.insert(args.begin(), {"serve", "--no-broker"});
        return args;
    }
};

ProcessResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), {NUVMSG_PATH, "send"});
    return KaNuvServerTest::Run(args, 60000);
}

class NuvmsgTest : public ::testing::Test {
protected:
    std::string Home() {
        const std::string home = KaNuvHttpTest::TestRoot() + "/nuvmsg" + std::to_string(counter_++);
        std::filesystem::create_directories(home);
        return home;
    }
    static inline int counter_ = 0;
};

TEST_F(NuvmsgTest, AMessageComesBackWithItsBodyPropertiesAndThePathItReached) {
    Serve serve({"--base", "/app", "--handler", "rpc"}, Home());
    ASSERT_GT(serve.port, 0) << serve.FirstLine() << serve.Errors();
    EXPECT_EQ("http://localhost:" + std::to_string(serve.port) + "/app", serve.base);
    const std::string body = KaNuvTest::Pattern(1 << 20);
    const std::string file = Home() + "/body";
    std::ofstream(file, std::ios::binary) << body;
    const ProcessResult r = Send({"-v", "-d", "@" + file, "-p", "X-Prop=abc", serve.base + "/rpc/x?q=1"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(r.out == body) << r.out.size();
    EXPECT_NE(std::string::npos, r.err.find("status: OK\n"));
    EXPECT_NE(std::string::npos, r.err.find("Handler: /app/rpc/\n"));
    EXPECT_NE(std::string::npos, r.err.find("Seen-Path: /x?q=1\n"));
    EXPECT_NE(std::string::npos, r.err.find("X-Prop: abc\n"));
    // The reply carries the message's ID.
    const size_t id = r.err.find("id: ");
    ASSERT_NE(std::string::npos, id);
    EXPECT_EQ(36u, r.err.find('\n', id) - id - 4);
}

TEST_F(NuvmsgTest, RoutesToTheLongestKeyAndRefusesUnknownPaths) {
    Serve serve({"--base", "/app", "--handler", "/", "--handler", "rpc"}, Home());
    ASSERT_GT(serve.port, 0) << serve.Errors();
    ProcessResult r = Send({"-v", serve.base + "/rpcx/"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Handler: /app/\n"));
    EXPECT_NE(std::string::npos, r.err.find("Seen-Path: /rpcx/\n"));
    r = Send({"-v", serve.base + "/rpc/../x"});
    EXPECT_NE(std::string::npos, r.err.find("Handler: /app/\n"));
    EXPECT_NE(std::string::npos, r.err.find("Seen-Path: /x\n"));
    r = Send({"-v", "http://localhost:" + std::to_string(serve.port) + "/APP/RPC/"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("status: Not Found\n"));
}

TEST_F(NuvmsgTest, ReplyStatusOutsideTheTableGoesOutWithItsCode) {
    Serve serve({"--base", "/app"}, Home());
    ASSERT_GT(serve.port, 0) << serve.Errors();
    KaNuvServerTest::RawClient client(serve.port);
    ASSERT_TRUE(client.Send("GET /app/ HTTP/1.1\r\nHost: localhost\r\nReply-Status: 299\r\nContent-Length: 0\r\n\r\n"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 299")) << head;
    // The sender reads it as a status with an empty text: not "OK".
    const ProcessResult r = Send({"-v", "-p", "Reply-Status=299", serve.base + "/"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("status: \n"));
}

TEST_F(NuvmsgTest, ManyMessagesAndAsynchronousReplies) {
    Serve serve({"--base", "/app", "--serial"}, Home());
    ASSERT_GT(serve.port, 0) << serve.Errors();
    ProcessResult r = Send({"-n", "20", "-c", "4", "-d", "abc", serve.base + "/"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(r.out.starts_with("20 messages in ")) << r.out;
    r = Send({"--async", "-v", "-d", "later", serve.base + "/a"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("later", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Seen-Path: /a\n"));
}

TEST_F(NuvmsgTest, AnUnauthenticatedMessageToModeAllIsRefused) {
    Serve serve({"--base", "/app", "--handler", "secure:all"}, Home());
    ASSERT_GT(serve.port, 0) << serve.Errors();
    const ProcessResult r = Send({"-v", "-d", "x", serve.base + "/secure/"});
    // 403 without a challenge: the sender's client reports the refusal as a failure.
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("(403)")) << r.err;
    EXPECT_EQ("", r.out);
    KaNuvServerTest::RawClient client(serve.port);
    ASSERT_TRUE(client.Send("GET /app/secure/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
    EXPECT_EQ(std::string::npos, head.find("WWW-Authenticate"));
    EXPECT_EQ(std::string::npos, head.find("www-authenticate"));
}

// Mode remote: a local peer's plain message is delivered, one from another network namespace is
// refused without a challenge.
TEST_F(NuvmsgTest, ModeRemoteDeliversLocalPlainMessagesAndRefusesRemoteOnes) {
    if (!KaNuvServerTest::Have("ip") || !KaNuvServerTest::Have("curl"))
        GTEST_SKIP() << "iproute2 or curl is not installed: no network namespace for a remote peer";
    KaNuvExampleTest::PeerNamespace peer;
    if (!peer.Ready()) GTEST_SKIP() << "no network namespace can be made here (needs root): " << peer.Error();
    Serve serve({"--base", "/app", "--handler", "guarded:remote", "--not-local"}, Home());
    ASSERT_GT(serve.port, 0) << serve.Errors();
    const std::string port = std::to_string(serve.port);
    const ProcessResult local = Send({"-v", "-d", "near", "http://127.0.0.1:" + port + "/app/guarded/"});
    EXPECT_EQ(0, local.exitCode) << local.err;
    EXPECT_EQ("near", local.out);
    const KaNuvExampleTest::NamespaceFetched remote =
        peer.Curl("http://" + peer.HostAddress() + ":" + port + "/app/guarded/",
                  {"-X", "GET", "--data-binary", "far", "-D", "-"});
    EXPECT_TRUE(remote.status.ends_with("403")) << remote.status;
    EXPECT_EQ(std::string::npos, remote.status.find("WWW-Authenticate")) << remote.status;
    EXPECT_EQ(std::string::npos, remote.status.find("www-authenticate")) << remote.status;
    EXPECT_EQ("", remote.body);
}

TEST_F(NuvmsgTest, OverTlsAMessageToModeAllIsDelivered) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("nuvmsg-node");
    spec.ipAddresses = {"127.0.0.1"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    const std::string home = Home();
    Serve serve({"--base", "/app", "--handler", "secure:all", "--tls", node.certificateFile, node.keyFile}, home);
    ASSERT_GT(serve.port, 0) << serve.FirstLine() << serve.Errors();
    EXPECT_TRUE(serve.base.starts_with("https://")) << serve.base;
    const std::string url = "https://127.0.0.1:" + std::to_string(serve.port) + "/app/secure/";
    const ProcessResult r = KaNuvServerTest::Run(
        {"env", "KANUV_HOME=" + home, NUVMSG_PATH, "send", "-v", "--cacert", pki.GetCaFile(), "-d", "sealed", url},
        60000);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("sealed", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Handler: /app/secure/\n"));
}

TEST_F(NuvmsgTest, APropertyWithALineBreakIsRefusedBeforeAnythingIsSent) {
    Serve serve({"--base", "/app"}, Home());
    ASSERT_GT(serve.port, 0) << serve.Errors();
    const ProcessResult r = Send({"-d", "x", "-p", "X-Bad=a\r\nInjected: 1", serve.base + "/"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_EQ("", r.out);
}

TEST_F(NuvmsgTest, HandlerPathsShowEscapedOnTheInformationPage) {
    Serve serve({"--base", "/app", "--handler", "<script>x"}, Home());
    ASSERT_GT(serve.port, 0) << serve.Errors();
    KaNuvServerTest::RawClient client(serve.port);
    ASSERT_TRUE(
        client.Send("GET /Brantholm/Kavelin/NUV/msgHandler?html HTTP/1.1\r\nHost: localhost\r\nConnection: "
                    "close\r\n\r\n"));
    const std::string page = client.ReadAll();
    EXPECT_NE(std::string::npos, page.find("&lt;script&gt;x")) << page.substr(0, 400);
    EXPECT_EQ(std::string::npos, page.find("<script>"));
}

// Thirty bodies that stop coming leave a server whose handler takes one message at a time
// answering fresh messages within a second, and their connections end together at the request
// time-out instead of one a second.
TEST_F(NuvmsgTest, StalledBodiesLeaveASerialServerAnswering) {
    constexpr int TimeoutSeconds = 3;
    constexpr int Stalled = 30;
    Serve serve({"--serial", "--set", "nuv.http:REQUEST_TIMEOUT=" + std::to_string(TimeoutSeconds)}, Home());
    ASSERT_GT(serve.port, 0) << serve.FirstLine() << serve.Errors();
    std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> stalled;
    for (int i = 0; i < Stalled; ++i) {
        stalled.push_back(std::make_unique<KaNuvServerTest::RawClient>(serve.port, 30000));
        ASSERT_TRUE(stalled.back()->Send("POST /nuvmsg/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
    }
    // Time for the stalled bodies to be taken up, then fresh messages one after the other.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
        const std::string text = "fresh" + std::to_string(i);
        KaNuvServerTest::RawClient fresh(serve.port, 10000);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(fresh.Send("POST /nuvmsg/ HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n" + text));
        EXPECT_NE(fresh.ReadUntil(text).find(text), std::string::npos) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "fresh message " << i;
    }
    const auto ends =
        KaNuvTest::EndTimes(stalled, std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds + 6));
    for (int i = 0; i < Stalled; ++i) EXPECT_TRUE(ends[i].has_value()) << "stalled " << i << " was not ended";
    EXPECT_LT(KaNuvTest::EndSpread(ends), std::chrono::milliseconds(1500))
        << "the stalled connections ended one after the other";
    EXPECT_EQ(serve.Stop(SIGTERM, std::chrono::seconds(2)), 0) << serve.Errors();
}

// A client that sends whole messages to a server whose handler takes one message at a time and never
// reads the answers holds no turn: the answers wait for their clients after the turn, and fresh
// messages are answered meanwhile (on a server that would hold the turn, they wait for the write
// time-out). The answer a client took no byte of comes whole once it reads.
TEST_F(NuvmsgTest, AnswersAClientDoesNotReadLeaveASerialServerAnswering) {
    // Larger than what the socket buffers of both ends take on loopback, so that a writer of the
    // answer waits for the client.
    constexpr size_t BodyBytes = 32u << 20;
    constexpr int Unread = 3;
    Serve serve({"--serial"}, Home());
    ASSERT_GT(serve.port, 0) << serve.FirstLine() << serve.Errors();
    const std::string body(BodyBytes, 'u');
    const std::string message =
        "POST /nuvmsg/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(BodyBytes) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> unread;
    for (int i = 0; i < Unread; ++i) {
        unread.push_back(std::make_unique<KaNuvServerTest::RawClient>(serve.port, 30000));
        ASSERT_TRUE(unread.back()->Send(message)) << i;
    }
    // The first answer has begun: its writer waits for a client that does not read.
    char first = 0;
    ASSERT_EQ(::recv(unread[0]->Fd(), &first, 1, MSG_PEEK), 1);
    for (int i = 0; i < 3; ++i) {
        const std::string text = "fresh" + std::to_string(i);
        // Well below the write time-out (60 s) for which a held turn would wait.
        KaNuvServerTest::RawClient fresh(serve.port, 20000);
        ASSERT_TRUE(fresh.Send("POST /nuvmsg/ HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n" + text));
        EXPECT_NE(fresh.ReadUntil(text).find(text), std::string::npos) << "fresh message " << i;
    }
    for (int i = 0; i < Unread; ++i) {
        const std::string head = unread[i]->ReadUntil("\r\n\r\n");
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << i << head;
        EXPECT_NE(head.find("content-length: " + std::to_string(BodyBytes)), std::string::npos) << i << head;
        EXPECT_TRUE(unread[i]->ReadBytes(BodyBytes) == body) << "answer " << i << " is not whole";
    }
    EXPECT_EQ(serve.Stop(SIGTERM, std::chrono::seconds(10)), 0) << serve.Errors();
}

// Bodies announced and not sent hold none of the memory budget: four heads announcing 256 MiB each
// (together the whole default budget), with three bytes sent, leave every mode of the server
// answering fresh messages 200, and their own bodies are still taken when they come.
TEST_F(NuvmsgTest, StalledAnnouncementsHoldNoneOfTheMemoryBudget) {
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--serial"}}) {
        const std::string name = mode.empty() ? "threads" : "serial";
        Serve serve(mode, Home());
        ASSERT_GT(serve.port, 0) << serve.FirstLine() << serve.Errors();
        std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> stalled;
        for (int i = 0; i < 4; ++i) {
            stalled.push_back(std::make_unique<KaNuvServerTest::RawClient>(serve.port, 30000));
            // "100 Continue" comes once the server takes the body up.
            ASSERT_TRUE(
                stalled.back()->Send("POST /nuvmsg/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 268435456\r\n\r\n"));
            const std::string interim = stalled.back()->ReadUntil("\r\n\r\n");
            ASSERT_TRUE(interim.starts_with("HTTP/1.1 100")) << name << " " << i << ": " << interim;
            ASSERT_TRUE(stalled.back()->Send("abc"));
        }
        for (const bool chunked : {false, true}) {
            KaNuvServerTest::RawClient fresh(serve.port, 20000);
            ASSERT_TRUE(fresh.Send(chunked ? "POST /nuvmsg/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             "6\r\nfresh!\r\n0\r\n\r\n"
                                           : "POST /nuvmsg/ HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nfresh!"));
            const std::string answer = fresh.ReadUntil("fresh!");
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << name << (chunked ? " chunked: " : ": ") << answer;
        }
        EXPECT_EQ(serve.Stop(SIGTERM, std::chrono::seconds(10)), 0) << name << serve.Errors();
    }
}

// The registration files in the home's temporary directory.
std::vector<std::string> RegistrationFiles(const std::string& home) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home + "/tmp/nuv", error))
        if (entry.path().filename().string().starts_with("NUVCB")) found.push_back(entry.path().string());
    return found;
}

// With no broker to take it, each run's registration is retried until the run ends; a run stopped
// by SIGTERM leaves no file behind, and the next start deletes the files of a run that crashed
// (not one a live process holds locked).
TEST_F(NuvmsgTest, NoRegistrationFileOutlivesARun) {
    const std::string home = Home();
    for (int run = 0; run < 3; ++run) {
        KaNuvExampleTest::ExampleProcess serve(NUVMSG_PATH, "nuvmsg", {"serve", "--port", "0"}, home);
        ASSERT_TRUE(serve.FirstLine().starts_with("nuvmsg serving ")) << serve.FirstLine();
        EXPECT_EQ(0, serve.Stop(SIGTERM, std::chrono::seconds(20)));
        EXPECT_EQ(std::vector<std::string>{}, RegistrationFiles(home)) << "run " << run;
    }
    const std::string crashed = home + "/tmp/nuv/NUVCB00000000-0000-0000-0000-000000000001";
    const std::string held = home + "/tmp/nuv/NUVCB00000000-0000-0000-0000-000000000002";
    const std::string empty = home + "/tmp/nuv/NUVCB00000000-0000-0000-0000-000000000003";
    std::ofstream(crashed) << "BasePath=/x\r\n";
    std::ofstream(held) << "BasePath=/y\r\n";
    std::ofstream(empty).flush();
    KaPaxIo::FileDescriptor_t lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(0, ::flock(lock.Get(), LOCK_EX | LOCK_NB));
    {
        KaNuvExampleTest::ExampleProcess serve(NUVMSG_PATH, "nuvmsg", {"serve", "--port", "0"}, home);
        ASSERT_TRUE(serve.FirstLine().starts_with("nuvmsg serving ")) << serve.FirstLine();
        EXPECT_FALSE(std::filesystem::exists(crashed));
        EXPECT_TRUE(std::filesystem::exists(held));
        EXPECT_TRUE(std::filesystem::exists(empty));
        EXPECT_EQ(0, serve.Stop(SIGTERM, std::chrono::seconds(20)));
    }
    std::vector<std::string> left = RegistrationFiles(home);
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{held, empty}), left);
}

// A request sent as soon as the port accepts is answered by the program's handler, never 404:
// a client connects in a tight loop from before the start.
TEST_F(NuvmsgTest, ARequestAtTheFirstAcceptIsServed) {
    for (int start = 0; start < 20; ++start) {
        const int port = KaNuvExampleTest::FreePort();
        ASSERT_GT(port, 0);
        std::atomic<bool> stop{false};
        auto answer = std::async(std::launch::async, [&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!stop && std::chrono::steady_clock::now() < end) {
                KaNuvServerTest::RawClient client(port, 10000);
                if (!client.Connected()) continue;
                client.Send("GET /nuvmsg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
                return client.ReadUntil("\r\n");
            }
            return std::string("no connection");
        });
        KaNuvExampleTest::ExampleProcess serve(NUVMSG_PATH, "nuvmsg",
                                               {"serve", "--no-broker", "--port", std::to_string(port)}, Home());
        stop = serve.FirstLine().empty();
        const std::string status = answer.get();
        EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << "start " << start << ": " << status;
        EXPECT_EQ(0, serve.Stop(SIGTERM, std::chrono::seconds(20)));
    }
}

TEST_F(NuvmsgTest, BadCommandLines) {
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"-n", "0", "http://localhost/"},
                                          {"-p", "x"},
                                          {"--bogus", "http://localhost/"}}) {
        const ProcessResult r = Send(args);
        EXPECT_EQ(2, r.exitCode);
        EXPECT_NE(std::string::npos, r.err.find("usage: nuvmsg")) << r.err;
    }
}

}  // namespace
