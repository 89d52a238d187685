// The nuvrpc example as built: "serve" driven by "call", and "call" against a capturing peer,
// over loopback.
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvRpc/RpcServer.h"
#include "KaNuvRpc/support/RpcServerFixture.h"
#include "KaNuvRpc/support/RpcTestSupport.h"
#include "KaNuvSoap/SoapPythonSupport.h"
#include "examples/ExampleProcess.h"
#include "support/PeerEnds.h"

namespace {

using KaNuvHttpTest::HttpTestPeer;
using KaNuvServerTest::ProcessResult;

// One running "nuvrpc serve" on 127.0.0.1: its address read from the line it prints first.
class Serve : public KaNuvExampleTest::ExampleProcess {
public:
    Serve(std::vector<std::string> args, const std::string& home)
        : ExampleProcess(NUVRPC_PATH, "nuvrpc", Args(std::move(args)), home) {
        const std::string prefix = "nuvrpc serving ";
        if (FirstLine().starts_with(prefix)) address = FirstLine().substr(prefix.size());
    }
    ~Serve() { Stop(SIGTERM, std::chrono::seconds(10)); }

    std::string address;

private:
    static std::vector<std::string> Args(std::vector<std::string> args) {
        args.insert(args.begin(), {"serve", "--bind", "127.0.0.1"});
        return args;
    }
};

ProcessResult Call(std::vector<std::string> args, int timeoutMs = 60000) {
    args.insert(args.begin(), {NUVRPC_PATH, "call"});
    return KaNuvServerTest::Run(args, timeoutMs);
}

// The longest a load run of nuvrpc call may take: thousands of calls of the sanitized builds on a
// loaded machine.
constexpr int LoadRunMs = 600000;

class NuvrpcTest : public ::testing::Test {
protected:
    std::string Home() {
        const std::string home = KaNuvHttpTest::TestRoot() + "/nuvrpc" + std::to_string(counter_++);
        std::filesystem::create_directories(home);
        return home;
    }
    static inline int counter_ = 0;
};

TEST_F(NuvrpcTest, AMountedServerAddsCountsAndFails) {
    Serve serve({"--mount", "--app", "calc", "--serial", "Add"}, Home());
    ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
    // What a user can paste: the scheme in lower case and the address the server listens on.
    EXPECT_EQ(serve.address.rfind("http://127.0.0.1:", 0), 0u) << serve.address;
    EXPECT_TRUE(serve.address.ends_with("/calc/nuvrpcserver/")) << serve.address;
    ProcessResult r = Call({"--url", serve.address, "Add", "2", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");
    r = Call({"--url", serve.address, "Count", "a", "b", "c"});
    EXPECT_EQ(r.out, "3\n") << r.err;
    r = Call({"--url", serve.address, "--utf16", "Add", "40", "2"});
    EXPECT_EQ(r.out, "42\n") << r.err;
    r = Call({"--url", serve.address, "Fail", "no such thing"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Client: An invalid argument was detected by the RPC server."), std::string::npos) << r.err;
    r = Call({"--url", serve.address, "Nothing"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("Not Found"), std::string::npos) << r.err;
    r = Call({"--url", serve.address, "-n", "64", "-c", "8", "Add", "1", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("64 calls in ", 0), 0u) << r.out;
    r = Call({"--url", serve.address, "-n", "16", "-c", "4", "Nothing"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out.rfind("0 calls in ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("16 of 16 calls failed"), std::string::npos) << r.err;
}

// "Add" answers a sum only when it is one: an argument that is no integer within int, or a sum
// outside int, is the client's fault and names what it refused.
TEST_F(NuvrpcTest, AddRefusesTextsThatAreNoIntegersAndSumsOutsideIntNamingThem) {
    Serve serve({"--mount", "--app", "calc"}, Home());
    ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
    struct Case {
        std::vector<std::string> args;
        const char* out;    // the sum printed, or nullptr for a fault
        const char* named;  // in the fault
    };
    const Case cases[] = {
        {{"2147483646", "1"}, "2147483647\n", nullptr},
        {{"-2147483648", "+0"}, "-2147483648\n", nullptr},
        {{"-5", "-7", "+2"}, "-10\n", nullptr},
        {{"2147483647", "1"}, nullptr, "the sum 2147483648 is outside int"},
        {{"-2147483648", "-1"}, nullptr, "the sum -2147483649 is outside int"},
        {{"abc", "1"}, nullptr, "argument 1 \"abc\" is not an integer"},
        {{"1e3", "1"}, nullptr, "argument 1 \"1e3\" is not an integer"},
        {{"1", " 2"}, nullptr, "argument 2 \" 2\" is not an integer"},
        {{"1", ""}, nullptr, "argument 2 \"\" is not an integer"},
        {{"-"}, nullptr, "argument 1 \"-\" is not an integer"},
        {{"2147483648"}, nullptr, "argument 1 \"2147483648\" is not an integer within int"},
        {{"99999999999999999999"}, nullptr, "argument 1 \"99999999999999999999\" is not an integer"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--url", serve.address, "Add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = Call(args);
        if (c.out) {
            EXPECT_EQ(r.exitCode, 0) << c.args[0] << r.err;
            EXPECT_EQ(r.out, c.out);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << r.out;
        EXPECT_NE(r.err.find("SOAP fault Client: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.named << " in " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(NuvrpcTest, AServerOnItsOwnMessengerAnswersUnderItsBasePath) {
    Serve serve({"--app", "calc", "--set", "nuv.cb:SERVER_PORT=1"}, Home());
    ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
    EXPECT_EQ(serve.address.rfind("http://127.0.0.1:", 0), 0u) << serve.address;
    EXPECT_NE(serve.address.find("/calc/nuvrpcserver/"), std::string::npos) << serve.address;
    const ProcessResult r = Call({"--url", serve.address, "-n", "32", "-c", "4", "Add", "2", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A thread-safe server of this process on a messenger of its own, on the loopback interface and
// known to no broker, for nuvrpc call to load.
KaNuvRpc::RpcServer OwnServer() {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "rpcload");
    return KaNuvRpc::RpcServer(
        config, KaNuvRpc::RpcServer::Options().CreateInternalServer(true).SetThreadSafe(true).SetMessengerOptions(
                    KaNuvMsg::Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(
                        KaNuvMsg::Messenger::Options::NONE)));
}

int CountArgs(const char*, bool, int argc, const char**) { return argc; }

// The lines of `text` that start with "nuvrpc: ", without that prefix.
std::vector<std::string> ReportedFailures(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("nuvrpc: ")) lines.push_back(line.substr(8));
    return lines;
}

// Calls of the thirty-two threads: under a sanitizer, where each call costs many times more, a
// quarter of them still lets two calls meet in the handler thousands of times over if they could.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int ThirtyTwoThreadsCalls = 1600;
#else
constexpr int ThirtyTwoThreadsCalls = 6400;
#endif

TEST_F(NuvrpcTest, ThirtyTwoCallingThreadsNeverRunANotThreadSafeHandlerTwiceAtOnce) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvRpcTest::SumHandler add;
    // Long enough inside the handler that two calls let in together would be seen together.
    add.pauseUs = 20;
    KaNuvRpc::RpcServer server = OwnServer();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options().SetThreadSafe(false));
    const std::string url = server.GetAddress().ToString().c_str();
    const ProcessResult r =
        Call({"--url", url, "-n", std::to_string(ThirtyTwoThreadsCalls), "-c", "32", "Add", "1", "2"}, LoadRunMs);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(std::to_string(ThirtyTwoThreadsCalls) + " calls in ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nresults: 3 x " + std::to_string(ThirtyTwoThreadsCalls) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(add.calls.load(), ThirtyTwoThreadsCalls);
    EXPECT_EQ(add.overlaps.load(), 0);
    // Attached at its registration and before each call, detached after each call.
    EXPECT_EQ(add.attached.load(), ThirtyTwoThreadsCalls + 1);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return add.detached.load() == ThirtyTwoThreadsCalls; }, 30000))
        << add.detached.load();
    // The count goes down just after each answer has left.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000))
        << server.GetStatus()->GetActiveRequests();
    server.Close();
}

TEST_F(NuvrpcTest, CallsToAFunctionDeregisteredWhileTheyRunCompleteOrGetNotFound) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvRpc::RpcServer server = OwnServer();
    server.Register("Count", &CountArgs);
    const std::string url = server.GetAddress().ToString().c_str();
    std::future<ProcessResult> run = std::async(std::launch::async, [&] {
        return Call({"--url", url, "-n", "3000", "-c", "8", "Count", "x", "y", "z"}, LoadRunMs);
    });
    // Deregistered (its wrapper freed) and registered again while the calls run, until they end.
    int rounds = 0;
    while (run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        server.Deregister("Count");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.Register("Count", &CountArgs);
        ++rounds;
    }
    const ProcessResult r = run.get();
    EXPECT_GT(rounds, 0);
    // Exit 2 when some calls found no method, 0 when none happened to.
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.exitCode << r.err;
    EXPECT_NE(r.out.find("\nresults: 3 x "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("results: 3 x 3000\n"), std::string::npos) << "no call found the method gone: " << r.out;
    const std::vector<std::string> failures = ReportedFailures(r.err);
    ASSERT_EQ(failures.size(), 1u) << r.err;
    EXPECT_NE(failures[0].find("'Not Found'"), std::string::npos) << r.err;
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));
    server.Close();
}

// A peer that records one request and answers it with `answer`.
struct Peer {
    explicit Peer(std::string answer)
        : answer_(std::move(answer)), peer([this](KaPaxNet::Socket_t& s, int) {
              const std::string head = HttpTestPeer::ReadHead(s);
              if (head.empty()) return;
              const std::string length = HttpTestPeer::Field(head, "content-length");
              const std::string body =
                  length.empty() ? HttpTestPeer::ReadChunked(s) : HttpTestPeer::ReadExactly(s, std::stoul(length));
              {
                  std::lock_guard<std::mutex> lock(mutex);
                  this->head = head;
                  this->body = body;
              }
              HttpTestPeer::Send(s, answer_);
          }) {}
    std::string answer_;
    std::mutex mutex;
    std::string head, body;
    HttpTestPeer peer;
};

std::string Answer(const std::string& status, const char* type, const std::string& body) {
    std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (type) text += std::string("Content-Type: ") + type + "\r\n";
    return text + "\r\n" + body;
}

const std::string Env = "http://schemas.xmlsoap.org/soap/envelope/";

std::string Envelope(const std::string& inner) {
    return "<e:Envelope xmlns:e=\"" + Env + "\"><e:Body>" + inner + "</e:Body></e:Envelope>";
}

// The port of a served address, and the head of a SOAP request to its path whose envelope stops
// part-way (100000 bytes announced).
bool StalledSoapHead(const std::string& address, int& port, std::string& head) {
    std::smatch parts;
    if (!std::regex_search(address, parts, std::regex(R"(:(\d+)(/.*)$)"))) return false;
    port = std::stoi(parts[1]);
    head = "POST " + parts[2].str() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: \"\"\r\n"
           "Content-Length: 100000\r\n\r\n<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>";
    return true;
}

// SOAP requests whose envelopes stop part-way: each ends at the request time-out (its connection
// closed, its thread free), a call is answered meanwhile, and SIGTERM ends the server within two
// seconds while more of them stall (the RPC server's removal waits for no client).
TEST_F(NuvrpcTest, StalledSoapBodiesEndAtTheRequestTimeOutAndSigtermEndsTheServerAtOnce) {
    constexpr int TimeoutSeconds = 3;
    constexpr int Stalled = 20;
    Serve serve({"--set", "nuv.http:REQUEST_TIMEOUT=" + std::to_string(TimeoutSeconds)}, Home());
    ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
    int port = 0;
    std::string head;
    ASSERT_TRUE(StalledSoapHead(serve.address, port, head)) << serve.address;
    auto stall = [&](int count) {
        std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<KaNuvServerTest::RawClient>(port, 30000));
            EXPECT_TRUE(clients.back()->Send(head)) << i;
        }
        return clients;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto stalled = stall(Stalled);
    ProcessResult r = Call({"--url", serve.address, "Add", "2", "3"});
    EXPECT_EQ(r.out, "5\n") << r.err;
    const auto ends = KaNuvTest::EndTimes(stalled, start + std::chrono::seconds(TimeoutSeconds + 5));
    for (int i = 0; i < Stalled; ++i) EXPECT_TRUE(ends[i].has_value()) << "stalled " << i << " was not ended";
    const auto more = stall(5);
    // The handler calls of the new ones are under way once the server has read their heads.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(serve.Stop(SIGTERM, std::chrono::seconds(2)), 0) << serve.Errors();
}

// The most a server with a 32 MiB budget may hold resident while the budget refuses calls. Under
// AddressSanitizer freed blocks stay resident in its quarantine (256 MiB by default), so a process
// that frees many parsers and trees peaks far above what it holds: the bound is checked in the
// builds without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long PeakBoundBytes = -1;
#else
constexpr long long PeakBoundBytes = 160ll << 20;
#endif

// The peak resident memory of process `pid` (VmHWM), in bytes; -1 when it cannot be read.
long long PeakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Calls whose documents' trees would take the process past the server's memory budget are refused,
// not held: one larger than the whole budget always, for good (413 with a "Client" fault, no
// "Retry-After") once it has taken more than the budget alone, others as they meet each other for
// now (503 with "Retry-After" and a "Server" fault). The server
// stays within some of its budget while each call gets its answer, and ordinary calls go on being
// answered.
TEST_F(NuvrpcTest, CallsPastTheMemoryBudgetAreRefused503WithAFaultAndTheServerStaysWithinIt) {
    Serve serve({"--set", "nuv.http:MEMORY_BODY_BUDGET_MB=32"}, Home());
    ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(serve.address, parts, std::regex(R"(:(\d+)(/.*)$)"))) << serve.address;
    const int port = std::stoi(parts[1]);
    auto request = [&](size_t textBytes) {
        const std::string body =
            KaNuvRpcTest::Envelope("<m:Count xmlns:m=\"urn:x\"><p0>" + std::string(textBytes, '7') + "</p0></m:Count>");
        return "POST " + parts[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: \"" +
               serve.address + "#Count\"\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    // The first is larger than the budget; the others fit one by one, not all together.
    const std::vector<std::string> requests = {request(40u << 20), request(12u << 20), request(12u << 20),
                                               request(12u << 20)};
    std::vector<std::future<KaNuvRpcTest::RawAnswer>> answers;
    for (const std::string& r : requests) {
        answers.push_back(std::async(std::launch::async, [&port, &r] {
            KaNuvServerTest::RawClient client(port, 60000);
            // The server may answer before it has read the whole body: send and read at once.
            std::thread sender([&] { client.Send(r); });
            KaNuvRpcTest::RawAnswer answer = KaNuvRpcTest::ReadAnswer(client, false);
            ::shutdown(client.Fd(), SHUT_RDWR);
            sender.join();
            return answer;
        }));
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        const KaNuvRpcTest::RawAnswer a = answers[i].get();
        // The largest is refused for good once it has taken more than the budget alone; refused
        // before, while the others held the room, it is refused for now.
        if (i == 0) {
            EXPECT_NE(a.status, 200) << a.head;
        }
        if (a.status == 413) {
            EXPECT_EQ(i, 0u) << a.head;
            EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "retry-after"), "") << a.head;
            EXPECT_NE(a.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos)
                << a.body.substr(0, 2000);
            continue;
        }
        if (a.status == 200) {
            EXPECT_NE(a.body.find(">1</result>"), std::string::npos) << a.body.substr(0, 2000);
            continue;
        }
        EXPECT_EQ(a.status, 503) << i << a.head;
        EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "retry-after"), "5") << a.head;
        EXPECT_NE(a.body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << a.body.substr(0, 2000);
    }
    const long long peak = PeakResidentBytes(serve.Pid());
    EXPECT_GT(peak, 0);
    if (PeakBoundBytes > 0) {
        EXPECT_LT(peak, PeakBoundBytes) << peak;
    }
    const ProcessResult r = Call({"--url", serve.address, "Add", "2", "3"});
    EXPECT_EQ(r.out, "5\n") << r.err;
}

// An attribute value is held whole by the XML parser until it ends and widened before the tree
// takes it: calls with large ones count that with their trees in the server's memory budget, so
// that together (each fits alone) they are refused 503 with a "Server" fault instead of being held,
// never for good, whether the
// program's messenger or a dispatcher serves them and whether their bodies come with a length or
// in chunks. The server stays within some of its budget, and ordinary calls go on being answered.
TEST_F(NuvrpcTest, CallsWithLargeAttributesCountWithinTheMemoryBudget) {
    constexpr size_t ValueBytes = 2u << 20;
    constexpr int Calls = 6;
    for (const bool mount : {false, true}) {
        for (const bool chunked : {false, true}) {
            std::vector<std::string> args = {"--set", "nuv.http:MEMORY_BODY_BUDGET_MB=32"};
            if (mount) args.push_back("--mount");
            Serve serve(args, Home());
            ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
            std::smatch parts;
            ASSERT_TRUE(std::regex_search(serve.address, parts, std::regex(R"(:(\d+)(/.*)$)"))) << serve.address;
            const int port = std::stoi(parts[1]);
            const std::string body = KaNuvRpcTest::Envelope("<m:Count xmlns:m=\"urn:x\"><p0 a=\"" +
                                                            std::string(ValueBytes, 'v') + "\">7</p0></m:Count>");
            std::string request = "POST " + parts[2].str() +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: \"" +
                                  serve.address + "#Count\"\r\nConnection: close\r\n";
            if (chunked) {
                request += "Transfer-Encoding: chunked\r\n\r\n";
                constexpr size_t Chunk = 64u << 10;
                for (size_t at = 0; at < body.size(); at += Chunk) {
                    const size_t n = std::min(Chunk, body.size() - at);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", n);
                    request += size + body.substr(at, n) + "\r\n";
                }
                request += "0\r\n\r\n";
            } else {
                request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            }
            std::vector<std::future<KaNuvRpcTest::RawAnswer>> answers;
            for (int i = 0; i < Calls; ++i) {
                answers.push_back(std::async(std::launch::async, [&port, &request] {
                    KaNuvServerTest::RawClient client(port, 60000);
                    std::thread sender([&] { client.Send(request); });
                    KaNuvRpcTest::RawAnswer answer = KaNuvRpcTest::ReadAnswer(client, false);
                    ::shutdown(client.Fd(), SHUT_RDWR);
                    sender.join();
                    return answer;
                }));
            }
            const std::string mode = std::string(mount ? "mounted" : "messenger") + (chunked ? ", chunked" : "");
            for (int i = 0; i < Calls; ++i) {
                const KaNuvRpcTest::RawAnswer a = answers[static_cast<size_t>(i)].get();
                if (a.status == 200) {
                    EXPECT_NE(a.body.find(">1</result>"), std::string::npos) << mode << a.body.substr(0, 2000);
                    continue;
                }
                EXPECT_EQ(a.status, 503) << mode << " " << i << a.head;
                EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "retry-after"), "5") << mode << a.head;
                // A mounted server may refuse a body that finds no room before the call reads it:
                // that answer is the HTTP server's own.
                if (!mount || a.body.find("<faultcode>") != std::string::npos) {
                    EXPECT_NE(a.body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
                        << mode << a.body.substr(0, 2000);
                }
            }
            const long long peak = PeakResidentBytes(serve.Pid());
            EXPECT_GT(peak, 0);
            if (PeakBoundBytes > 0) {
                EXPECT_LT(peak, PeakBoundBytes) << mode << " " << peak;
            }
            const ProcessResult r = Call({"--url", serve.address, "Add", "2", "3"});
            EXPECT_EQ(r.out, "5\n") << mode << r.err;
        }
    }
}

// The SOAP call of `bytes` of text to `method` (Count unless named) at `address`, as a raw request
// (closing its connection).
std::string CountRequest(const std::string& address, size_t bytes, const std::string& method = "Count") {
    std::smatch parts;
    std::regex_search(address, parts, std::regex(R"(:(\d+)(/.*)$)"));
    const std::string body = KaNuvRpcTest::Envelope("<m:" + method + " xmlns:m=\"urn:x\"><p0>" +
                                                    std::string(bytes, '7') + "</p0></m:" + method + ">");
    return "POST " + parts[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: \"" +
           address + "#" + method + "\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

int PortOf(const std::string& address) {
    std::smatch parts;
    return std::regex_search(address, parts, std::regex(R"(:(\d+)/)")) ? std::stoi(parts[1]) : 0;
}

// A call larger than the whole memory budget gets the same answer whether the server is mounted on
// a dispatcher (which takes the body into memory before the server's turn) or carried by a
// messenger (where the server's own parse finds no room), plain or one method at a time, each time
// it comes: 413 with a "Client" fault saying it is refused for good, and no "Retry-After".
TEST_F(NuvrpcTest, ACallLargerThanTheWholeMemoryBudgetGetsTheSameLastingRefusalInEveryMode) {
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"--mount"}, {"--serial", "Add"}, {"--mount", "--serial", "Add"}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--set", "nuv.http:MEMORY_BODY_BUDGET_MB=8"});
        Serve serve(args, Home());
        ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
        std::string name = mode.empty() ? std::string("messenger") : "";
        for (const std::string& m : mode) name += m + " ";
        // One method at a time, Add reads its call before it takes its turn.
        const std::string request =
            CountRequest(serve.address, 12u << 20, !mode.empty() && mode.back() == "Add" ? "Add" : "Count");
        for (int i = 0; i < 2; ++i) {
            KaNuvServerTest::RawClient client(PortOf(serve.address), 60000);
            // The server may answer before it has read the whole body: send and read at once.
            std::thread sender([&] { client.Send(request); });
            const KaNuvRpcTest::RawAnswer a = KaNuvRpcTest::ReadAnswer(client, false);
            ::shutdown(client.Fd(), SHUT_RDWR);
            sender.join();
            EXPECT_EQ(a.status, 413) << name << a.head;
            EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "retry-after"), "") << name << a.head;
            EXPECT_NE(a.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos)
                << name << ": " << a.body.substr(0, 2000);
            EXPECT_NE(a.body.find("must not be sent again"), std::string::npos)
                << name << ": " << a.body.substr(0, 2000);
        }
        const ProcessResult r = Call({"--url", serve.address, "Add", "2", "3"});
        EXPECT_EQ(r.out, "5\n") << name << r.err;
    }
}

// Bodies announced and not sent hold none of the memory budget: four heads announcing 256 MiB each
// (together the whole default budget), with three bytes sent, leave Add answered 200 in every mode.
TEST_F(NuvrpcTest, StalledAnnouncementsHoldNoneOfTheMemoryBudget) {
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--mount"}, {"--serial", "Add"}}) {
        Serve serve(mode, Home());
        ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
        const std::string name = mode.empty() ? std::string("messenger") : mode[0];
        std::smatch parts;
        ASSERT_TRUE(std::regex_search(serve.address, parts, std::regex(R"(:(\d+)(/.*)$)"))) << serve.address;
        std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> stalled;
        for (int i = 0; i < 4; ++i) {
            stalled.push_back(std::make_unique<KaNuvServerTest::RawClient>(PortOf(serve.address), 30000));
            ASSERT_TRUE(stalled.back()->Send("POST " + parts[2].str() +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                                             "SOAPAction: \"#Count\"\r\nContent-Length: 268435456\r\n\r\n<?x"));
        }
        // The calls go one after the other; the last comes when the server has taken up the others.
        for (int i = 0; i < 3; ++i) {
            const ProcessResult r = Call({"--url", serve.address, "Add", "2", "3"});
            EXPECT_EQ(r.out, "5\n") << name << " call " << i << ": " << r.err;
        }
    }
}

// Mounted on a dispatcher, the RPC server runs one call at a time: a SOAP body that stopped coming
// holds no turn (the body comes in before the call's turn), so a call is answered at once while ten
// stall, and the stalled ones end together at the request time-out, not one after another.
TEST_F(NuvrpcTest, StalledSoapBodiesOnAMountedServerHoldNoCall) {
    constexpr int TimeoutSeconds = 4;
    constexpr int Stalled = 10;
    Serve serve({"--mount", "--set", "nuv.http:REQUEST_TIMEOUT=" + std::to_string(TimeoutSeconds)}, Home());
    ASSERT_FALSE(serve.address.empty()) << serve.FirstLine() << serve.Errors();
    int port = 0;
    std::string head;
    ASSERT_TRUE(StalledSoapHead(serve.address, port, head)) << serve.address;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> stalled;
    for (int i = 0; i < Stalled; ++i) {
        stalled.push_back(std::make_unique<KaNuvServerTest::RawClient>(port, 30000));
        ASSERT_TRUE(stalled.back()->Send(head)) << i;
    }
    const auto callStart = std::chrono::steady_clock::now();
    ProcessResult r = Call({"--url", serve.address, "Add", "1", "2"});
    const auto took = std::chrono::steady_clock::now() - callStart;
    EXPECT_EQ(r.out, "3\n") << r.err;
    // A second for the call itself, more for starting the program on a busy machine: far below the
    // request time-out it would wait behind a stalled body.
    EXPECT_LT(took, std::chrono::seconds(3)) << "the call waited for a stalled body's turn";
    const auto ends = KaNuvTest::EndTimes(stalled, start + std::chrono::seconds(TimeoutSeconds + 5));
    for (int i = 0; i < Stalled; ++i) EXPECT_TRUE(ends[i].has_value()) << "stalled " << i << " was not ended";
}

TEST_F(NuvrpcTest, ACallPostsItsEnvelopeAndReportsEachKindOfAnswer) {
    const std::vector<std::string> plain = {"--set", "nuv.http:NUV_SERVER=false"};
    auto call = [&](Peer& p) {
        std::vector<std::string> args = plain;
        args.insert(args.end(), {"--url", p.peer.Url("/calc/"), "Add", "1", "2"});
        return Call(args);
    };
    {
        Peer p(Answer("200 OK", "text/xml; charset=UTF-8", Envelope("<AddResponse><result>3</result></AddResponse>")));
        const ProcessResult r = call(p);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "3\n");
        std::lock_guard<std::mutex> lock(p.mutex);
        EXPECT_EQ(p.head.rfind("POST /calc/ HTTP/1.1", 0), 0u) << p.head;
        EXPECT_EQ(HttpTestPeer::Field(p.head, "content-type"), "text/xml; charset=UTF-8");
        EXPECT_EQ(HttpTestPeer::Field(p.head, "soapaction"), p.peer.Url("/calc/") + "#Add");
        EXPECT_EQ(HttpTestPeer::Field(p.head, "content-length"), std::to_string(p.body.size()));
        EXPECT_NE(p.body.find("<p0 xsi:type=\"xs:string\">1</p0>"), std::string::npos) << p.body;
    }
    {
        Peer p(Answer("500 Internal Server Error", "text/xml",
                      Envelope("<e:Fault><faultcode>e:Server</faultcode><faultstring>no</faultstring></e:Fault>")));
        const ProcessResult r = call(p);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Server: no"), std::string::npos) << r.err;
    }
    struct Case {
        std::string status;
        const char* type;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{"404 Not Found", "text/xml", "Not Found"},
                                           {"200 OK", "text/html", "unrecognizable media type"},
                                           {"200 OK", nullptr, "unrecognized type"},
                                           {"403 Forbidden", "text/plain", "403"}}) {
        Peer p(Answer(c.status, c.type, ""));
        const ProcessResult r = call(p);
        EXPECT_EQ(r.exitCode, 2) << c.status;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.status << ": " << r.err;
    }
}

// An rpc/literal description of "Add" and "Fail" with string parts and an integer result;
// the soapAction's fragment names the method.
std::string Wsdl(const std::string& address) {
    std::string messages, operations, bindings;
    for (const std::string m : {"Add", "Fail"}) {
        messages += "<message name=\"" + m +
                    "Request\"><part name=\"a\" type=\"xsd:string\"/>"
                    "<part name=\"b\" type=\"xsd:string\"/></message><message name=\"" +
                    m + "Response\"><part name=\"result\" type=\"xsd:int\"/></message>";
        operations += "<operation name=\"" + m + "\"><input message=\"tns:" + m +
                      "Request\"/><output message=\"tns:" + m + "Response\"/></operation>";
        bindings += "<operation name=\"" + m + "\"><soap:operation soapAction=\"urn:calc#" + m +
                    "\"/><input><soap:body use=\"literal\" namespace=\"urn:calc\"/></input>"
                    "<output><soap:body use=\"literal\" namespace=\"urn:calc\"/></output></operation>";
    }
    return "<?xml version=\"1.0\"?><definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:tns=\"urn:calc\" targetNamespace=\"urn:calc\">" +
           messages + "<portType name=\"CalcPort\">" + operations +
           "</portType><binding name=\"CalcBinding\" type=\"tns:CalcPort\"><soap:binding style=\"rpc\" "
           "transport=\"http://schemas.xmlsoap.org/soap/http\"/>" +
           bindings +
           "</binding><service name=\"Calc\"><port name=\"CalcPort\" binding=\"tns:CalcBinding\">"
           "<soap:address location=\"" +
           address + "\"/></port></service></definitions>";
}

TEST_F(NuvrpcTest, ZeepCallsAddAndGetsTheFaultOfFail) {
    if (std::system("/usr/bin/python3 -c 'import zeep' 2>/dev/null") != 0) GTEST_SKIP() << "python3-zeep missing";
    Serve serve({"--mount", "--app", "calc"}, Home());
    ASSERT_FALSE(serve.address.empty()) << serve.Errors();
    // The printed address names the host; zeep goes to the loopback address the server is bound to.
    std::string url = serve.address;
    url = "http://127.0.0.1" + url.substr(url.find(':', 7));
    KaNuvSoapTest::ScratchDir dir;
    const std::string wsdl = dir.Write("calc.wsdl", Wsdl(url));
    const std::string script = dir.Write("call.py",
                                         "import sys, zeep\n"
                                         "client = zeep.Client(sys.argv[1])\n"
                                         "print(client.service.Add('2', '3'))\n"
                                         "try:\n"
                                         "    client.service.Fail('x', 'y')\n"
                                         "except zeep.exceptions.Fault as fault:\n"
                                         "    print(fault.code)\n"
                                         "    print(fault.message)\n");
    EXPECT_EQ(KaNuvSoapTest::RunPython(script, wsdl),
              "5\nSOAP-ENV:Client\nAn invalid argument was detected by the RPC server.");
}

}  // namespace
