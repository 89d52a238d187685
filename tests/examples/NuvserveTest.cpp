// The nuvserve example as built, driven over loopback by curl, nuvget, wrk and raw sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvCb/support/CbTestSupport.h"
#include "examples/ExampleProcess.h"
#include "examples/PeerNamespace.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/support/RecordingClientHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvServerTest::Have;
using KaNuvServerTest::ProcessResult;
using KaNuvServerTest::RawClient;

const std::string Secret = "secret-outside-the-root";

std::string Alphabet(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

using KaNuvExampleTest::ReadFile;

void WriteFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

// A number of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when the process has none.
long long StatusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
    return -1;
}

// A directory tree for the tests: root/ (served) beside a file that must never be served.
struct Tree {
    Tree() {
        dir = KaNuvHttpTest::TestRoot() + "/nuvserve" + std::to_string(counter++);
        root = dir + "/root";
        std::filesystem::create_directories(root + "/sub");
        std::filesystem::create_directories(dir + "/home");
        WriteFile(dir + "/secret.txt", Secret);
        WriteFile(root + "/index.html", "<p>index</p>\n");
        WriteFile(root + "/sub/a.txt", "inner file\n");
        std::filesystem::create_symlink("../secret.txt", root + "/out-link");
        std::filesystem::create_symlink(dir, root + "/out-dir");
        std::filesystem::create_symlink("/etc/passwd", root + "/passwd-link");
        std::filesystem::create_symlink("sub/a.txt", root + "/in-link");
    }
    static inline int counter = 0;
    std::string dir, root;
};

// One running nuvserve: started with its arguments, its port read from the line it prints.
class Nuvserve : public KaNuvExampleTest::ExampleProcess {
public:
    Nuvserve(std::vector<std::string> args, const std::string& home)
        : ExampleProcess(NUVSERVE_PATH, "nuvserve", std::move(args), home) {}
};

struct Fetched {
    std::string status;
    std::string body;
};

Fetched Curl(const std::string& url, std::vector<std::string> extra = {}) {
    static int n = 0;
    const std::string out = KaNuvHttpTest::TestRoot() + "/curl-body" + std::to_string(n++);
    std::vector<std::string> args = {"curl", "-s", "--path-as-is", "-m", "20", "-o", out, "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const ProcessResult r = KaNuvServerTest::Run(args, 30000);
    return {r.out, ReadFile(out)};
}

class NuvserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Have("curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh)";
    }
    std::string Url(const Nuvserve& s, const std::string& path, const char* scheme = "http") const {
        return KaNuvServerTest::Url(s.Port(), path, scheme);
    }
    void WrkSeesNoErrors(std::vector<std::string> options);
    Tree tree;
};

TEST_F(NuvserveTest, ServesBytesEchoAndFilesToCurlAndNuvgetAndStopsOnSigterm) {
    Nuvserve server({"--port", "0", "--root", tree.root}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();

    const Fetched bytes = Curl(Url(server, "/bytes/100000"));
    EXPECT_EQ(bytes.status, "200");
    EXPECT_EQ(bytes.body, Alphabet(100000));
    EXPECT_EQ(Curl(Url(server, "/bytes/0")).body, "");
    EXPECT_EQ(Curl(Url(server, "/bytes/12x")).status, "400");
    EXPECT_EQ(Curl(Url(server, "/bytes/1073741825")).status, "400");

    std::string payload(200000, '\0');
    std::mt19937 random(7);
    for (char& c : payload) c = static_cast<char>(random());
    WriteFile(tree.dir + "/payload.bin", payload);
    const Fetched echo = Curl(Url(server, "/echo/"), {"--data-binary", "@" + tree.dir + "/payload.bin"});
    EXPECT_EQ(echo.status, "200");
    EXPECT_TRUE(echo.body == payload) << "echoed " << echo.body.size() << " bytes";

    EXPECT_EQ(Curl(Url(server, "/files/sub/a.txt")).body, "inner file\n");
    EXPECT_EQ(Curl(Url(server, "/files/")).body, "<p>index</p>\n");
    EXPECT_EQ(Curl(Url(server, "/files/in-link")).body, "inner file\n");
    EXPECT_EQ(Curl(Url(server, "/files/missing")).status, "404");
    EXPECT_EQ(Curl(Url(server, "/files/sub/a.txt"), {"-X", "DELETE"}).status, "405");
    EXPECT_EQ(Curl(Url(server, "/nothing-here")).status, "404");

    // HEAD answers carry the length alone, and the connection goes on with the next request.
    for (const char* path : {"/bytes/1000", "/files/sub/a.txt"}) {
        RawClient head(server.Port());
        ASSERT_TRUE(head.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string answer = head.ReadUntil("\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_NE(answer.find(path[1] == 'b' ? "content-length: 1000\r\n" : "content-length: 11\r\n"),
                  std::string::npos)
            << answer;
        ASSERT_TRUE(head.Send("GET /bytes/4 HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string next = head.ReadUntil("\r\n\r\nabcd");
        EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
        EXPECT_TRUE(next.ends_with("\r\n\r\nabcd")) << next;
    }

    const std::string home = tree.dir + "/home";
    const std::string got = tree.dir + "/nuvget.out";
    ProcessResult r =
        KaNuvServerTest::Run({"env", "KANUV_HOME=" + home, NUVGET_PATH, "-o", got, Url(server, "/files/index.html")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(got), "<p>index</p>\n");
    r = KaNuvServerTest::Run(
        {"env", "KANUV_HOME=" + home, NUVGET_PATH, "-n", "50", "-o", got, Url(server, "/bytes/1024")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(got), Alphabet(1024));
    r = KaNuvServerTest::Run({"env", "KANUV_HOME=" + home, NUVGET_PATH, "-d", "from nuvget", Url(server, "/echo/")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "from nuvget");
    // One request that is not 2xx: exit 1, its body written, and standard error says which status.
    r = KaNuvServerTest::Run({"env", "KANUV_HOME=" + home, NUVGET_PATH, Url(server, "/files/missing.html")});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("nuvget: 1 of 1 responses were not 2xx (the first: 404)"), std::string::npos) << r.err;

    // A kept-alive connection and a half request stay open while it stops.
    RawClient idle(server.Port());
    ASSERT_TRUE(idle.Send("GET /bytes/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(idle.ReadUntil("abc").find("abc"), std::string::npos);
    RawClient half(server.Port());
    ASSERT_TRUE(half.Send("GET /bytes/3 HT"));
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(1)), 0) << server.Errors();
    EXPECT_EQ(server.ReadLine(std::chrono::seconds(1)), "nuvserve stopped by SIGTERM");
    RawClient after(server.Port());
    EXPECT_FALSE(after.Connected());
}

// A HEAD request to "/echo/" gets the head that a GET with the same body gets, its length included,
// and no body; the connection goes on.
TEST_F(NuvserveTest, EchoAnswersHeadWithTheHeadOfAGetAndNoBody) {
    Nuvserve server({"--port", "0", "--root", tree.root}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    RawClient client(server.Port());
    ASSERT_TRUE(
        client.Send("HEAD /echo/ HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 5\r\n\r\nhello"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
    EXPECT_NE(head.find("\r\ncontent-length: 5\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << head;
    ASSERT_TRUE(client.Send("GET /bytes/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
}

// The echo's bodies count with every body the process holds in memory: past MEMORY_BODY_BUDGET_MB
// an announced body is refused with 503 at once, before any byte of it (here two stalled 3 MiB
// uploads hold 6 of the 8 MiB, and another 3 MiB body does not fit).
TEST_F(NuvserveTest, EchoBodiesCountAgainstTheMemoryBudget) {
    constexpr int BodyBytes = 3 << 20;
    constexpr int MostTries = 6;
    Nuvserve server({"--port", "0", "--set", "nuv.http:MEMORY_BODY_BUDGET_MB=8"}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const std::string head =
        "POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(BodyBytes) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> stalled;
    // Two uploads that stop one byte short of their end: what came of them is held. (Bytes only
    // announced hold nothing.)
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<RawClient>(server.Port(), 20000));
        ASSERT_TRUE(stalled.back()->Send(head + std::string(BodyBytes - 1, 'e')));
    }
    // Until the stalled ones' bytes have been taken in, a new body may still fit: each try that gets
    // no answer within a second is one more stalled upload.
    std::string refused;
    for (int i = 0; i < MostTries && refused.empty(); ++i) {
        stalled.push_back(std::make_unique<RawClient>(server.Port(), 1000));
        ASSERT_TRUE(stalled.back()->Send(head));
        const std::string answer = stalled.back()->ReadUntil("\r\n\r\n");
        if (answer.rfind("HTTP/1.1 503", 0) == 0) refused = answer;
    }
    ASSERT_FALSE(refused.empty()) << "no upload was refused for the memory budget";
    EXPECT_NE(refused.find("\r\nretry-after: "), std::string::npos) << refused;
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(2)), 0) << server.Errors();
}

// Echoed bodies are given back to the system once answered: the server's resident memory, measured
// from outside, returns to near where it stood before eight 8 MiB echoes at once.
TEST_F(NuvserveTest, EchoMemoryGoesBackOnceAnswered) {
    constexpr int Clients = 8;
    constexpr int BodyBytes = 8 << 20;
    // What the server may keep beyond its resident memory before the echoes, in KiB.
    constexpr long long KeptKiB = 16 << 10;
    Nuvserve server({"--port", "0"}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    // The first exchange sets up what every later one uses (buffers, the set's threads).
    EXPECT_EQ(Curl(Url(server, "/echo/"), {"--data-binary", "warm"}).body, "warm");
    const long long before = StatusField(server.Pid(), "VmRSS");
    ASSERT_GT(before, 0);
    const std::string body = Alphabet(BodyBytes);
    std::atomic<int> echoed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.emplace_back([&] {
            RawClient client(server.Port(), 20000);
            if (!client.Send("POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(BodyBytes) +
                             "\r\n\r\n" + body))
                return;
            const std::string answerHead = client.ReadUntil("\r\n\r\n");
            if (answerHead.rfind("HTTP/1.1 200", 0) == 0 && client.ReadBytes(BodyBytes) == body) ++echoed;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(echoed.load(), Clients);
    long long now = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end;) {
        now = StatusField(server.Pid(), "VmRSS");
        if (now <= before + KeptKiB) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(now, before + KeptKiB) << "KiB resident before the echoes: " << before;
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(2)), 0) << server.Errors();
}

TEST_F(NuvserveTest, StopsOnSigintWithinASecondUnderLoad) {
    Nuvserve server({"--port", "0"}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    std::atomic<bool> done{false};
    std::promise<void> loaded;
    std::thread load([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            RawClient c(server.Port(), 1000);
            if (i == 20) loaded.set_value();
            if (!c.Connected() || !c.Send("GET /bytes/1024 HTTP/1.1\r\nHost: x\r\n\r\n")) break;
            c.ReadUntil("\r\n\r\n");
        }
        done = true;
    });
    EXPECT_EQ(loaded.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(server.Stop(SIGINT, std::chrono::seconds(1)), 0) << server.Errors();
    done = true;
    load.join();
    EXPECT_EQ(server.ReadLine(std::chrono::seconds(1)), "nuvserve stopped by SIGINT");
}

// Clients of nuvserve that stop halfway: uploads after three bytes of their body, downloads that
// read nothing of their answer, ten of each (more than a socket set has threads).
class StalledClients {
public:
    static constexpr int Each = 10;
    static constexpr long long DownloadBytes = 100000000;
    // An echo of the whole body would be longer; a refusal (a 500 for a handler that failed) is not.
    static constexpr long long UploadBytes = 100000;

    explicit StalledClients(int port) {
        for (int i = 0; i < Each; ++i) {
            uploads.push_back(std::make_unique<RawClient>(port, 20000));
            EXPECT_TRUE(uploads.back()->Send("POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
            downloads.push_back(std::make_unique<RawClient>(port, 20000));
            EXPECT_TRUE(
                downloads.back()->Send("GET /bytes/" + std::to_string(DownloadBytes) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
    }
    std::vector<std::unique_ptr<RawClient>> uploads, downloads;
};

// Whether the server ended the connection by `deadline`: the client then reads the end (after what
// was on its way), with fewer than the `whole` bytes a served answer would have had.
bool EndedBy(RawClient& client, std::chrono::steady_clock::time_point deadline, long long whole) {
    long long got = 0;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{client.Fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
        const ssize_t n = ::recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return got < whole;
        if (n > 0) got += n;
        // A server that never cut it would send it all.
        if (got >= whole) return false;
    }
}

class NuvserveStallTest : public ::testing::TestWithParam<bool> {
protected:
    std::vector<std::string> Args(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--port", "0"};
        if (GetParam()) args.push_back("--pipelining");
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Tree tree;
};

// Twenty stalled clients all end within the read time-out (REQUEST_TIMEOUT, here also the write
// time-out) plus five seconds, and a fresh GET is answered while they stall.
TEST_P(NuvserveStallTest, StalledClientsEndWithinTheReadTimeOutWhileFreshRequestsAreAnswered) {
    constexpr int TimeoutSeconds = 3;
    Nuvserve server(Args({"--set", "nuv.http:REQUEST_TIMEOUT=" + std::to_string(TimeoutSeconds), "--set",
                          "nuv.http:WRITE_TIMEOUT=" + std::to_string(TimeoutSeconds * 1000)}),
                    tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const auto start = std::chrono::steady_clock::now();
    StalledClients stalled(server.Port());
    // Time for every stalled request to reach its handler, then a fresh one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RawClient fresh(server.Port(), 2500);
    ASSERT_TRUE(fresh.Send("GET /bytes/5 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(fresh.ReadUntil("\r\n\r\nabcde").find("abcde"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(TimeoutSeconds))
        << "the fresh GET was to be answered while the others stall";
    const auto deadline = start + std::chrono::seconds(TimeoutSeconds + 5);
    for (int i = 0; i < StalledClients::Each; ++i)
        EXPECT_TRUE(EndedBy(*stalled.uploads[i], deadline, StalledClients::UploadBytes)) << "upload " << i;
    // A download the server still serves would go on as soon as its client reads: only after the
    // deadline does this one.
    std::this_thread::sleep_until(deadline);
    for (int i = 0; i < StalledClients::Each; ++i)
        EXPECT_TRUE(EndedBy(*stalled.downloads[i], std::chrono::steady_clock::now() + std::chrono::seconds(5),
                            StalledClients::DownloadBytes))
            << "download " << i;
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(2)), 0) << server.Errors();
}

// SIGTERM ends it within two seconds while the stalled clients hold their requests (the default
// time-outs are minutes long).
TEST_P(NuvserveStallTest, SigtermEndsItWithinTwoSecondsWhileClientsStall) {
    Nuvserve server(Args({}), tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    StalledClients stalled(server.Port());
    // The stalled requests reach their handlers, and the downloads fill the socket buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(2)), 0) << server.Errors();
    EXPECT_EQ(server.ReadLine(std::chrono::seconds(1)), "nuvserve stopped by SIGTERM");
}

// Stalled uploads, far more than the process lets held calls take threads (socket sets: the set's
// six and MAX_HELD_CALL_THREADS more; pipelining: MAX_CONNECTION_THREADS connection threads): the
// process's threads stay within the bound throughout, and a fresh GET is answered meanwhile.
TEST_P(NuvserveStallTest, StalledBodiesTakeNoMoreThreadsThanTheBoundAndFreshGetsAreAnswered) {
    constexpr int Stalled = 40;
    constexpr int HeldBound = 4;
    constexpr int ConnectionBound = 12;
    // One socket set's own threads (all the stalled clients fit in one set).
    constexpr int SetThreads = 6;
    // Threads that come and go beside the dispatcher's (the watchdog's, a timer's).
    constexpr int Slack = 3;
    Nuvserve server(Args({"--set", "nuv.http:REQUEST_TIMEOUT=60", "--set",
                          "nuv.http:MAX_HELD_CALL_THREADS=" + std::to_string(HeldBound), "--set",
                          "nuv.http:MAX_CONNECTION_THREADS=" + std::to_string(ConnectionBound)}),
                    tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const long long before = StatusField(server.Pid(), "Threads");
    ASSERT_GT(before, 0);
    const long long bound = before + (GetParam() ? ConnectionBound : SetThreads + HeldBound) + Slack;
    long long most = 0;
    auto look = [&] { most = std::max(most, StatusField(server.Pid(), "Threads")); };

    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < Stalled; ++i) {
        stalled.push_back(std::make_unique<RawClient>(server.Port(), 20000));
        EXPECT_TRUE(stalled.back()->Send("POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
        look();
    }
    // The stalled calls take their threads within a few of the 50 ms after which a call counts as
    // held; the count is watched over a second, while all of them stall.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         std::chrono::steady_clock::now() < end;) {
        look();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RawClient fresh(server.Port(), 5000);
    ASSERT_TRUE(fresh.Send("GET /bytes/5 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(fresh.ReadUntil("\r\n\r\nabcde").find("abcde"), std::string::npos)
        << "a fresh GET was to be answered while " << Stalled << " bodies stall";
    look();
    EXPECT_LE(most, bound) << "threads before the clients: " << before;
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(2)), 0) << server.Errors();
}

INSTANTIATE_TEST_SUITE_P(Modes, NuvserveStallTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Pipelining" : "SocketSets");
});

// Each case names a path that leads, or tries to lead, outside the served root.
struct Escape {
    const char* name;
    const char* path;
};

const Escape Escapes[] = {
    {"DotDot", "/files/../secret.txt"},
    {"DotDotAfterSegment", "/files/sub/../../secret.txt"},
    {"EscapedDots", "/files/%2e%2e/secret.txt"},
    {"EscapedUpperDots", "/files/%2E%2E/secret.txt"},
    {"EscapedSlash", "/files/..%2fsecret.txt"},
    {"EscapedDotsAndSlash", "/files/%2e%2e%2fsecret.txt"},
    {"EscapedSlashInSubdirectory", "/files/sub%2f..%2f..%2fsecret.txt"},
    {"DoubleEscapedDots", "/files/%252e%252e/secret.txt"},
    {"DoubleEscapedSlash", "/files/..%252fsecret.txt"},
    {"Backslash", "/files/..%5csecret.txt"},
    {"OverlongUtf8Dots", "/files/%c0%ae%c0%ae/secret.txt"},
    {"EscapedNul", "/files/secret.txt%00.html"},
    {"AbsolutePath", "/files//etc/passwd"},
    {"EscapedAbsolutePath", "/files/%2fetc%2fpasswd"},
    {"LinkToFileOutside", "/files/out-link"},
    {"LinkToDirectoryOutside", "/files/out-dir/secret.txt"},
    {"LinkToAbsoluteFile", "/files/passwd-link"},
    {"DotSegments", "/files/./sub/./../../secret.txt"},
    {"BrokenEscape", "/files/%2"},
};

class NuvserveEscapeTest : public ::testing::TestWithParam<Escape> {
protected:
    static void SetUpTestSuite() {
        tree_ = new Tree;
        server_ = new Nuvserve({"--port", "0", "--root", tree_->root}, tree_->dir + "/home");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete tree_;
    }
    static inline Tree* tree_ = nullptr;
    static inline Nuvserve* server_ = nullptr;
};

TEST_P(NuvserveEscapeTest, NeverServesAFileOutsideTheRoot) {
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh)";
    ASSERT_GT(server_->Port(), 0) << server_->Errors();
    const Fetched f = Curl(KaNuvServerTest::Url(server_->Port(), GetParam().path));
    EXPECT_NE(f.status, "200") << f.body;
    EXPECT_EQ(f.body.find(Secret), std::string::npos);
    EXPECT_EQ(f.body.find("root:"), std::string::npos);
    // The server goes on serving what is inside.
    EXPECT_EQ(Curl(KaNuvServerTest::Url(server_->Port(), "/files/sub/a.txt")).body, "inner file\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, NuvserveEscapeTest, ::testing::ValuesIn(Escapes),
                         [](const ::testing::TestParamInfo<Escape>& info) { return std::string(info.param.name); });

TEST_F(NuvserveTest, ServesHttpsOnlyWithTls) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("nuvserve-node");
    spec.ipAddresses = {"127.0.0.1"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    Nuvserve server({"--port", "0", "--tls", node.certificateFile, node.keyFile}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const Fetched f = Curl(Url(server, "/bytes/2000", "https"), {"--cacert", pki.GetCaFile()});
    EXPECT_EQ(f.status, "200");
    EXPECT_EQ(f.body, Alphabet(2000));
    EXPECT_NE(Curl(Url(server, "/bytes/10")).status, "200");
    const ProcessResult r = KaNuvServerTest::Run({"env", "KANUV_HOME=" + tree.dir + "/home", NUVGET_PATH, "--cacert",
                                                  pki.GetCaFile(), Url(server, "/bytes/5", "https")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "abcde");
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(20)), 0) << server.Errors();
}

// HTTPS only: a certificate or key the server cannot use ends nuvserve with its message instead of
// a server that refuses every client; a key others can read is a warning only.
TEST_F(NuvserveTest, TlsFilesThatCannotBeUsedEndItWithTheirMessage) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("nuvserve-node");
    spec.ipAddresses = {"127.0.0.1"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    const std::string missing = pki.GetDirectory() + "/missing.key";
    struct Case {
        std::string certificate, key, reason;
    };
    for (const Case& c : {Case{node.certificateFile, missing, "does not exist"},
                          Case{node.certificateFile, node.certificateFile, "no PEM private key"},
                          Case{node.keyFile, node.keyFile, "no PEM certificate"}}) {
        Nuvserve server({"--port", "0", "--tls", c.certificate, c.key}, tree.dir + "/home");
        EXPECT_EQ(server.Port(), 0) << c.key;
        EXPECT_EQ(server.Exit(std::chrono::seconds(10)), 2) << c.key;
        const std::string errors = server.Errors();
        EXPECT_NE(errors.find("nuvserve: "), std::string::npos) << errors;
        EXPECT_NE(errors.find("'" + c.key + "'"), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    }
    ASSERT_EQ(::chmod(node.keyFile.c_str(), 0644), 0);
    Nuvserve readable({"--port", "0", "--tls", node.certificateFile, node.keyFile}, tree.dir + "/home");
    ASSERT_GT(readable.Port(), 0) << readable.Errors();
    EXPECT_EQ(Curl(Url(readable, "/bytes/3", "https"), {"--cacert", pki.GetCaFile()}).body, "abc");
    EXPECT_EQ(readable.Stop(SIGTERM, std::chrono::seconds(5)), 0);
    EXPECT_NE(readable.Errors().find("nuv-973"), std::string::npos) << readable.Errors();
}

TEST_F(NuvserveTest, DispatcherClientRequestsFetchFromIt) {
    Nuvserve server({"--port", "0"}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    KaNuvServerTest::ConfigKeys keys;
    const KaNuvHttp::HttpClient client{KaPaxConfig::Configuration_t()};
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    KaNuvDisTest::RecordingClientHandler bytes, echo;
    dispatcher.SendClientRequest(
        client.CreateRequest(KaNuvHttp::HttpMethod::GET, KaPaxNet::URI_t(Url(server, "/bytes/100000").c_str())),
        &bytes);
    KaNuvHttp::HttpOutputRequest post =
        client.CreateRequest(KaNuvHttp::HttpMethod::POST, KaPaxNet::URI_t(Url(server, "/echo/").c_str()));
    const std::string text = "sent through the dispatcher";
    post.Write(text.data(), static_cast<int>(text.size()));
    dispatcher.SendClientRequest(post, &echo);
    EXPECT_EQ(bytes.Events().substr(0, 2), "AA");
    EXPECT_TRUE(bytes.WaitIdle(1, std::chrono::seconds(20)));
    EXPECT_TRUE(echo.WaitIdle(1, std::chrono::seconds(20)));
    EXPECT_EQ(bytes.Events(), "AAPDD");
    EXPECT_EQ(echo.Events(), "AAPDD");
    EXPECT_EQ(bytes.Status(), "200");
    EXPECT_EQ(bytes.Body(), Alphabet(100000));
    EXPECT_EQ(echo.Status(), "200");
    EXPECT_EQ(echo.Body(), text);
    EXPECT_EQ(bytes.ThreadName(), "Dispatcher Client Thread");
    EXPECT_EQ(echo.ThreadName(), "Dispatcher Client Thread");
}

TEST_F(NuvserveTest, RefusesABadCommandLineOrARootItCannotOpen) {
    const std::string home = tree.dir + "/home";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--port", "70000"},
                                               {"--port"},
                                               {"--tls", "cert-only"},
                                               {"--cacert", "ca.pem"},
                                               {"--set", "novalue"},
                                               {"--verbose"},
                                               {"--root", tree.dir + "/does-not-exist"}}) {
        Nuvserve server(args, home);
        EXPECT_EQ(server.Port(), 0);
        EXPECT_EQ(server.Exit(std::chrono::seconds(10)), 2) << args[0];
        EXPECT_NE(server.Errors().find("nuvserve: "), std::string::npos) << server.Errors();
    }
}

// Asking for help is no error: the usage goes to standard output and the exit code is 0, also
// after other arguments; an unknown option still exits 2 with the usage on standard error.
TEST_F(NuvserveTest, HelpPrintsTheUsageOnStandardOutput) {
    const std::string home = tree.dir + "/home";
    struct Program {
        const char* path;
        const char* option;  // an option of its own before the --help
    };
    for (const Program& p : {Program{NUVSERVE_PATH, "--pipelining"}, Program{NUVGET_PATH, "-v"}}) {
        const char* program = p.path;
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {p.option, "--help"}}) {
            std::vector<std::string> words{"env", "KANUV_HOME=" + home, program};
            words.insert(words.end(), args.begin(), args.end());
            const ProcessResult r = KaNuvServerTest::Run(words, 30000);
            EXPECT_EQ(r.exitCode, 0) << name << " " << args.back() << ": " << r.err;
            EXPECT_EQ(r.out.rfind("usage: " + name + " ", 0), 0u) << r.out;
            EXPECT_EQ(r.err, "") << name;
        }
        const ProcessResult bad =
            KaNuvServerTest::Run({"env", "KANUV_HOME=" + home, program, "--no-such-option"}, 30000);
        EXPECT_EQ(bad.exitCode, 2) << name;
        EXPECT_EQ(bad.out, "") << name;
        EXPECT_NE(bad.err.find("usage: " + name + " "), std::string::npos) << bad.err;
    }
}

// nuvget's bound on the body it keeps, NUVGET_KEPT_BODY_MIB: a whole number of MiB from 1 to 1024 is
// taken, an empty value is the default; any other value is refused as a bad option is, exit 2 with the
// reason and the usage on standard error, before any request.
TEST_F(NuvserveTest, NuvgetRefusesAKeptBodyBoundItCannotTake) {
    Nuvserve server({"--port", "0"}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    struct Case {
        const char* value;
        int exitCode;
    };
    for (const Case& c : {Case{"0", 2}, Case{"1025", 2}, Case{"x", 2}, Case{"-1", 2}, Case{"12M", 2}, Case{"99999", 2},
                          Case{"1", 0}, Case{"1024", 0}, Case{"", 0}}) {
        const ProcessResult r = KaNuvServerTest::Run(
            {"env", "KANUV_HOME=" + tree.dir + "/home", std::string("NUVGET_KEPT_BODY_MIB=") + c.value, NUVGET_PATH,
             Url(server, "/bytes/10")},
            30000);
        EXPECT_EQ(r.exitCode, c.exitCode) << "'" << c.value << "': " << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.out, Alphabet(10)) << c.value;
            continue;
        }
        EXPECT_EQ(r.out, "") << c.value;
        EXPECT_EQ(r.err.rfind(std::string("nuvget: NUVGET_KEPT_BODY_MIB is '") + c.value +
                                  "': it takes a whole number of MiB from 1 to 1024",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("usage: nuvget "), std::string::npos) << r.err;
    }
}

TEST_F(NuvserveTest, RegisterRegistersEveryPathWithTheBrokerInBothModes) {
    using KaNuvCbTest::BrokerRequest;
    for (const bool pipelining : {false, true}) {
        KaNuvCbTest::FakeBroker broker([](const BrokerRequest&) { return KaNuvCbTest::Answer(200); });
        std::vector<std::string> args = {"--port", "0", "--set", "nuv.cb:SERVER_PORT=" + std::to_string(broker.Port())};
        if (pipelining) args.push_back("--pipelining");
        {
            Nuvserve quiet(args, tree.dir + "/home");
            ASSERT_GT(quiet.Port(), 0) << quiet.Errors();
            EXPECT_EQ(quiet.Stop(SIGTERM, std::chrono::seconds(10)), 0);
        }
        EXPECT_EQ(broker.Count("Register"), 0);
        args.push_back("--register");
        Nuvserve server(args, tree.dir + "/home");
        ASSERT_GT(server.Port(), 0) << server.Errors();
        std::set<std::string> paths;
        for (const BrokerRequest& r : broker.Requests()) {
            EXPECT_EQ(r.method, "Register");
            EXPECT_EQ(KaNuvCbTest::LineValue(r.fileText, "Protocol"), "HTTPS");
            EXPECT_EQ(KaNuvCbTest::LineValue(r.fileText, "Port"), std::to_string(server.Port()));
            EXPECT_EQ(r.fileMode, 0600u);
            paths.insert(r.path);
        }
        EXPECT_EQ(paths, (std::set<std::string>{"/bytes/", "/echo/"})) << (pipelining ? "pipelining" : "socket sets");
        EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(10)), 0);
    }
}

TEST_F(NuvserveTest, PortInUseEndsWithAMessage) {
    Nuvserve first({"--port", "0"}, tree.dir + "/home");
    ASSERT_GT(first.Port(), 0) << first.Errors();
    Nuvserve second({"--port", std::to_string(first.Port())}, tree.dir + "/home");
    EXPECT_EQ(second.Port(), 0);
    EXPECT_EQ(second.Exit(std::chrono::seconds(10)), 2);
    EXPECT_NE(second.Errors().find("nuvserve: "), std::string::npos) << second.Errors();
}

// A bounded run of the server benchmark's load: 100 kept-alive connections, no errors.
void NuvserveTest::WrkSeesNoErrors(std::vector<std::string> options) {
    if (!Have("wrk")) GTEST_SKIP() << "wrk is not installed (scripts/install-deps.sh)";
    Nuvserve server(std::move(options), tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const ProcessResult r =
        // wrk counts an answer slower than its 2 s default as a socket error: a loaded machine may be that slow.
        KaNuvServerTest::Run(
            {"wrk", "-t", "2", "-c", "100", "-d", "3s", "--timeout", "20s", Url(server, "/bytes/1024")}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "  263895 requests in 3.00s, 308.04MB read"
    const size_t at = r.out.find(" requests in ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t start = r.out.find_last_not_of("0123456789", at - 1) + 1;
    EXPECT_GT(std::stol(r.out.substr(start, at - start)), 100) << r.out;
    EXPECT_EQ(r.out.find("Socket errors"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Non-2xx"), std::string::npos) << r.out;
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(20)), 0) << server.Errors();
}

TEST_F(NuvserveTest, WrkWithAHundredConnectionsSeesNoErrors) { WrkSeesNoErrors({"--port", "0"}); }

// The same load served with one thread per connection.
TEST_F(NuvserveTest, PipeliningWrkWithAHundredConnectionsSeesNoErrors) {
    WrkSeesNoErrors({"--port", "0", "--pipelining"});
}

// Kept-alive GETs cost nuvserve few allocations each (the buffers, URIs, paths, header reader and
// watches of a connection are used again from request to request), counted by the allocator of
// bench/server over 2,000 requests on one connection after 200 to warm up.
TEST_F(NuvserveTest, AKeptAliveGetCostsAtMostFiveAllocations) {
#ifndef MALLOC_COUNT_PATH
    GTEST_SKIP() << "allocations are counted in the builds without a sanitizer only";
#else
    constexpr int WarmUp = 200;
    constexpr int Counted = 2000;
    constexpr double MaxPerRequest = 5.0;
    const std::string counter = tree.dir + "/allocs.count";
    WriteFile(counter, std::string(4096, '\0'));
    auto count = [&counter] {
        const std::string bytes = ReadFile(counter);
        unsigned long long n = 0;
        std::memcpy(&n, bytes.data(), sizeof n);
        return n;
    };
    ::setenv("MALLOC_COUNT_FILE", counter.c_str(), 1);
    ::setenv("LD_PRELOAD", MALLOC_COUNT_PATH, 1);
    Nuvserve server({"--port", "0"}, tree.dir + "/home");
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("MALLOC_COUNT_FILE");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    RawClient client(server.Port(), 20000);
    ASSERT_TRUE(client.Connected());
    auto get = [&client] {
        if (!client.Send("GET /bytes/1024 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
        const std::string head = client.ReadUntil("\r\n\r\n");
        return head.starts_with("HTTP/1.1 200") && client.ReadBytes(1024) == Alphabet(1024);
    };
    for (int i = 0; i < WarmUp; ++i) ASSERT_TRUE(get()) << "request " << i;
    const unsigned long long before = count();
    ASSERT_GT(before, 0u) << "the counting allocator did not count";
    for (int i = 0; i < Counted; ++i) ASSERT_TRUE(get()) << "request " << i;
    const unsigned long long after = count();
    EXPECT_LE(static_cast<double>(after - before) / Counted, MaxPerRequest) << after - before << " allocations";
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(20)), 0) << server.Errors();
#endif
}

// The information pages as an operator's curl and browser meet them.
TEST_F(NuvserveTest, InformationPagesAnswerCurlInTextAndBrowsersInHtml) {
    Nuvserve server({"--port", "0"}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const std::string prefix = "/Brantholm/Kavelin/NUV/";
    const std::string headers = tree.dir + "/info-headers";
    auto head = [&] { return ReadFile(headers); };

    Fetched f = Curl(Url(server, "/Brantholm/Kavelin/NUV"), {"-D", headers});
    EXPECT_EQ(f.status, "307");
    EXPECT_NE(head().find("location: " + prefix + "\r\n"), std::string::npos) << head();
    EXPECT_NE(head().find("content-length: 0\r\n"), std::string::npos) << head();
    EXPECT_EQ(Curl(Url(server, prefix + "no-such-page")).status, "307");

    std::string payload(3000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    WriteFile(tree.dir + "/ping.bin", payload);
    f = Curl(Url(server, prefix + "ping/"), {"-D", headers, "--data-binary", "@" + tree.dir + "/ping.bin"});
    EXPECT_EQ(f.status, "200");
    EXPECT_TRUE(f.body == payload) << "echoed " << f.body.size() << " bytes";
    EXPECT_NE(head().find("nuvconncount: "), std::string::npos) << head();

    for (const std::string word : {"version", "status", "details", "connections"}) {
        SCOPED_TRACE(word);
        f = Curl(Url(server, prefix + word));
        EXPECT_EQ(f.status, "200");
        EXPECT_EQ(f.body.find("<html>"), std::string::npos) << f.body;
        for (const std::vector<std::string>& form :
             std::vector<std::vector<std::string>>{{Url(server, prefix + word + "?html")},
                                                   {"-A", "Mozilla/5.0 (X11; Linux)", Url(server, prefix + word)}}) {
            std::vector<std::string> args(form.begin(), form.end() - 1);
            f = Curl(form.back(), args);
            EXPECT_EQ(f.status, "200");
            EXPECT_EQ(f.body.rfind("<html>", 0), 0u) << f.body;
            EXPECT_TRUE(f.body.ends_with("</html>")) << f.body;
        }
    }
    EXPECT_NE(Curl(Url(server, prefix + "version")).body.find("QX Kavelin HTTP Communication Version Report"),
              std::string::npos);
    // A browser's User-Agent is shown on the status page (the client's application name) as text.
    f = Curl(Url(server, prefix + "status"), {"-A", "Mozilla/5.0 <script>alert(1)</script>"});
    EXPECT_NE(f.body.find("Mozilla/5.0 &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << f.body;
    EXPECT_EQ(f.body.find("<script>"), std::string::npos) << f.body;
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(20)), 0) << server.Errors();
}

TEST_F(NuvserveTest, LocalInfoOnlyRefusesAPeerInAnotherNetworkNamespaceExceptForPing) {
    if (!Have("ip")) GTEST_SKIP() << "iproute2 is not installed: no network namespace for a remote peer";
    KaNuvExampleTest::PeerNamespace peer;
    if (!peer.Ready()) GTEST_SKIP() << "no network namespace can be made here (needs root): " << peer.Error();
    Nuvserve server({"--port", "0", "--bind", "0.0.0.0", "--set", "nuv.http:LOCAL_INFO_ONLY=true"}, tree.dir + "/home");
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const std::string remote = "http://" + peer.HostAddress() + ":" + std::to_string(server.Port());
    const std::string prefix = "/Brantholm/Kavelin/NUV/";
    for (const std::string word : {"", "info", "version", "status", "details", "connections", "no-such-page"}) {
        SCOPED_TRACE(word);
        const KaNuvExampleTest::NamespaceFetched refused = peer.Curl(remote + prefix + word);
        EXPECT_EQ(refused.status, "403");
        EXPECT_EQ(refused.body, "");
        EXPECT_EQ(Curl(Url(server, prefix + word)).status, word == "no-such-page" ? "307" : "200");
    }
    EXPECT_EQ(peer.Curl(remote + prefix + "ping").status, "200");
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(20)), 0) << server.Errors();
}

}  // namespace
