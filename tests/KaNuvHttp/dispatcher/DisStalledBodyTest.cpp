// Clients that stop in the middle of a streamed request body, and clients that stop reading a long
// answer, more of them than a socket set has threads: fresh requests are answered meanwhile, every
// stalled handler call ends within the request or write time-out, and removing the server ends
// the stalled calls at once, so that the handlers can be deregistered. Memory-based bodies that
// stop part-way and are then abandoned (the client leaves, or the request time-out ends them) hold
// no thread either. Both dispatching modes, plain and TLS.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvHttp/URIHandler.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::WaitFor;
using KaNuvServerTest::RawClient;

// More than the six threads of a set, of each kind.
constexpr int StalledMemoryBodies = 12;
constexpr long long MemoryBodyBytes = 100000;
// What a stalled memory body holds of the budget: its first piece, for the bytes that came (what is
// only announced holds nothing).
constexpr long long StalledPieceBytes = KaNuvHttp::MemoryBody::FirstPieceBytes;
// A fresh request is answered within this on a busy machine; a connection ending that held its
// thread would hold it for the sequencers' close time, a minute.
constexpr auto FreshAnswerBound = std::chrono::seconds(3);
// A removal or deregistration that ends the stalled calls returns within this on a busy machine;
// one that waited for them would wait for their request or write time-out, two minutes.
constexpr auto StalledEndBound = std::chrono::seconds(10);
constexpr int StalledUploads = 8;
constexpr int StalledDownloads = 8;
// Far more than the socket buffers of both ends hold.
constexpr int DownloadBytes = 64 << 20;
constexpr int PieceBytes = 64 * 1024;

// Counts the calls of the stalling handlers that have not returned yet.
struct Flights {
    std::atomic<int> inFlight{0};
    std::atomic<int> entered{0};
};

class Flight {
public:
    explicit Flight(Flights& f) : f_(f) {
        ++f_.inFlight;
        ++f_.entered;
    }
    ~Flight() { --f_.inFlight; }

private:
    Flights& f_;
};

// Reads its body itself and answers how many bytes came.
class UploadHandler : public KaNuvHttp::URIHandler {
public:
    explicit UploadHandler(Flights& flights) : flights_(flights) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        Flight flight(flights_);
        char buffer[4096];
        size_t total = 0;
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) total += static_cast<size_t>(n);
        KaNuvDisTest::AnswerOk(request, "got " + std::to_string(total));
    }
    const char* GetURI() override { return "/up/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

private:
    Flights& flights_;
};

// Answers DownloadBytes bytes.
class DownloadHandler : public KaNuvHttp::URIHandler {
public:
    explicit DownloadHandler(Flights& flights) : flights_(flights), piece_(PieceBytes, 'd') {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        Flight flight(flights_);
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(DownloadBytes);
        for (int sent = 0; sent < DownloadBytes; sent += PieceBytes) response.Write(piece_.data(), PieceBytes);
        response.Close();
    }
    const char* GetURI() override { return "/down/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

private:
    Flights& flights_;
    std::string piece_;
};

// A memory-based handler: the dispatcher reads its body before the call.
class MemoryHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        KaNuvDisTest::AnswerOk(request, "whole body");
    }
    const char* GetURI() override { return "/mem/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return true; }
};

// The same, run one call at a time (not thread-aware, as an RPC server mounted on a dispatcher is).
class OneAtATimeHandler : public UploadHandler {
public:
    using UploadHandler::UploadHandler;
    const char* GetURI() override { return "/one/"; }
    bool GetThreadAwareFlag() const override { return false; }
};

// One client connection, plain or TLS.
class Client {
public:
    virtual ~Client() = default;
    virtual bool Send(const std::string& bytes) = 0;
    virtual std::string ReadUntil(const std::string& needle) = 0;
    // Ends the connection from the client's side.
    virtual void Close() = 0;
    // Ends the way to the server; answers still come.
    virtual void ShutdownOutput() = 0;
};

class PlainClient : public Client {
public:
    explicit PlainClient(int port) : raw_(port, 20000) {}
    bool Send(const std::string& bytes) override { return raw_.Send(bytes); }
    std::string ReadUntil(const std::string& needle) override { return raw_.ReadUntil(needle); }
    void Close() override { ::shutdown(raw_.Fd(), SHUT_RDWR); }
    void ShutdownOutput() override { ::shutdown(raw_.Fd(), SHUT_WR); }

private:
    RawClient raw_;
};

class TlsClient : public Client {
public:
    TlsClient(int port, const std::string& caFile) : tls_(port, caFile) {}
    bool Send(const std::string& bytes) override { return tls_.Send(bytes); }
    std::string ReadUntil(const std::string& needle) override { return tls_.ReadUntil(needle); }
    void Close() override { tls_.Close(); }
    void ShutdownOutput() override { tls_.ShutdownOutput(); }

private:
    KaNuvDisTest::TlsRecordClient tls_;
};

struct Case {
    const char* name;
    bool pipelining;
    bool tls;
};

const Case Cases[] = {
    {"SocketSets", false, false},
    {"SocketSetsTls", false, true},
    {"Pipelining", true, false},
    {"PipeliningTls", true, true},
};

class DisStalledBodyTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { threadsBefore_ = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName); }

    void TearDown() override {
        // Whatever a failed check left behind ends here, bounded: the clients go first.
        for (auto& c : stalled_) c->Close();
        StopQueueRunner();
        RemoveAndDeregister();
        stalled_.clear();
        if (!GetParam().pipelining) {
            EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore_, std::chrono::seconds(20)));
        }
    }

    // A server with these read (REQUEST_TIMEOUT, seconds) and write (WRITE_TIMEOUT, ms) time-outs.
    // `extra`: further settings of the server.
    int Start(int requestTimeoutSeconds, int writeTimeoutMs,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> keys = {
            {"REQUEST_TIMEOUT", std::to_string(requestTimeoutSeconds)},
            {"WRITE_TIMEOUT", std::to_string(writeTimeoutMs)},
            {"DISP_READ_TIMEOUT", "100"}};
        keys.insert(keys.end(), extra.begin(), extra.end());
        if (GetParam().tls) {
            pki_ = std::make_unique<KaSecTest::TestPki>();
            const KaSecTest::TestPki::Node node = pki_->Issue("dispatcher-node");
            keys.emplace_back("SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile);
            keys.emplace_back("SSL_PRIVATE_KEY_FILENAME", node.keyFile);
            keys.emplace_back("SSL_CA_CERTIFICATE_FILENAME", pki_->GetCaFile());
        }
        KaPaxConfig::Configuration_t mode;
        if (GetParam().pipelining) mode.SetAttrValue("OPTIMIZATION", "pipelining");
        dispatcher_ = KaNuvHttp::Dispatcher(mode, true, appThread_);
        server_ = KaNuvServerTest::MakeServer(keys);
        dispatcher_.Register(&upload_);
        dispatcher_.Register(&download_);
        dispatcher_.Register(&served_);
        dispatcher_.Register(&memory_);
        dispatcher_.Register(&one_);
        EXPECT_TRUE(dispatcher_.AddServer(server_, false));
        if (appThread_) {
            // The application's thread, as a program that queues its requests runs it.
            queueRunner_ = std::thread([this] {
                while (!stopRunner_.load()) dispatcher_.ProcessQueued(50);
            });
        }
        return server_.GetPort();
    }

    void StopQueueRunner() {
        stopRunner_.store(true);
        if (queueRunner_.joinable()) queueRunner_.join();
    }

    // Requests of `path` whose bodies stop after three of their bytes; true once the server holds
    // them all (their bodies gathered in memory before their handler's turn, or, were they not,
    // the first one in its handler).
    bool StallBodiesOf(int port, const std::string& path, int count, const std::atomic<int>& entered) {
        const long long before = KaNuvHttp::MemoryBody::TotalHeld();
        for (int i = 0; i < count; ++i) {
            stalled_.push_back(Connect(port));
            if (!stalled_.back()->Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                       std::to_string(MemoryBodyBytes) + "\r\n\r\nabc"))
                return false;
        }
        return WaitFor(
            [&] {
                return KaNuvHttp::MemoryBody::TotalHeld() - before >= count * StalledPieceBytes || entered.load() > 0;
            },
            std::chrono::seconds(20));
    }

    // A call of `path` with its whole body is answered "<prefix> 5", within FreshAnswerBound.
    void ExpectWholeBodyAnswered(int port, const std::string& path, const std::string& prefix, int i) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<Client> fresh = Connect(port);
        ASSERT_TRUE(fresh->Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
        const std::string answer = fresh->ReadUntil(prefix + " 5");
        EXPECT_NE(answer.find(prefix + " 5"), std::string::npos) << i << ": " << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - start, FreshAnswerBound) << "call " << i << " waited for a turn";
    }

    // Every stalled connection ends, all of them within `limit` of `start`.
    void ExpectStalledEndedBy(std::chrono::steady_clock::time_point start, std::chrono::seconds limit) {
        for (size_t i = 0; i < stalled_.size(); ++i) {
            (void)stalled_[i]->ReadUntil("never sent");
            EXPECT_LT(std::chrono::steady_clock::now() - start, limit) << "stalled connection " << i << " ended late";
        }
    }

    std::unique_ptr<Client> Connect(int port) {
        if (GetParam().tls) return std::make_unique<TlsClient>(port, pki_->GetCaFile());
        return std::make_unique<PlainClient>(port);
    }

    // Uploads that stop after three body bytes and downloads that never read, each with its handler
    // call under way.
    void Stall(int port) {
        for (int i = 0; i < StalledUploads + StalledDownloads; ++i) {
            stalled_.push_back(Connect(port));
            const std::string request =
                i < StalledUploads ? "POST /up/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc"
                                   : "GET /down/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ASSERT_TRUE(stalled_.back()->Send(request)) << i;
        }
        ASSERT_TRUE(WaitFor([&] { return flights_.entered.load() == StalledUploads + StalledDownloads; },
                            std::chrono::seconds(20)))
            << flights_.entered.load() << " of the stalled requests reached their handlers";
    }

    void RemoveAndDeregister() {
        if (removed_) return;
        removed_ = true;
        dispatcher_.RemoveAllServers();
        dispatcher_.Deregister(&upload_);
        dispatcher_.Deregister(&download_);
        dispatcher_.Deregister(&served_);
        dispatcher_.Deregister(&memory_);
        dispatcher_.Deregister(&one_);
    }

    // Memory-based bodies that stop after three of their bytes: their heads are read and their
    // lengths counted in the process-wide total of bodies held in memory.
    void StallMemoryBodies(int port) {
        const long long before = KaNuvHttp::MemoryBody::TotalHeld();
        for (int i = 0; i < StalledMemoryBodies; ++i) {
            stalled_.push_back(Connect(port));
            ASSERT_TRUE(stalled_.back()->Send("POST /mem/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                              std::to_string(MemoryBodyBytes) + "\r\n\r\nabc"))
                << i;
        }
        ASSERT_TRUE(WaitFor(
            [&] { return KaNuvHttp::MemoryBody::TotalHeld() - before >= StalledMemoryBodies * StalledPieceBytes; },
            std::chrono::seconds(20)))
            << "the stalled bodies were never begun";
    }

    // A fresh request on a new connection is answered, and soon.
    void ExpectFreshAnswered(int port, int i) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<Client> fresh = Connect(port);
        const std::string path = "/a/fresh" + std::to_string(i);
        ASSERT_TRUE(fresh->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string answer = fresh->ReadUntil("served /fresh" + std::to_string(i));
        EXPECT_NE(answer.find("served /fresh" + std::to_string(i)), std::string::npos) << i << ": " << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - start, FreshAnswerBound) << "fresh request " << i;
    }

    // `removal` returns within `bound`, every stalled call ended; past the bound the clients leave
    // (and `unstick`, when given, runs), so that the removal still ends.
    void ExpectEndsTheStalledCalls(const std::function<void()>& removal, const char* what, std::chrono::seconds bound,
                                   const std::function<void()>& unstick = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        std::future<void> done = std::async(std::launch::async, removal);
        const bool ended = done.wait_for(bound) == std::future_status::ready;
        EXPECT_TRUE(ended) << what;
        if (!ended) {
            for (auto& c : stalled_) c->Close();
            if (unstick) unstick();
            done.wait();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
        EXPECT_EQ(flights_.inFlight.load(), 0);
    }

    // Removing the server and its handlers, as a program that stops does, takes no time.
    void ExpectQuickRemoval() {
        const auto start = std::chrono::steady_clock::now();
        std::future<void> removal = std::async(std::launch::async, [&] { RemoveAndDeregister(); });
        const bool ended = removal.wait_for(StalledEndBound) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the removal waits for the abandoned connections";
        removal.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - start, StalledEndBound);
    }

    int threadsBefore_ = 0;
    KaNuvServerTest::ConfigKeys keys_;
    std::unique_ptr<KaSecTest::TestPki> pki_;
    Flights flights_;
    UploadHandler upload_{flights_};
    DownloadHandler download_{flights_};
    KaNuvDisTest::ServedHandler served_;
    MemoryHandler memory_;
    Flights oneFlights_;
    OneAtATimeHandler one_{oneFlights_};
    // Set before Start: the requests are queued for the application's thread (queueRunner_).
    bool appThread_ = false;
    std::thread queueRunner_;
    std::atomic<bool> stopRunner_{false};
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    std::vector<std::unique_ptr<Client>> stalled_;
    bool removed_ = false;
};

// The stalled calls hold no thread that fresh requests need, and each ends within its time-out
// (reads: the request time-out, writes: the write time-out) plus a margin for a busy machine.
TEST_P(DisStalledBodyTest, FreshRequestsAreAnsweredAndStalledCallsEndWithinTheirTimeOuts) {
    constexpr int RequestTimeoutSeconds = 5;
    const int port = Start(RequestTimeoutSeconds, RequestTimeoutSeconds * 1000);
    Stall(port);
    // Every stalled call is under way; each one's time-out began before this.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<Client> fresh = Connect(port);
        const std::string path = "/a/fresh" + std::to_string(i);
        ASSERT_TRUE(fresh->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string answer = fresh->ReadUntil("served /fresh" + std::to_string(i));
        EXPECT_NE(answer.find("served /fresh" + std::to_string(i)), std::string::npos) << i << ": " << answer;
    }
    EXPECT_EQ(flights_.inFlight.load(), StalledUploads + StalledDownloads)
        << "the fresh requests were to be answered while every stalled call still waits";
    const auto limit = std::chrono::seconds(RequestTimeoutSeconds + 5) - (std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(WaitFor([&] { return flights_.inFlight.load() == 0; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
        << flights_.inFlight.load() << " stalled calls still under way";
}

// With long time-outs, removing the server ends the stalled calls at once: the handlers can be
// deregistered (which waits for their calls) right after, as a program that stops does.
TEST_P(DisStalledBodyTest, RemovingTheServerEndsTheStalledCallsAtOnce) {
    const int port = Start(120, 120000);
    Stall(port);
    ExpectEndsTheStalledCalls([&] { RemoveAndDeregister(); }, "the removal waits for the stalled calls",
                              StalledEndBound);
}

// Held calls take no more threads than the process allows them (socket sets: MAX_HELD_CALL_THREADS
// beyond the sets' own; pipelining: MAX_CONNECTION_THREADS connection threads), whatever the number
// of stalled bodies; fresh requests are answered meanwhile, and the bound is written to the log once.
TEST_P(DisStalledBodyTest, StalledBodiesTakeNoMoreThreadsThanTheProcessBound) {
    constexpr int HeldBound = 2;
    constexpr int ConnectionBound = 6;
    constexpr int Stalled = 14;
    const bool pipelining = GetParam().pipelining;
    const char* threadName = pipelining ? "Dispatcher Connection Thread" : KaNuvDisTest::ThreadName;
    KaNuvServerTest::LogCapture log;
    const int port = Start(120, 120000,
                           {{"MAX_HELD_CALL_THREADS", std::to_string(HeldBound)},
                            {"MAX_CONNECTION_THREADS", std::to_string(ConnectionBound)}});
    auto fresh = [&](int i) {
        std::unique_ptr<Client> client = Connect(port);
        const std::string path = "/a/fresh" + std::to_string(i);
        if (!client->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
        return client->ReadUntil("served /fresh" + std::to_string(i)).find("served /fresh") != std::string::npos;
    };
    // The first connection makes the socket set, with its own threads.
    ASSERT_TRUE(fresh(0));
    const int before = pipelining ? 0 : KaNuvDisTest::CountThreadsNamed(threadName);
    // A thread gives its place back just before it ends: one that is ending may still be seen.
    constexpr int Ending = 2;
    const int bound = before + (pipelining ? ConnectionBound : HeldBound) + Ending;
    int most = 0;
    auto look = [&] { most = std::max(most, KaNuvDisTest::CountThreadsNamed(threadName)); };
    for (int i = 0; i < Stalled; ++i) {
        stalled_.push_back(Connect(port));
        ASSERT_TRUE(stalled_.back()->Send("POST /up/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc"))
            << i;
        look();
    }
    // The calls count as held 50 ms after they begin: the bound is met within a few of those.
    const int bodyLine = pipelining ? 1011 : 1010;
    EXPECT_TRUE(WaitFor(
        [&] {
            look();
            return log.Count(bodyLine) > 0;
        },
        std::chrono::seconds(10)))
        << log.All();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(fresh(i)) << i;
        look();
    }
    EXPECT_LE(most, bound) << "threads before the stalled clients: " << before;
    EXPECT_EQ(log.Count(bodyLine), 1) << log.All();
}

// Memory-based bodies whose clients leave part-way: each connection ends without waiting for the
// turn its abandoned request holds, so fresh requests are answered all along.
TEST_P(DisStalledBodyTest, MemoryBodiesWhoseClientsLeaveHoldNoThread) {
    const int port = Start(120, 120000);
    StallMemoryBodies(port);
    const long long held = KaNuvHttp::MemoryBody::TotalHeld();
    for (auto& c : stalled_) c->Close();
    EXPECT_TRUE(
        WaitFor([&] { return KaNuvHttp::MemoryBody::TotalHeld() <= held - StalledMemoryBodies * StalledPieceBytes; },
                std::chrono::seconds(10)))
        << "the abandoned bodies are still held";
    for (int i = 0; i < 8 && !HasFailure(); ++i) ExpectFreshAnswered(port, i);
    ExpectQuickRemoval();
}

// Memory-based bodies that stall until the request time-out ends their connections: the same.
TEST_P(DisStalledBodyTest, MemoryBodiesEndedByTheRequestTimeOutHoldNoThread) {
    constexpr int RequestTimeoutSeconds = 2;
    const int port = Start(RequestTimeoutSeconds, 120000);
    StallMemoryBodies(port);
    const long long held = KaNuvHttp::MemoryBody::TotalHeld();
    int fresh = 0;
    // Answered while the time-outs come and after they have ended every stalled connection.
    const bool ended = WaitFor(
        [&] {
            ExpectFreshAnswered(port, fresh++);
            return HasFailure() || KaNuvHttp::MemoryBody::TotalHeld() <= held - StalledMemoryBodies * StalledPieceBytes;
        },
        std::chrono::seconds(RequestTimeoutSeconds + 10));
    EXPECT_TRUE(ended) << "the request time-out never ended the stalled bodies";
    for (int i = 0; i < 4 && !HasFailure(); ++i) ExpectFreshAnswered(port, fresh++);
    ExpectQuickRemoval();
}

// Clients that send a request and end their side at once, so that the end comes with the
// request's bytes: each is answered, and its connection closes then, not at the request time-out.
TEST_P(DisStalledBodyTest, ClientsThatEndWithTheirRequestAreClosedOnceAnswered) {
    const int port = Start(300, 120000);
    const int clients = GetParam().tls ? 50 : 100;
    std::vector<std::unique_ptr<Client>> ending;
    for (int i = 0; i < clients; ++i) {
        ending.push_back(Connect(port));
        ASSERT_TRUE(ending.back()->Send("GET /a/end" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ending.back()->ShutdownOutput();
    }
    for (int i = 0; i < clients; ++i) {
        const std::string answer = ending[i]->ReadUntil("served /end" + std::to_string(i));
        ASSERT_NE(answer.find("served /end" + std::to_string(i)), std::string::npos) << i << ": " << answer;
    }
    // Not the request time-out: five minutes.
    EXPECT_TRUE(WaitFor([&] { return server_.GetOpenConnectionCount() == 0; }, std::chrono::seconds(20)))
        << server_.GetOpenConnectionCount() << " connections still open";
}

// Taking a handler out of the registry waits for its calls, but only for the handler's own work:
// calls held by their clients (a body that stopped coming, an answer nobody reads) end at once,
// while the server goes on serving the other handlers.
TEST_P(DisStalledBodyTest, DeregisterWaitsForNoClientOfTheHandlersCalls) {
    const int port = Start(120, 120000);
    Stall(port);
    bool serverRemoved = false;
    ExpectEndsTheStalledCalls(
        [&] {
            dispatcher_.Deregister(&upload_);
            dispatcher_.Deregister(&download_);
        },
        "the deregistration waits for the clients of the handlers' calls", StalledEndBound,
        // A write blocked on a client that left may wait for the write time-out: removing the
        // server ends it at once.
        [&] {
            serverRemoved = true;
            dispatcher_.RemoveAllServers();
        });
    if (!serverRemoved) ExpectFreshAnswered(port, 0);
}

// A handler that runs one call at a time takes its turn only once a body is whole: bodies that
// stopped hold none, so its other calls are answered at once, and the stalled ones end together at
// the request time-out rather than one after another.
TEST_P(DisStalledBodyTest, StalledBodiesHoldNoTurnOfAHandlerThatRunsOneCallAtATime) {
    constexpr int RequestTimeoutSeconds = 3;
    constexpr int Stalled = 10;
    const int port = Start(RequestTimeoutSeconds, 120000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(StallBodiesOf(port, "/one/", Stalled, oneFlights_.entered));
    for (int i = 0; i < 3 && !HasFailure(); ++i) ExpectWholeBodyAnswered(port, "/one/x", "got", i);
    ExpectStalledEndedBy(start, std::chrono::seconds(RequestTimeoutSeconds + 6));
    EXPECT_EQ(oneFlights_.entered.load(), 3) << "only the whole bodies were to reach the handler";
}

// The application's thread runs the queued requests one at a time: the same holds for them, for
// any handler.
TEST_P(DisStalledBodyTest, StalledBodiesHoldNoTurnOfTheApplicationThread) {
    constexpr int RequestTimeoutSeconds = 3;
    constexpr int Stalled = 10;
    appThread_ = true;
    const int port = Start(RequestTimeoutSeconds, 120000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(StallBodiesOf(port, "/up/", Stalled, flights_.entered));
    for (int i = 0; i < 3 && !HasFailure(); ++i) ExpectWholeBodyAnswered(port, "/up/x", "got", i);
    ExpectStalledEndedBy(start, std::chrono::seconds(RequestTimeoutSeconds + 6));
}

// A request whose body stops after three bytes, its rest coming only after the request time-out:
// answered before its body was read (a path nobody serves) or not answered at all (a handler that
// waits for the body before it is called, or that is called and leaves the body unread), fixed
// length and chunked. The connection ends at the time-out; the rest, a request of its own, is
// never read and answered as one.
struct LateRest {
    const char* name;
    std::string head;   // the request up to the first three bytes of its body
    std::string after;  // what follows the smuggled request in the rest
    const char* early;  // the one answer there must be; "" where the handler may not be called
};

std::string PaddedGet(const std::string& path, size_t bytes) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    request += std::string(bytes - request.size() - end.size(), 'p');
    return request + end;
}

size_t Answers(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++count;
    return count;
}

TEST_P(DisStalledBodyTest, BodyRestAfterTheRequestTimeOutIsNeverAnsweredAsARequest) {
    constexpr int RequestTimeoutSeconds = 2;
    constexpr size_t Length = 200;
    const int port = Start(RequestTimeoutSeconds, 5000);
    const std::string smuggled = PaddedGet("/a/smuggled", Length - 3);
    const std::string fixed = "Content-Length: " + std::to_string(Length) + "\r\n\r\nabc";
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\nc8\r\nabc";
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const LateRest cases[] = {
        {"unserved, fixed length", "POST /none/x" + host + fixed, "", "HTTP/1.1 404"},
        {"unserved, chunked", "POST /none/x" + host + chunked, "\r\n0\r\n\r\n", "HTTP/1.1 404"},
        {"served, fixed length", "GET /a/first" + host + fixed, "", ""},
        {"served, chunked", "POST /a/first" + host + chunked, "\r\n0\r\n\r\n", ""},
    };
    // The rest within the time-out is the body's, after it is nobody's: neither is ever answered as
    // a request. Past the time-out the connection has ended; a connection that outlived the body
    // would still wait for its next request (for a request time-out more).
    const int withinMs = RequestTimeoutSeconds * 1000 / 2;
    const int afterMs = RequestTimeoutSeconds * 1000 + 1200;
    for (const int delayMs : {withinMs, afterMs}) {
        for (const LateRest& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (delayMs == afterMs ? ", after the time-out" : ", within it"));
            std::unique_ptr<Client> client = Connect(port);
            ASSERT_TRUE(client->Send(c.head));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            try {
                client->Send(smuggled + c.after);
            } catch (const std::exception&) {
                // Refused by a connection that has ended: as it should be.
            }
            if (delayMs == withinMs) client->ShutdownOutput();
            const std::string answers = client->ReadUntil("served /smuggled");
            EXPECT_EQ(answers.find("served /smuggled"), std::string::npos) << answers;
            if (*c.early) {
                EXPECT_EQ(answers.rfind(c.early, 0), 0u) << answers;
                EXPECT_EQ(Answers(answers), 1u) << answers;
            } else {
                EXPECT_LE(Answers(answers), 1u) << answers;
            }
            EXPECT_TRUE(WaitFor([&] { return server_.GetOpenConnectionCount() == 0; }, std::chrono::seconds(10)))
                << server_.GetOpenConnectionCount() << " connections still open";
            client->Close();
        }
    }
}

// After an early answer, a chunked body that keeps coming is read away only within the bounds of
// the connection, which then ends: the client, still sending, sees the end of the connection long
// before it has sent what it would.
TEST_P(DisStalledBodyTest, BodyThatKeepsComingAfterTheAnswerEndsTheConnection) {
    const int port = Start(300, 5000);
    if (GetParam().tls) GTEST_SKIP() << "the bound is the same under TLS, with a cost of its own per byte";
    constexpr long long Most = 64LL << 20;
    RawClient client(port, 20000);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("POST /none/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const KaNuvServerTest::EndlessSend sent =
        KaNuvServerTest::SendUntilTheEnd(client, "10000\r\n" + std::string(0x10000, 'c') + "\r\n", Most);
    EXPECT_TRUE(sent.ended) << sent.sent << " bytes sent and read away";
    EXPECT_LT(sent.sent, Most);
    EXPECT_EQ(sent.answer.rfind("HTTP/1.1 404", 0), 0u) << sent.answer;
}

INSTANTIATE_TEST_SUITE_P(Modes, DisStalledBodyTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
