// Clients that stop in the middle of a request, or in the middle of their TLS ClientHello,
// while wrk loads the same dispatcher: the stalled ones hold no set thread, so the others
// are served without errors and about as fast as with no client stalled, and the stalled ones
// are answered once they finish.
//
// The load runs are judged against reference runs of the same wrk on the same server without
// stalled clients, interleaved with them: a busy machine slows both alike. A server that waited
// behind a stalled client would hold a set thread for a read time-out (a second) or the
// handshake's time limit for each, which puts its 99th percentile and its request count far
// beyond the reference's.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaSecSsl/SslClientConnection.h"
#include "platform/KaSec/FdConnection.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

constexpr int StalledClients = 12;
constexpr int WrkConnections = 50;
constexpr int WrkSeconds = 2;
// Rounds of a reference run and a run beside stalled clients; the medians over the rounds count.
constexpr int Rounds = 3;
// How much slower than the reference a run beside stalled clients may be, in its 99th percentile
// and in the requests it completes: far more than a busy machine's noise, far less than what a
// thread held for a second per stalled client costs.
constexpr double SlowdownRatio = 10.0;
// 99th percentiles up to this are never a slowdown, whatever the reference (a reference of a few
// milliseconds, ten times of which a loaded machine's scheduling can exceed); well under the
// second a set thread would wait behind a stalled client.
constexpr double P99FloorMs = 250.0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented builds run several times slower: their latencies say nothing about the server.
constexpr bool Instrumented = true;
constexpr const char* WrkTimeout = "10s";
#else
constexpr bool Instrumented = false;
constexpr const char* WrkTimeout = "2s";
#endif

using KaNuvDisTest::ServedHandler;

// What one wrk run reported.
struct WrkResult {
    bool ran = false;
    long long requests = 0;
    long long socketErrors = 0;
    long long non2xx = 0;
    double p99Ms = -1;
    double maxMs = -1;
    std::string output;
};

double ToMs(const std::string& number, const std::string& unit) {
    const double v = std::strtod(number.c_str(), nullptr);
    if (unit == "us") return v / 1000.0;
    if (unit == "s") return v * 1000.0;
    if (unit == "m") return v * 60000.0;
    return v;
}

WrkResult RunWrk(const std::string& url) {
    WrkResult r;
    const KaNuvServerTest::ProcessResult p =
        KaNuvServerTest::Run({"wrk", "-t2", "-c" + std::to_string(WrkConnections), "-d" + std::to_string(WrkSeconds),
                              "--timeout", WrkTimeout, "--latency", url},
                             (WrkSeconds + 30) * 1000);
    r.output = p.out + p.err;
    if (p.exitCode != 0 || p.timedOut) return r;
    r.ran = true;
    std::smatch m;
    const std::regex requests(R"((\d+) requests in)");
    if (std::regex_search(r.output, m, requests)) r.requests = std::stoll(m[1]);
    const std::regex errors(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
    if (std::regex_search(r.output, m, errors))
        r.socketErrors = std::stoll(m[1]) + std::stoll(m[2]) + std::stoll(m[3]) + std::stoll(m[4]);
    const std::regex non2xx(R"(Non-2xx or 3xx responses: (\d+))");
    if (std::regex_search(r.output, m, non2xx)) r.non2xx = std::stoll(m[1]);
    const std::regex p99(R"(\n\s*99%\s+([0-9.]+)(us|ms|s|m)\b)");
    if (std::regex_search(r.output, m, p99)) r.p99Ms = ToMs(m[1], m[2]);
    const std::regex latency(R"(Latency\s+[0-9.]+\w+\s+[0-9.]+\w+\s+([0-9.]+)(us|ms|s|m)\b)");
    if (std::regex_search(r.output, m, latency)) r.maxMs = ToMs(m[1], m[2]);
    return r;
}

// One wrk run that must have gone without errors; false (with a failure) when wrk did not run.
bool RunClean(const std::string& url, const std::string& what, int round, WrkResult& wrk) {
    wrk = RunWrk(url);
    EXPECT_TRUE(wrk.ran) << wrk.output;
    if (!wrk.ran) return false;
    // Read by whoever reports the figures.
    std::cout << what << ", round " << round << ": " << wrk.requests << " requests, p99 " << wrk.p99Ms << " ms, max "
              << wrk.maxMs << " ms, socket errors " << wrk.socketErrors << ", non-2xx " << wrk.non2xx << std::endl;
    EXPECT_GT(wrk.requests, 0) << wrk.output;
    EXPECT_EQ(wrk.socketErrors, 0) << wrk.output;
    EXPECT_EQ(wrk.non2xx, 0) << wrk.output;
    EXPECT_GE(wrk.p99Ms, 0) << wrk.output;
    return wrk.p99Ms >= 0;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Loads `url` with wrk in Rounds rounds of two runs: a reference run, then `stall` stalls fresh
// clients, a run beside them, and `finish` lets them finish. Every run goes without errors; the
// runs beside the stalled clients have a median 99th percentile within SlowdownRatio of the
// references' (or under P99FloorMs) and complete at least a SlowdownRatio-th of their requests.
void ExpectNotSlowedByStalls(const std::string& url, const std::string& what, const std::function<void()>& stall,
                             const std::function<void()>& finish) {
    std::vector<double> referenceP99Ms, stalledP99Ms;
    long long referenceRequests = 0, stalledRequests = 0;
    for (int round = 1; round <= Rounds; ++round) {
        WrkResult reference, beside;
        if (!RunClean(url, what + ", reference", round, reference)) return;
        stall();
        if (::testing::Test::HasFatalFailure()) return;
        const bool ran = RunClean(url, what, round, beside);
        finish();
        if (!ran) return;
        referenceP99Ms.push_back(reference.p99Ms);
        stalledP99Ms.push_back(beside.p99Ms);
        referenceRequests += reference.requests;
        stalledRequests += beside.requests;
    }
    EXPECT_GE(static_cast<double>(stalledRequests) * SlowdownRatio, static_cast<double>(referenceRequests))
        << what << ": " << stalledRequests << " requests against " << referenceRequests << " without stalled clients";
    // Instrumented builds run several times slower and unevenly: their latencies say nothing about
    // the server.
    if (Instrumented) return;
    const double reference = Median(referenceP99Ms), beside = Median(stalledP99Ms);
    EXPECT_LE(beside, std::max(SlowdownRatio * reference, P99FloorMs))
        << what << ": median p99 " << beside << " ms against " << reference << " ms without stalled clients";
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Reads over `ssl` until "served <path without /a>" came, the end, or 64 KiB.
std::string ReadServed(KaSecSsl::SslClientConnection& ssl, const std::string& path) {
    std::string answer;
    char buf[4096];
    for (int n = 0; answer.find("served " + path.substr(2)) == std::string::npos && answer.size() < 65536 &&
                    (n = ssl.GetInputStream().Read(buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    return answer;
}

// A TLS client whose ClientHello stops after `cut` bytes until Finish, and which then sends a request.
class StalledTlsClient {
public:
    StalledTlsClient(int port, int cut, const std::string& caFile)
        : port_(port),
          connection_(KaSecTest::TcpListener::Connect(port), 60000, false),
          handshake_(std::async(std::launch::async, [this, cut, caFile] {
              connection_.HoldNextWrite(cut);
              KaSecSsl::SslConnection::Options options;
              options.SetTrustedCertificatesFilename(caFile);
              return KaSecSsl::SslClientConnection(connection_, "127.0.0.1:" + std::to_string(port_), options);
          })) {}
    ~StalledTlsClient() { connection_.Close(); }

    // True once the cut ClientHello has gone out and the rest is held back.
    bool Stalled() const { return connection_.WaitHeld(10000); }

    // Lets the rest of the ClientHello go, then asks for `path`; the answer, or the failure.
    std::string Finish(const std::string& path) {
        connection_.ReleaseHeld();
        if (handshake_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "handshake hangs";
        try {
            KaSecSsl::SslClientConnection ssl = handshake_.get();
            const std::string request = Get(path);
            ssl.GetOutputStream().Write(request.data(), static_cast<int>(request.size()));
            ssl.GetOutputStream().Flush();
            return ReadServed(ssl, path);
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }

private:
    int port_;
    KaSecTest::FdConnection connection_;
    std::future<KaSecSsl::SslClientConnection> handshake_;
};

// A TLS client past its handshake whose request record can be cut: the server holds part of a
// record it cannot decrypt yet.
class CutRecordTlsClient {
public:
    CutRecordTlsClient(int port, const std::string& caFile) : client_(port, caFile) {}

    // Sends the request for `path` in one record, of which only the first `passBytes` go out
    // (all when negative); true once they have.
    bool Send(const std::string& path, int passBytes) {
        path_ = path;
        return client_.Send(Get(path), passBytes);
    }
    // Lets the rest of the record go; the answer.
    std::string Finish() {
        client_.Release();
        return client_.ReadUntil("served " + path_.substr(2));
    }

private:
    KaNuvDisTest::TlsRecordClient client_;
    std::string path_;
};

using StalledTlsClients = std::vector<std::unique_ptr<StalledTlsClient>>;

// Twelve TLS clients, client i stalled after `cut(i)` bytes of its ClientHello.
void StallTlsClients(int port, const std::string& caFile, int (*cut)(int), StalledTlsClients& stalled) {
    for (int i = 0; i < StalledClients; ++i) {
        stalled.push_back(std::make_unique<StalledTlsClient>(port, cut(i), caFile));
        ASSERT_TRUE(stalled.back()->Stalled()) << i;
    }
}

// Each stalled client finishes and asks for "/a/<name><i>", which must be served.
void ExpectAnsweredWhenFinished(StalledTlsClients& stalled, const std::string& name) {
    for (size_t i = 0; i < stalled.size(); ++i) {
        const std::string answer = stalled[i]->Finish("/a/" + name + std::to_string(i));
        EXPECT_NE(answer.find("served /" + name + std::to_string(i)), std::string::npos) << i << ": " << answer;
    }
}

class DisStalledClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KaNuvServerTest::Have("wrk")) GTEST_SKIP() << "wrk is missing (scripts/install-deps.sh)";
        threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    }
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&Handler());
        // The clients are gone; their connections leave the sets as the sets see them close, and
        // with the last one the pool and its threads end.
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore, std::chrono::seconds(20)));
    }
    // A Process may still be finishing after its client saw the answer: the handler lives on.
    static ServedHandler& Handler() {
        static ServedHandler* h = new ServedHandler;
        return *h;
    }
    int Start(const std::vector<std::pair<std::string, std::string>>& keys) {
        server = MakeServer(keys);
        dispatcher.Register(&Handler());
        EXPECT_TRUE(dispatcher.AddServer(server, false));
        return server.GetPort();
    }
    int StartTls(const KaSecTest::TestPki& pki, const KaSecTest::TestPki::Node& node, int handshakeTimeoutMs,
                 std::vector<std::pair<std::string, std::string>> keys = {}) {
        keys.emplace_back("SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile);
        keys.emplace_back("SSL_PRIVATE_KEY_FILENAME", node.keyFile);
        keys.emplace_back("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile());
        keys.emplace_back("SSL_HANDSHAKE_TIMEOUT", std::to_string(handshakeTimeoutMs));
        return Start(keys);
    }

    int threadsBefore = 0;
    KaNuvServerTest::ConfigKeys keys;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    KaNuvHttp::HttpServer server;
};

TEST_F(DisStalledClientsTest, HalfRequestsDoNotSlowWrkDownAndAreAnsweredWhenFinished) {
    // With the default read time-out: a half request gives its set thread back at once. (Had
    // each held a thread for the time-out, twelve of them would stall a set of six threads for
    // two time-outs, and wrk, which also counts the requests a stall kept from being sent,
    // would put its 99th percentile near that.)
    // Fresh stalls for every round: a half request could only hold a thread at its first activity.
    const int port = Start({});
    std::vector<std::unique_ptr<RawClient>> stalled;
    const std::string request = Get("/a/stalled");
    ExpectNotSlowedByStalls(
        KaNuvServerTest::Url(port, "/a/load"), "plain, 12 half requests",
        [&] {
            stalled.clear();
            for (int i = 0; i < StalledClients; ++i) {
                stalled.push_back(std::make_unique<RawClient>(port, 10000));
                ASSERT_TRUE(stalled.back()->Send(request.substr(0, 6 + i)));
            }
        },
        [&] {
            for (size_t i = 0; i < stalled.size(); ++i) {
                ASSERT_TRUE(stalled[i]->Send(request.substr(6 + i)));
                EXPECT_NE(stalled[i]->ReadUntil("served /stalled").find("served /stalled"), std::string::npos) << i;
            }
            stalled.clear();
        });
}

TEST_F(DisStalledClientsTest, StalledClientHellosDoNotSlowWrkOverTlsAndFinishLater) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    // Room for the load runs before the stalled handshakes go on.
    const int port = StartTls(pki, node, 60000);
    StalledTlsClients stalled;
    int round = 0;
    ExpectNotSlowedByStalls(
        KaNuvServerTest::Url(port, "/a/load", "https"), "TLS, 12 stalled ClientHellos",
        [&] {
            // From the record header alone up to well inside the ClientHello's extensions.
            StallTlsClients(
                port, pki.GetCaFile(), [](int i) { return 3 + 17 * i; }, stalled);
            ASSERT_EQ(stalled.size(), static_cast<size_t>(StalledClients));
        },
        [&] {
            ExpectAnsweredWhenFinished(stalled, "stalled" + std::to_string(++round) + "-");
            stalled.clear();
        });
    EXPECT_EQ(round, Rounds);
}

// Fewer bytes than the record header tell nothing yet: the look at them takes what has arrived
// and gives the set thread back at once, not after the read time-out, and resumes later.
TEST_F(DisStalledClientsTest, RecordHeaderCutShortHoldsNoSetThread) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    const int port = StartTls(pki, node, 60000, {{"DISP_READ_TIMEOUT", "5000"}});
    StalledTlsClients stalled;
    StallTlsClients(
        port, pki.GetCaFile(), [](int) { return 2; }, stalled);
    ASSERT_EQ(stalled.size(), static_cast<size_t>(StalledClients));
    const auto start = std::chrono::steady_clock::now();
    RawClient plain(port, 20000);
    ASSERT_TRUE(plain.Send(Get("/a/meanwhile")));
    EXPECT_NE(plain.ReadUntil("served /meanwhile").find("served /meanwhile"), std::string::npos);
    // Twelve looks that waited on six threads would take two read time-outs (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ExpectAnsweredWhenFinished(stalled, "late");
}

// The time limit of the handshake holds for a client that never finishes its ClientHello,
// although no thread waits for it: the connection is closed and the slot given back.
TEST_F(DisStalledClientsTest, ClientHelloThatNeverEndsIsClosedAtTheHandshakeTimeLimit) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    const int port = StartTls(pki, node, 300);
    RawClient client(port, 10000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00", 8)));
    bool closed = false;
    client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    RawClient plain(port, 10000);
    ASSERT_TRUE(plain.Send(Get("/a/after")));
    EXPECT_NE(plain.ReadUntil("served /after").find("served /after"), std::string::npos);
}

// On a TLS port the handshake's time limit also bounds the wait for the first bytes, which tell
// TLS from plain: a client that sent none, or only the start of a record header, is closed at it,
// not at the head limit (a minute by default).
TEST_F(DisStalledClientsTest, FewerThanThreeFirstBytesAreClosedAtTheHandshakeTimeLimit) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    const int port = StartTls(pki, node, 300);
    for (const std::string& first : {std::string(), std::string("\x16"), std::string("\x16\x03")}) {
        RawClient client(port, 20000);
        const auto start = std::chrono::steady_clock::now();
        if (!first.empty()) {
            ASSERT_TRUE(client.Send(first));
        }
        bool closed = false;
        client.ReadAll(&closed);
        EXPECT_TRUE(closed) << first.size() << " bytes";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << first.size() << " bytes";
    }
    RawClient plain(port, 10000);
    ASSERT_TRUE(plain.Send(Get("/a/after")));
    EXPECT_NE(plain.ReadUntil("served /after").find("served /after"), std::string::npos);
}

// The head limit counts over TLS too: a client past its handshake that sends no request gets the
// 408 inside TLS and the end of the connection.
TEST_F(DisStalledClientsTest, TlsClientWithoutARequestGets408AtTheHeadLimit) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    const int port = StartTls(pki, node, 60000, {{"HEAD_TIMEOUT", "1000"}});
    const auto start = std::chrono::steady_clock::now();
    KaNuvDisTest::TlsRecordClient client(port, pki.GetCaFile());
    const std::string reply = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// Requests over TLS whose record stops half-way: the server takes in the bytes of the cut record
// and gives the set thread back at once, does not serve the socket again and again while nothing
// comes, and answers each request once the rest of its record arrives.
TEST_F(DisStalledClientsTest, CutRequestRecordsHoldNoSetThread) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    const int port = StartTls(pki, node, 60000, {{"DISP_READ_TIMEOUT", "5000"}});
    std::vector<std::unique_ptr<CutRecordTlsClient>> stalled;
    // Each handshake below needs a set thread: cut records that held theirs would hold it up too.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < StalledClients; ++i) {
        stalled.push_back(std::make_unique<CutRecordTlsClient>(port, pki.GetCaFile()));
        // From inside the record header to well inside the encrypted request.
        ASSERT_TRUE(stalled.back()->Send("/a/cut" + std::to_string(i), 2 + 4 * i)) << i;
    }
    const auto cpuBefore = KaNuvDisTest::ProcessCpuTime();
    CutRecordTlsClient quick(port, pki.GetCaFile());
    ASSERT_TRUE(quick.Send("/a/quick", -1));
    EXPECT_NE(quick.Finish().find("served /quick"), std::string::npos);
    // Cut records that each held a thread of the six would hold the handshakes and this request up
    // for two read time-outs (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // An observation window: threads serving the stalled sockets again and again would burn
    // several seconds of CPU in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(KaNuvDisTest::ProcessCpuTime() - cpuBefore, std::chrono::milliseconds(400));
    for (size_t i = 0; i < stalled.size(); ++i) {
        const std::string answer = stalled[i]->Finish();
        EXPECT_NE(answer.find("served /cut" + std::to_string(i)), std::string::npos) << i << ": " << answer;
    }
}

}  // namespace
