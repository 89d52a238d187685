#include "KaNuvHttp/Dispatcher.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ostream>
#include <tuple>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>
#include <string>
#include <thread>
#include "KaNuvHttp/DefaultServerCredentials.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/NginxServer.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::CountThreadsNamed;
using KaNuvDisTest::ProcessCpuTime;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

// Answers 200 with "<name> <path>?<query>" as its body.
class NamedHandler : public KaNuvHttp::URIHandler {
public:
    NamedHandler(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        ++calls;
        const std::string body = name_ + " " + uri.GetPath().Std() + "?" + uri.GetQuery().Std();
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
    const char* GetURI() override { return path_.c_str(); }
    void Detach() override { ++detached; }

    std::atomic<int> calls{0};
    std::atomic<int> detached{0};

private:
    std::string path_;
    std::string name_;
};

class ThrowingHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest&, const KaPaxNet::URI_t&) override {
        ++calls;
        throw KaPaxMsg::RuntimeException_t("handler failed");
    }
    const char* GetURI() override { return "/boom/"; }
    void Detach() override { ++detached; }

    std::atomic<int> calls{0};
    std::atomic<int> detached{0};
};

// What a probed handler saw after the test marked it removed; owned by the test, so that the
// handler itself may be deleted right after Deregister.
struct UseProbe {
    std::atomic<bool> removed{false};
    std::atomic<int> lateUses{0};
};

class ProbedHandler : public KaNuvHttp::URIHandler {
public:
    explicit ProbedHandler(UseProbe* probe) : probe_(probe) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        Note();
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(6);
        response.Write("probed", 6);
        response.Close();
        Note();
    }
    const char* GetURI() override { return "/p/"; }
    void Attach() override { Note(); }
    void Detach() override { Note(); }

private:
    void Note() {
        if (probe_->removed.load()) ++probe_->lateUses;
    }
    UseProbe* probe_;
};

// Reads the body itself and answers how many bytes it got, or "timed out after <ms>" when a read of
// the body ran out of time; counts its calls, Attach and Detach, and how many of its calls ran at once.
class BodyHandler : public KaNuvHttp::URIHandler {
public:
    explicit BodyHandler(const char* path, bool memoryBased, int awaitTogether = 1)
        : path_(path), memoryBased_(memoryBased), awaitTogether_(awaitTogether) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        ++calls;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++inside_;
            maxInside = std::max(maxInside.load(), inside_);
            together_.notify_all();
            // The peak, not the current count: a call that has finished meanwhile was there together.
            together_.wait_for(lock, std::chrono::seconds(5), [&] { return maxInside.load() >= awaitTogether_; });
        }
        std::string body;
        const auto start = std::chrono::steady_clock::now();
        try {
            char buffer[256];
            for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
            body = std::to_string(body.size()) + " bytes";
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            body = "timed out after " + std::to_string(ms.count());
        }
        body += "#";
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
        std::lock_guard<std::mutex> lock(mutex_);
        --inside_;
    }
    const char* GetURI() override { return path_; }
    bool GetMemoryBasedFlag() const override { return memoryBased_; }
    void Attach() override { ++attached; }
    void Detach() override { ++detached; }

    std::atomic<int> calls{0};
    std::atomic<int> attached{0};
    std::atomic<int> detached{0};
    std::atomic<int> maxInside{0};

private:
    const char* path_;
    bool memoryBased_;
    int awaitTogether_;
    std::mutex mutex_;
    std::condition_variable together_;
    int inside_ = 0;
};

// Memory-based: answers "echo <path> <body>#", the body as it came.
class EchoHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        ++calls;
        std::string body;
        char buffer[256];
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
        body = "echo " + uri.GetPath().Std() + " " + body + "#";
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
    const char* GetURI() override { return "/echo/"; }
    bool GetMemoryBasedFlag() const override { return true; }

    std::atomic<int> calls{0};
};

// Sends `bytes` a few at a time with a short pause after each piece, so that the server sees them
// arrive over many activities.
bool SendInPieces(RawClient& client, const std::string& bytes, size_t pieceBytes) {
    for (size_t at = 0; at < bytes.size(); at += pieceBytes) {
        if (!client.Send(bytes.substr(at, pieceBytes))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string Post(const std::string& path, int length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Answers with the client address the connection reports.
class PeerHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        const std::string body = "peer=" + request->GetConnection().GetPeerAddress().GetHostAddress().Std() + "#";
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
    const char* GetURI() override { return "/peer/"; }
};

// Takes a handler out of the dispatcher from inside its own Process and deletes it at once.
class RemoverHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        dispatcher.Deregister(target);
        probe->removed = true;
        delete target;
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(7);
        response.Write("removed", 7);
        response.Close();
    }
    const char* GetURI() override { return "/remove/"; }

    KaNuvHttp::Dispatcher dispatcher;
    ProbedHandler* target = nullptr;
    UseProbe* probe = nullptr;
};

// Deregisters itself while serving, then answers.
class SelfRemovingHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        dispatcher.Deregister(this);
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(4);
        response.Write("gone", 4);
        response.Close();
    }
    const char* GetURI() override { return "/self/"; }

    KaNuvHttp::Dispatcher dispatcher;
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Clients that keep asking for /p/ until they get a 404 (or a bounded number of answers), while the
// handler at /p/ is taken out and deleted; every use of it after that counts in the probe.
void DeleteRightAfterDeregisterRounds(bool multiThreadAware, bool fromAnotherHandler) {
    const int threadsBefore = CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), multiThreadAware, false};
    KaNuvHttp::HttpServer server = MakeServer();
    RemoverHandler remover;
    remover.dispatcher = dispatcher;
    dispatcher.Register(&remover);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; round < 15 && std::chrono::steady_clock::now() < deadline; ++round) {
        UseProbe probe;
        auto* handler = new ProbedHandler(&probe);
        dispatcher.Register(handler);
        std::atomic<int> answered{0};
        std::atomic<int> notFound{0};
        std::promise<void> firstAnswer;
        std::once_flag once;
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&] {
                RawClient client(server.GetPort());
                for (int i = 0; i < 200; ++i) {
                    if (!client.Send(Get("/p/x"))) return;
                    const std::string reply = client.ReadUntil("\r\n\r\n");
                    if (reply.rfind("HTTP/1.1 404", 0) == 0) {
                        ++notFound;
                        return;
                    }
                    if (client.ReadUntil("probed").find("probed") == std::string::npos) return;
                    ++answered;
                    std::call_once(once, [&] { firstAnswer.set_value(); });
                }
            });
        }
        ASSERT_EQ(firstAnswer.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (fromAnotherHandler) {
            remover.target = handler;
            remover.probe = &probe;
            RawClient client(server.GetPort());
            ASSERT_TRUE(client.Send(Get("/remove/")));
            EXPECT_NE(client.ReadUntil("removed").find("removed"), std::string::npos) << round;
        } else {
            dispatcher.Deregister(handler);
            probe.removed = true;
            delete handler;
        }
        for (auto& c : clients) c.join();
        EXPECT_EQ(probe.lateUses.load(), 0) << round;
        EXPECT_GT(answered.load(), 0) << round;
    }
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&remover);
    EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
}

class DispatcherTest : public ::testing::Test {
protected:
    // Once Deregister returned the dispatcher never touches a handler again, even while it lives on
    // with connections that are still open.
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&root);
        dispatcher.Deregister(&a);
        dispatcher.Deregister(&boom);
        // The test's clients are closed: their connections end, and with them the pools.
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }

    const int threadsBefore = CountThreadsNamed(KaNuvDisTest::ThreadName);

    ConfigKeys keys;
    NamedHandler root{"/", "root"};
    NamedHandler a{"/a/", "a"};
    ThrowingHandler boom;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(DispatcherTest, RequestsReachTheLongestPrefixOverTheWire) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&root);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Get("/a/b/c?q=1")));
    EXPECT_NE(client.ReadUntil("a /b/c?q=1").find("a /b/c?q=1"), std::string::npos);
    ASSERT_TRUE(client.Send(Get("/x")));
    EXPECT_NE(client.ReadUntil("root /x?").find("root /x?"), std::string::npos);
}

// Answers with what it saw of its request: the marker field, the number of fields and the body;
// the first request's answer gets a status, a field and a body of its own that no later one has.
class MirrorHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        std::string body;
        char buffer[256];
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
        const char* mark = request.GetHeader(KaNuvHttp::HttpHeaderKey("X-Mark"));
        const bool first = uri.GetPath().Std() == "/first";
        const std::string answer = std::string("mark=") + (mark ? mark : "none") +
                                   " host=" + (request.GetHeader(KaNuvHttp::HttpHeaderKey::Host) ? "yes" : "no") +
                                   " body=[" + body + "]";
        KaNuvHttp::HttpOutputResponse response = request.CreateResponse(
            KaNuvHttp::HttpStatus(first ? KaNuvHttp::HttpStatusTable::Accepted : KaNuvHttp::HttpStatusTable::OK));
        if (first) {
            response.SetHeader(KaNuvHttp::HttpHeaderKey("X-Only-First"), "yes");
            response.SetHeader(KaNuvHttp::HttpHeaderKey::ContentType, "text/x-first");
        }
        response.SetBodyLength(static_cast<int>(answer.size()));
        response.Write(answer.data(), static_cast<int>(answer.size()));
        response.Close();
    }
    const char* GetURI() override { return "/m/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }
};

// Requests on one kept-alive connection each start from nothing: the second sees none of the
// first's fields or body, and its answer carries none of the first answer's status, fields or body.
TEST_F(DispatcherTest, EachRequestOnAConnectionStartsFromNothing) {
    KaNuvHttp::HttpServer server = MakeServer();
    MirrorHandler mirror;
    dispatcher.Register(&mirror);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    {
        RawClient client(server.GetPort());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(
            client.Send("POST /m/first HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mark: one\r\nContent-Length: 5\r\n\r\n"
                        "hello"));
        const std::string first = client.ReadUntil("body=[hello]");
        EXPECT_EQ(first.rfind("HTTP/1.1 202", 0), 0u) << first;
        EXPECT_NE(first.find("x-only-first: yes"), std::string::npos) << first;
        EXPECT_NE(first.find("mark=one host=yes body=[hello]"), std::string::npos) << first;
        // The second request on the same connection, with neither marker nor body.
        ASSERT_TRUE(client.Send("GET /m/second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string second = client.ReadUntil("body=[]");
        EXPECT_EQ(second.rfind("HTTP/1.1 200", 0), 0u) << second;
        EXPECT_EQ(second.find("x-only-first"), std::string::npos) << second;
        EXPECT_EQ(second.find("text/x-first"), std::string::npos) << second;
        EXPECT_NE(second.find("mark=none host=yes body=[]"), std::string::npos) << second;
        // And a third like the first again: nothing of the second stays either.
        ASSERT_TRUE(client.Send("POST /m/first HTTP/1.1\r\nHost: h\r\nX-Mark: three\r\nContent-Length: 2\r\n\r\nok"));
        const std::string third = client.ReadUntil("body=[ok]");
        EXPECT_NE(third.find("mark=three host=yes body=[ok]"), std::string::npos) << third;
    }
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&mirror);
}

TEST_F(DispatcherTest, UnservedPathGets404AndTheConnectionStaysOpen) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/x")));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: text/html"), std::string::npos) << head;
    EXPECT_NE(head.find("content-length: 0"), std::string::npos) << head;
    ASSERT_TRUE(client.Send(Get("/a/again")));
    EXPECT_NE(client.ReadUntil("a /again?").find("a /again?"), std::string::npos);
}

TEST_F(DispatcherTest, ThrowingHandlerLosesItsConnectionButStaysRegistered) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&boom);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    for (int round = 0; round < 2; ++round) {
        RawClient client(server.GetPort());
        ASSERT_TRUE(client.Send(Get("/boom/x")));
        bool closed = false;
        client.ReadAll(&closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(boom.calls.load(), 2);
    EXPECT_EQ(boom.detached.load(), 2);
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/a/ok")));
    EXPECT_NE(client.ReadUntil("a /ok?").find("a /ok?"), std::string::npos);
}

TEST_F(DispatcherTest, HalfRequestIsResumedWhileOthersAreServed) {
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "100"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    std::vector<std::unique_ptr<RawClient>> stalled;
    const std::string request = Get("/a/stalled");
    for (int i = 0; i < 12; ++i) {
        stalled.push_back(std::make_unique<RawClient>(server.GetPort()));
        ASSERT_TRUE(stalled.back()->Send(request.substr(0, 5 + i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        RawClient quick(server.GetPort());
        ASSERT_TRUE(quick.Send(Get("/a/quick")));
        ASSERT_NE(quick.ReadUntil("a /quick?").find("a /quick?"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (size_t i = 0; i < stalled.size(); ++i) {
        ASSERT_TRUE(stalled[i]->Send(request.substr(5 + i)));
        EXPECT_NE(stalled[i]->ReadUntil("a /stalled?").find("a /stalled?"), std::string::npos) << i;
    }
}

// A request that trickles in, a few bytes at a time with pauses, is read at each activity from what
// has arrived and answered whole: heads, a body with a length, a chunked body, on one connection.
TEST_F(DispatcherTest, RequestArrivingInSmallPiecesWithPausesIsAnsweredWhole) {
    KaNuvHttp::HttpServer server = MakeServer();
    EchoHandler echo;
    dispatcher.Register(&echo);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort(), 20000);
    const std::string body = "the body, sent a few bytes at a time";
    const std::string sized = "POST /echo/sized HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string chunked =
        "POST /echo/chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nfirst\r\n7;note=x\r\n, then \r\nc\r\nthe last one\r\n0\r\n\r\n";
    for (size_t piece : {1u, 3u, 7u}) {
        ASSERT_TRUE(SendInPieces(client, sized, piece));
        EXPECT_NE(client.ReadUntil("#").find("echo /sized " + body + "#"), std::string::npos) << piece;
        ASSERT_TRUE(SendInPieces(client, chunked, piece));
        EXPECT_NE(client.ReadUntil("#").find("echo /chunked first, then the last one#"), std::string::npos) << piece;
        ASSERT_TRUE(SendInPieces(client, Get("/a/after"), piece));
        EXPECT_NE(client.ReadUntil("a /after?").find("a /after?"), std::string::npos) << piece;
    }
    EXPECT_EQ(echo.calls.load(), 6);
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&echo);
}

// A client that waits for "100 Continue" before it sends its body: the set thread answers the
// expectation, gives the thread back while the body is on its way, and the body is read once.
TEST_F(DispatcherTest, MemoryBasedBodyAfter100ContinueIsReadWhenItComes) {
    KaNuvHttp::HttpServer server = MakeServer();
    EchoHandler echo;
    dispatcher.Register(&echo);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort(), 20000);
    ASSERT_TRUE(
        client.Send("POST /echo/expect HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                    "Content-Length: 5\r\n\r\n"));
    const std::string interim = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(interim.rfind("HTTP/1.1 100", 0), 0u) << interim;
    ASSERT_TRUE(SendInPieces(client, "hello", 2));
    const std::string reply = client.ReadUntil("#");
    EXPECT_NE(reply.find("echo /expect hello#"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1 100"), std::string::npos) << "the expectation is answered once: " << reply;
    EXPECT_EQ(echo.calls.load(), 1);
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&echo);
}

// Connections whose client stopped in the middle of a head or of a memory-based body hold no set
// thread, and the set does not serve them again and again while nothing new comes: the server
// stays idle, and a new client is answered at once although the read time-out is long.
TEST_F(DispatcherTest, StalledRequestsAreNotServedAgainWhileNothingComes) {
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "10000"}});
    EchoHandler echo;
    dispatcher.Register(&echo);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const std::string head = Get("/a/stalled");
    const std::string post = Post("/echo/stalled", 10) + "0123456789";
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 12; ++i) {
        stalled.push_back(std::make_unique<RawClient>(server.GetPort(), 20000));
        const std::string& request = i % 2 ? post : head;
        const size_t cut = i % 2 ? request.size() - 4 : 5 + i;
        ASSERT_TRUE(stalled.back()->Send(request.substr(0, cut)));
    }
    const auto start = std::chrono::steady_clock::now();
    RawClient quick(server.GetPort());
    ASSERT_TRUE(quick.Send(Get("/a/quick")));
    EXPECT_NE(quick.ReadUntil("a /quick?").find("a /quick?"), std::string::npos);
    // Two read time-outs if the stalled requests each held a thread of the six.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // An observation window, once the set has seen every stalled socket: six threads that served
    // them again and again would burn several seconds of CPU in it (sanitizers' setup work stays outside).
    const auto cpuBefore = ProcessCpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(ProcessCpuTime() - cpuBefore, std::chrono::milliseconds(250));
    for (size_t i = 0; i < stalled.size(); ++i) {
        const std::string& request = i % 2 ? post : head;
        const size_t cut = i % 2 ? request.size() - 4 : 5 + i;
        ASSERT_TRUE(stalled[i]->Send(request.substr(cut)));
        const std::string expected = i % 2 ? "echo /stalled 0123456789#" : "a /stalled?";
        EXPECT_NE(stalled[i]->ReadUntil(expected).find(expected), std::string::npos) << i;
    }
    EXPECT_EQ(echo.calls.load(), 6);
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&echo);
}

// A streamed body is the handler's to read, and its reads wait for the client under the
// connection's own time-out, not only for what had arrived when the handler was called.
TEST_F(DispatcherTest, StreamedHandlerWaitsForTheRestOfItsBody) {
    KaNuvHttp::HttpServer server = MakeServer();
    BodyHandler body("/body/", false);
    dispatcher.Register(&body);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort(), 20000);
    ASSERT_TRUE(client.Send(Post("/body/", 10) + "0123"));
    // The rest comes while the handler reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(client.Send("456789"));
    const std::string whole = client.ReadUntil("#");
    EXPECT_NE(whole.find("10 bytes#"), std::string::npos) << whole;
    EXPECT_EQ(body.calls.load(), 1);
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&body);
}

// Both requests arrive in one segment: the second one waits in the connection's buffer and is
// served without any more bytes from the client.
TEST_F(DispatcherTest, PipelinedRequestIsServedFromTheBuffer) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/a/first") + Get("/a/second")));
    const std::string replies = client.ReadUntil("a /second?");
    EXPECT_NE(replies.find("a /first?"), std::string::npos) << replies;
    EXPECT_NE(replies.find("a /second?"), std::string::npos) << replies;
}

// Kept-alive connections that wait for their next request hold no set thread: with more of them
// than a set has threads, and a long read time-out, a new client is answered at once.
TEST_F(DispatcherTest, IdleKeptAliveConnectionsHoldNoThread) {
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "10000"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.GetPort()));
        ASSERT_TRUE(idle.back()->Send(Get("/a/idle")));
        ASSERT_NE(idle.back()->ReadUntil("a /idle?").find("a /idle?"), std::string::npos) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        RawClient quick(server.GetPort());
        ASSERT_TRUE(quick.Send(Get("/a/quick")));
        ASSERT_NE(quick.ReadUntil("a /quick?").find("a /quick?"), std::string::npos) << i;
    }
    for (auto& c : idle) {
        ASSERT_TRUE(c->Send(Get("/a/again")));
        ASSERT_NE(c->ReadUntil("a /again?").find("a /again?"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The address a dispatcher's server with these trusted front ends reports for a loopback client whose
// request names another one.
std::string PeerSeenWith(const char* trustedFrontEnds) {
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    PeerHandler peer;
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_TRUSTED_FRONT_ENDS", trustedFrontEnds}});
    dispatcher.Register(&peer);
    std::string reply;
    if (dispatcher.AddServer(server, false)) {
        RawClient client(server.GetPort());
        if (client.Send("GET /peer/ HTTP/1.1\r\nHost: 127.0.0.1\r\nPeerIPAddress: 10.9.8.7\r\n\r\n"))
            reply = client.ReadUntil("#");
    }
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&peer);
    const size_t at = reply.find("peer=");
    return at == std::string::npos ? reply : reply.substr(at);
}

TEST_F(DispatcherTest, PeerIPAddressOfAnOrdinaryClientIsIgnored) {
    EXPECT_EQ(PeerSeenWith("10.1.1.1;192.168.0.1"), "peer=127.0.0.1#");
}

TEST_F(DispatcherTest, PeerIPAddressOfATrustedFrontEndNamesTheClient) {
    EXPECT_EQ(PeerSeenWith("10.1.1.1;127.0.0.1"), "peer=10.9.8.7#");
}

// A front end relays many clients' requests on one connection: each request's field names its own
// client, and a request without it comes from the front end itself.
TEST_F(DispatcherTest, PeerIPAddressOfATrustedFrontEndHoldsForItsRequestOnly) {
    PeerHandler peer;
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_TRUSTED_FRONT_ENDS", "127.0.0.1"}});
    dispatcher.Register(&peer);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    const auto ask = [&](const std::string& field) {
        if (!client.Send("GET /peer/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field + "\r\n")) return std::string();
        const std::string reply = client.ReadUntil("#");
        const size_t at = reply.find("peer=");
        return at == std::string::npos ? reply : reply.substr(at);
    };
    EXPECT_EQ(ask("PeerIPAddress: 10.9.8.7\r\n"), "peer=10.9.8.7#");
    EXPECT_EQ(ask(""), "peer=127.0.0.1#");
    EXPECT_EQ(ask("PeerIPAddress: [2001:db8::5]\r\n"), "peer=2001:db8::5#");
    EXPECT_EQ(ask("PeerIPAddress: 10.1.2.3\r\n"), "peer=10.1.2.3#");
    EXPECT_EQ(ask(""), "peer=127.0.0.1#");
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&peer);
}

TEST_F(DispatcherTest, MalformedPeerIPAddressOfATrustedFrontEndGets400) {
    PeerHandler peer;
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_TRUSTED_FRONT_ENDS", "127.0.0.1"}});
    dispatcher.Register(&peer);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    for (const char* value : {"999.1.1.1", "10.0.0.1, 10.0.0.2", "frontend.example", "10.0.0.1:80"}) {
        RawClient client(server.GetPort());
        ASSERT_TRUE(
            client.Send("GET /peer/ HTTP/1.1\r\nHost: 127.0.0.1\r\nPeerIPAddress: " + std::string(value) + "\r\n\r\n"));
        bool closed = false;
        const std::string reply = client.ReadAll(&closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << value << ": " << reply;
        EXPECT_EQ(reply.find("peer="), std::string::npos) << value;
        EXPECT_TRUE(closed) << value;
    }
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&peer);
}

// A body cut by the read time-out: the request is kept and resumed when the rest comes, and the
// handler sees it once, whole.
TEST_F(DispatcherTest, BodyCutByTheReadTimeOutIsResumed) {
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "100"}});
    BodyHandler body("/body/", true);
    dispatcher.Register(&body);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Post("/body/", 10) + "0123"));
    // Past the read time-out: the server gave the thread back with the half body.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(body.calls.load(), 0);
    ASSERT_TRUE(client.Send("456789"));
    const std::string whole = client.ReadUntil("#");
    EXPECT_NE(whole.find("10 bytes#"), std::string::npos) << whole;
    EXPECT_EQ(body.calls.load(), 1);
    ASSERT_TRUE(client.Send(Post("/body/", 2) + "ab"));
    EXPECT_NE(client.ReadUntil("2 bytes#").find("2 bytes#"), std::string::npos);
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&body);
}

// The default handler takes every request and runs without the dispatcher's lock and without Attach
// or Detach around its calls.
TEST_F(DispatcherTest, DefaultHandlerRunsUnlockedWithoutAttachOrDetach) {
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "10000"}});
    BodyHandler all("/ignored/", false, 2);
    dispatcher->Register(&all, true);
    EXPECT_EQ(all.attached.load(), 1);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient first(server.GetPort());
    RawClient second(server.GetPort());
    ASSERT_TRUE(first.Send(Post("/x/one", 3) + "abc"));
    ASSERT_TRUE(second.Send(Post("/y/two", 4) + "abcd"));
    EXPECT_NE(first.ReadUntil("#").find("3 bytes#"), std::string::npos);
    EXPECT_NE(second.ReadUntil("#").find("4 bytes#"), std::string::npos);
    EXPECT_EQ(all.maxInside.load(), 2) << "the two calls ran together";

    EXPECT_EQ(all.calls.load(), 2);
    EXPECT_EQ(all.attached.load(), 1);
    EXPECT_EQ(all.detached.load(), 0);
    dispatcher.RemoveAllServers();
    dispatcher->Register(nullptr, true);
    EXPECT_EQ(all.detached.load(), 1);
}

// An accept that fails because the descriptor table is full is logged (message 384) and the listening
// thread pauses instead of spinning on the socket that stays ready; once descriptors are free again the
// waiting connection is accepted and served.
TEST_F(DispatcherTest, AcceptWithoutDescriptorsIsLoggedAndBacksOff) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes need descriptors of their own (their memory checks open pipes).
    GTEST_SKIP() << "not with a sanitizer runtime";
#endif
    KaNuvServerTest::LogCapture log;
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    {
        RawClient warm(server.GetPort());
        ASSERT_TRUE(warm.Send(Get("/a/warm")));
        ASSERT_NE(warm.ReadUntil("a /warm?").find("a /warm?"), std::string::npos);
    }
    // No connection left to end (or to be closed as unused) and give a descriptor back to the accept.
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->GetCounter() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(pool->GetCounter(), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
    int failures = 0;
    {
        KaNuvDisTest::DescriptorTableFiller filler;
        ASSERT_TRUE(filler.Full());
        // The kernel completes the connection in the backlog; the server's accept has no descriptor.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        failures = log.Count(384);
        filler.Release();
    }
    // Each failed attempt pauses its thread (a few attempts in the 500 ms), and the log hears of
    // them once, however many there are, until an accept works again.
    EXPECT_EQ(failures, 1) << log.All();
    // The waiting connection may have been taken while the server's own clean-up gave back only a
    // few descriptors (and then closed for want of more): it never hangs, and the server goes on.
    const std::string request = Get("/a/late");
    (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; reply.find("a /late?") == std::string::npos && (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    ::close(client);
    RawClient after(server.GetPort());
    ASSERT_TRUE(after.Send(Get("/a/after")));
    EXPECT_NE(after.ReadUntil("a /after?").find("a /after?"), std::string::npos);
}

// A new connection whose body stops short for a BodyHandler: how long its read waited, or -1
// when the reply tells of no time-out.
int StalledBodyWaitMs(int port) {
    RawClient stalled(port, 20000);
    if (!stalled.Send(Post("/z", 10) + "abc")) return -1;
    const std::string reply = stalled.ReadUntil("#");
    const size_t at = reply.find("timed out after ");
    return at == std::string::npos ? -1 : std::stoi(reply.substr(at + 16));
}

TEST_F(DispatcherTest, DefaultHandlerReadsUnderTheServerReadTimeOut) {
    keys.Set("nuv.http", "SERVER_READ_TIMEOUT", "300");
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "10000"}});
    BodyHandler all("/ignored/", false);
    dispatcher->Register(&all, true);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int waited = StalledBodyWaitMs(server.GetPort());
    EXPECT_GE(waited, 0);
    EXPECT_LT(waited, 3000) << "SERVER_READ_TIMEOUT, not DISP_READ_TIMEOUT";
    dispatcher.RemoveAllServers();
    dispatcher->Register(nullptr, true);
}

// The time-out is read once per connection: a value changed while the server runs holds for a
// connection that begins after the change.
TEST_F(DispatcherTest, AChangedServerReadTimeOutHoldsForLaterConnections) {
    keys.Set("nuv.http", "SERVER_READ_TIMEOUT", "60000");
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "10000"}});
    BodyHandler all("/ignored/", false);
    dispatcher->Register(&all, true);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient before(server.GetPort(), 20000);
    ASSERT_TRUE(before.Send(Post("/z", 3) + "abc"));
    EXPECT_NE(before.ReadUntil("#").find("3 bytes#"), std::string::npos);
    keys.Set("nuv.http", "SERVER_READ_TIMEOUT", "300");
    const int waited = StalledBodyWaitMs(server.GetPort());
    EXPECT_GE(waited, 0);
    EXPECT_LT(waited, 3000);
    dispatcher.RemoveAllServers();
    dispatcher->Register(nullptr, true);
}

TEST_F(DispatcherTest, HostOutsideAcceptHostsGetsTheRaw403AtAccept) {
    KaNuvServerTest::LogCapture log;
    KaNuvHttp::HttpServer server = MakeServer({{"ACCEPT_HOSTS", "10.11.12.13"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Connected());
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(a.calls.load(), 0);
    EXPECT_EQ(log.Count(101), 1) << log.All();
}

TEST_F(DispatcherTest, FiveServersShareThreeListeningThreadsThatEndWithRemoveAllServers) {
    KaNuvServerTest::LogCapture log;
    const int before = CountThreadsNamed(KaNuvDisTest::ThreadName);
    std::vector<KaNuvHttp::HttpServer> servers;
    for (int i = 0; i < 5; ++i) servers.push_back(MakeServer());
    dispatcher.Register(&a);
    for (auto& s : servers) ASSERT_TRUE(dispatcher.AddServer(s, false));
    ASSERT_TRUE(dispatcher.AddServer(servers[0], false)) << "the same server again is no change";
    EXPECT_EQ(dispatcher->GetServerPool()->GetThreadCount(), 3);
    for (auto& s : servers) {
        RawClient client(s.GetPort());
        ASSERT_TRUE(client.Send(Get("/a/five")));
        EXPECT_NE(client.ReadUntil("a /five?").find("a /five?"), std::string::npos);
    }
    const auto start = std::chrono::steady_clock::now();
    dispatcher.RemoveAllServers();
    for (auto& s : servers) EXPECT_FALSE(RawClient(s.GetPort()).Connected());
    // Listening threads plus one set of connection threads per server: all end with their sets.
    while (CountThreadsNamed(KaNuvDisTest::ThreadName) > before &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(CountThreadsNamed(KaNuvDisTest::ThreadName), before);
    // Taking a listening socket away is no failed accept.
    EXPECT_EQ(log.Count(384), 0) << log.All();
}

// Removing every server is not the end of the dispatcher: servers added afterwards are served,
// on listening threads of their own, and those end again with the next removal.
TEST_F(DispatcherTest, ServersAddedAfterRemoveAllServersAreServed) {
    const int before = CountThreadsNamed(KaNuvDisTest::ThreadName);
    dispatcher.Register(&a);
    for (int round = 0; round < 3; ++round) {
        std::vector<KaNuvHttp::HttpServer> servers{MakeServer(), MakeServer(), MakeServer()};
        for (auto& s : servers) ASSERT_TRUE(dispatcher.AddServer(s, false)) << round;
        EXPECT_EQ(dispatcher->GetServerPool()->GetThreadCount(), 2) << round;
        for (auto& s : servers) {
            RawClient client(s.GetPort());
            ASSERT_TRUE(client.Send(Get("/a/again")));
            EXPECT_NE(client.ReadUntil("a /again?").find("a /again?"), std::string::npos) << round;
        }
        dispatcher.RemoveAllServers();
        for (auto& s : servers) EXPECT_FALSE(RawClient(s.GetPort()).Connected()) << round;
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(before)) << round;
    }
}

// Both dispatching modes read a memory-based handler's body into memory: only up to the server's
// MAX_MEMORY_BODY_SIZE. A larger body gets 413 and the end of the connection, never the handler.
// A dispatcher in either mode (socket sets or pipelining) serving the echo handler on one server
// made with the keys given.
template <class Param>
class EchoDispatcherFixture : public ::testing::TestWithParam<Param> {
protected:
    EchoDispatcherFixture(bool pipelining, const std::vector<std::pair<std::string, std::string>>& serverKeys,
                          bool cbMode = false)
        : dispatcher(DispatcherConfig(pipelining, cbMode), true, false), server(MakeServer(serverKeys)) {}
    static KaPaxConfig::Configuration_t DispatcherConfig(bool pipelining, bool cbMode) {
        KaPaxConfig::Configuration_t config;
        if (pipelining) config.SetAttrValue("OPTIMIZATION", "Pipelining");
        if (cbMode) config.SetAttrValue("CBMODE", "true");
        return config;
    }
    void SetUp() override {
        dispatcher.Register(&echo);
        ASSERT_TRUE(dispatcher.AddServer(server, false));
    }
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&echo);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }

    const int threadsBefore = CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    EchoHandler echo;
    KaNuvHttp::Dispatcher dispatcher;
    KaNuvHttp::HttpServer server;
};

class MemoryBodyLimitTest : public EchoDispatcherFixture<bool> {
protected:
    MemoryBodyLimitTest() : EchoDispatcherFixture(GetParam(), {{"MAX_MEMORY_BODY_SIZE", "1000"}}) {}

    // Sends `request`, whose body is over the limit: 413, "connection: close", the end of the
    // connection, and no call of the handler. The reply.
    std::string ExpectRefused(const std::string& request) {
        RawClient client(server.GetPort());
        EXPECT_TRUE(client.Send(request));
        bool closed = false;
        const std::string reply = client.ReadAll(&closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
        EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
        EXPECT_TRUE(closed);
        EXPECT_EQ(echo.calls.load(), 0);
        return reply;
    }
};

TEST_P(MemoryBodyLimitTest, AnnouncedBodyOverTheLimitGets413BeforeAnyContinue) {
    const std::string reply = ExpectRefused(
        "POST /echo/big HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 300000000\r\n\r\n");
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
}

TEST_P(MemoryBodyLimitTest, ChunkedBodyGrowingOverTheLimitGets413AndTheEnd) {
    ExpectRefused("POST /echo/chunks HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                  std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
}

// A chunked body read into memory whose framing is malformed (a bare LF ending a size line, data
// followed by other bytes than CRLF, a CR that ends no trailer line, a control byte in a trailer)
// gets 400 and the end of the connection, never the handler; the request behind it is not taken.
TEST_P(MemoryBodyLimitTest, MalformedChunkedBodyGets400AndTheEnd) {
    for (const char* body : {"2;\nxx\r\n0\r\n\r\n", "2\nxx\r\n0\r\n\r\n", "5\r\nhelloXX\r\n0\r\n\r\n",
                             "2\r\nok\r\n0\r\n\r\r\n\r\n", "2\r\nok\r\n0\r\nX: a\x01z\r\n\r\n"}) {
        RawClient client(server.GetPort());
        ASSERT_TRUE(client.Send("POST /echo/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(body) + "GET /echo/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        bool closed = false;
        const std::string reply = client.ReadAll(&closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << body << reply;
        EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << reply;
        EXPECT_TRUE(closed) << body;
    }
    EXPECT_EQ(echo.calls.load(), 0);
}

TEST_P(MemoryBodyLimitTest, BodyOfExactlyTheLimitIsServed) {
    RawClient client(server.GetPort());
    const std::string body(1000, 'x');
    ASSERT_TRUE(client.Send(Post("/echo/full", 1000) + body));
    EXPECT_NE(client.ReadUntil("#").find("echo /full " + body + "#"), std::string::npos);
    ASSERT_TRUE(client.Send(Post("/echo/next", 2) + "ok"));
    EXPECT_NE(client.ReadUntil("#").find("echo /next ok#"), std::string::npos);
    EXPECT_EQ(echo.calls.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(BothModes, MemoryBodyLimitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Pipelining" : "SocketSets";
                         });

// Callback mode hands a request over after its request line, and the handler's first look at it
// reads its head (the echo handler's first Read). A head the other modes refuse is refused there
// as they refuse it: 400 and the end of the connection, nothing behind it taken, also an HTTP/1.1
// request without "Host"; a malformed chunked body as well.
struct CallbackRefusal {
    const char* name;
    std::string request;
};

std::ostream& operator<<(std::ostream& out, const CallbackRefusal& c) { return out << c.name; }

const std::string EchoPost = "POST /echo/x HTTP/1.1\r\nHost: a\r\n";

const CallbackRefusal CallbackRefusals[] = {
    {"EmptyLength", EchoPost + "Content-Length:\r\n\r\nabc"},
    {"BlankLength", EchoPost + "Content-Length:  \r\n\r\nabc"},
    {"TwoLengths", EchoPost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
    {"LengthAndChunked", EchoPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"EmptyCodingAndLength", EchoPost + "Content-Length: 3\r\nTransfer-Encoding:\r\n\r\nabc"},
    {"OtherCoding", EchoPost + "Transfer-Encoding: gzip\r\n\r\nabc"},
    {"LengthNotNumeric", EchoPost + "Content-Length: 3x\r\n\r\nabc"},
    {"SignedLength", EchoPost + "Content-Length: +3\r\n\r\nabc"},
    {"FoldedCoding", EchoPost + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"},
    {"RepeatedHost", EchoPost + "Host: a\r\nContent-Length: 0\r\n\r\n"},
    {"WithoutHost", "POST /echo/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
    {"EmptyHost", "GET /echo/x HTTP/1.1\r\nHost:\r\n\r\n"},
    {"HostWithAPath", "GET /echo/x HTTP/1.1\r\nHost: a/b\r\n\r\n"},
    {"BareLfInAChunkLine", EchoPost + "Transfer-Encoding: chunked\r\n\r\n2\nxx\r\n0\r\n\r\n"},
    {"CrCrInTheTrailer", EchoPost + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\r\n\r\n"},
};

class CallbackModeRefusalTest : public EchoDispatcherFixture<std::tuple<bool, CallbackRefusal>> {
protected:
    CallbackModeRefusalTest() : EchoDispatcherFixture(std::get<0>(GetParam()), {}, true) {}
};

TEST_P(CallbackModeRefusalTest, Gets400AndTheEnd) {
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(std::get<1>(GetParam()).request + "GET /echo/smuggled HTTP/1.1\r\nHost: a\r\n\r\n"));
    bool closed = false;
    const std::string reply = client.ReadAll(&closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("echo"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(BothModes, CallbackModeRefusalTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(CallbackRefusals)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, CallbackRefusal>>& info) {
                             return std::string(std::get<0>(info.param) ? "Pipelining" : "SocketSets") +
                                    std::get<1>(info.param).name;
                         });

class CallbackModeTest : public EchoDispatcherFixture<bool> {
protected:
    CallbackModeTest() : EchoDispatcherFixture(GetParam(), {}, true) {}
};

// The heads the other modes serve are served, the URI unchanged: HTTP/1.0 needs no "Host".
TEST_P(CallbackModeTest, AcceptedHeadsAreServed) {
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(EchoPost + "Content-Length: 2\r\n\r\nok"));
    EXPECT_NE(client.ReadUntil("#").find("echo /echo/x ok#"), std::string::npos);
    ASSERT_TRUE(client.Send(EchoPost + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: a\tb\r\n\r\n"));
    EXPECT_NE(client.ReadUntil("#").find("echo /echo/x ok#"), std::string::npos);
    RawClient old(server.GetPort());
    ASSERT_TRUE(old.Send("GET /echo/y HTTP/1.0\r\n\r\n"));
    EXPECT_NE(old.ReadUntil("#").find("echo /echo/y #"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothModes, CallbackModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Pipelining" : "SocketSets";
                         });

// A refusal sent before the body it refuses was read reaches a client that goes on sending that
// body, as a proxy writing a request on a client's behalf does: the server reads the rest away
// after its answer instead of resetting the connection, so every write of the client succeeds
// and it then reads the whole refusal and a clean end (no reset). The body is larger than what
// the sockets' buffers hold, so most of it is sent after the refusal.
struct RefusalCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    const char* head;  // the request without its length line and the empty line
    const char* status;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

const RefusalCase RefusalCases[] = {
    {"OverMemoryBodySize", {{"MAX_MEMORY_BODY_SIZE", "1000"}}, "POST /echo/big HTTP/1.1\r\nHost: a\r\n", "413"},
    // Larger than the whole budget: refused for good, not for now.
    {"OverWholeMemoryBudget", {{"MEMORY_BODY_BUDGET_MB", "1"}}, "POST /echo/big HTTP/1.1\r\nHost: a\r\n", "413"},
    {"WithoutHost", {}, "POST /echo/big HTTP/1.1\r\n", "400"},
    {"RepeatedHost", {}, "POST /echo/big HTTP/1.1\r\nHost: a\r\nHost: a\r\n", "400"},
    {"UnmetExpectation", {}, "POST /echo/big HTTP/1.1\r\nHost: a\r\nExpect: nothing\r\n", "417"},
};

class RefusedBodyTest : public EchoDispatcherFixture<std::tuple<bool, RefusalCase>> {
protected:
    static constexpr size_t BodyBytes = 8u << 20;
    static constexpr size_t PieceBytes = 64u << 10;
    RefusedBodyTest() : EchoDispatcherFixture(std::get<0>(GetParam()), WithTls(std::get<1>(GetParam()).keys)) {}
    // The server takes TLS clients as well as plain ones.
    static std::vector<std::pair<std::string, std::string>> WithTls(
        std::vector<std::pair<std::string, std::string>> keys) {
        static KaSecTest::TestPki pki;
        static const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
        keys.emplace_back("SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile);
        keys.emplace_back("SSL_PRIVATE_KEY_FILENAME", node.keyFile);
        keys.emplace_back("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile());
        return keys;
    }
};

TEST_P(RefusedBodyTest, ClientStillSendingItsBodyReadsTheWholeRefusal) {
    const RefusalCase& c = std::get<1>(GetParam());
    RawClient client(server.GetPort(), 10000);
    ASSERT_TRUE(client.Connected());
    const timeval sendLimit{10, 0};
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    ASSERT_TRUE(client.Send(std::string(c.head) + "Content-Length: " + std::to_string(BodyBytes) + "\r\n\r\n"));
    const std::string piece(PieceBytes, 'b');
    size_t sent = 0;
    while (sent < BodyBytes && client.Send(piece)) sent += piece.size();
    const int sendError = errno;
    EXPECT_EQ(sent, BodyBytes) << "the body's writes failed after " << sent << " bytes: " << std::strerror(sendError);
    std::string reply;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::recv(client.Fd(), buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    const int readError = errno;
    EXPECT_EQ(n, 0) << "the reply ended with: " << std::strerror(readError);
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << reply;
    EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\n"), std::string::npos) << reply;
    // Only a refusal for now invites the body again.
    if (std::string(c.status) == "503") {
        EXPECT_NE(reply.find("retry-after: "), std::string::npos) << reply;
    } else {
        EXPECT_EQ(reply.find("retry-after: "), std::string::npos) << reply;
    }
    EXPECT_EQ(echo.calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllRefusals, RefusedBodyTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(RefusalCases)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, RefusalCase>>& info) {
                             return std::string(std::get<0>(info.param) ? "Pipelining" : "SocketSets") +
                                    std::get<1>(info.param).name;
                         });

// Behind nginx, which writes a client's whole body to the server before it reads the answer, a
// body refused past the memory budget (larger than the whole of it: 413, without "Retry-After")
// reaches the client as that refusal every time, never as the 502 of a write that met a reset: 20 tries with a 2 MiB
// body and 5 with one of 8 MiB, both larger than the sockets' buffers hold (whether the reset wins is a race, so these
// go many times), and a body of 24 and one of 64 MiB (more than any byte bound of the read-away would let through,
// which one try shows as well as many), with nginx speaking plain HTTP and TLS to the server, holding the body in
// memory or, as a stock nginx does, writing it to the server from a temporary file.
TEST_P(RefusedBodyTest, RefusalReachesTheClientThroughNginx) {
    const RefusalCase& c = std::get<1>(GetParam());
    if (std::string(c.name) != "OverWholeMemoryBudget") GTEST_SKIP() << "one refusal through nginx is enough";
    if (!std::filesystem::exists(KaNuvHttpTest::Nginx)) GTEST_SKIP() << "nginx is missing";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer every byte nginx and the lingering close pass costs many times more: a few
    // tries show the same, and 24 MiB is past any byte bound as well as 64 (the release build
    // makes all of them), within the test's time on a busy machine.
    const std::vector<std::pair<size_t, int>> bodies{{size_t{2} << 20, 4}, {BodyBytes, 1}, {size_t{24} << 20, 1}};
#else
    const std::vector<std::pair<size_t, int>> bodies{
        {size_t{2} << 20, 20}, {BodyBytes, 5}, {size_t{24} << 20, 1}, {size_t{64} << 20, 1}};
#endif
    for (const auto& [tls, spool] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        KaNuvHttpTest::NginxProxy nginx(server.GetPort(), tls, spool);
        ASSERT_TRUE(nginx.started) << nginx.ErrorLog();
        for (const auto& [bodyBytes, tries] : bodies) {
            const std::string body(bodyBytes, 'p');
            int refused = 0;
            for (int i = 0; i < tries; ++i) {
                RawClient client(nginx.port, 10000);
                ASSERT_TRUE(client.Connected());
                ASSERT_TRUE(client.Send("POST /echo/big HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
                std::string reply = client.ReadAll();
                for (char& ch : reply) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                const bool asRefused =
                    reply.rfind("http/1.1 413 ", 0) == 0 && reply.find("\r\nretry-after: ") == std::string::npos;
                EXPECT_TRUE(asRefused) << (tls ? "TLS, " : "plain, ") << (spool ? "spooled, " : "") << bodyBytes
                                       << " bytes, try " << i << ": " << reply.substr(0, reply.find("\r\n\r\n"));
                if (asRefused) ++refused;
            }
            EXPECT_EQ(refused, tries) << (tls ? "TLS, " : "plain, ") << (spool ? "spooled, " : "") << bodyBytes
                                      << " bytes\n"
                                      << nginx.ErrorLog();
        }
    }
    EXPECT_EQ(echo.calls.load(), 0);
}

// True once the peer has sent something, without waiting.
bool AnswerWaiting(const RawClient& client) {
    char c;
    return ::recv(client.Fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// HEAD_TIMEOUT bounds the time from the accept to the end of the first head: a client that sends
// nothing, or only a byte or two, is closed at the limit, with a 408 where the connection can carry
// one (a plain first byte), without one while it could still be TLS.
TEST_F(DispatcherTest, ConnectionWithoutAHeadEndsAtTheHeadLimit) {
    KaNuvHttp::HttpServer server = MakeServer({{"HEAD_TIMEOUT", "300"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const auto start = std::chrono::steady_clock::now();
    RawClient silent(server.GetPort(), 20000);
    RawClient plainByte(server.GetPort(), 20000);
    RawClient tlsBytes(server.GetPort(), 20000);
    ASSERT_TRUE(plainByte.Send("G"));
    ASSERT_TRUE(tlsBytes.Send("\x16\x03"));
    bool closed = false;
    EXPECT_EQ(silent.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    closed = false;
    const std::string reply = plainByte.ReadAll(&closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    closed = false;
    EXPECT_EQ(tlsBytes.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(a.calls.load(), 0);
    // The server still serves. On a busy machine a new connection's head may itself come later than
    // the 300 ms limit allows, which ends it with a 408 as above: such a try is made again.
    std::string answer;
    for (int tries = 0; tries < 10; ++tries) {
        RawClient after(server.GetPort());
        ASSERT_TRUE(after.Send(Get("/a/after")));
        answer = after.ReadUntil("a /after?");
        if (answer.rfind("HTTP/1.1 408", 0) != 0) break;
    }
    EXPECT_NE(answer.find("a /after?"), std::string::npos) << answer;
}

// A head sent a byte at a time is bounded as a whole, not per read: every byte comes within the
// read time-out, yet the head ends at its limit with a 408.
TEST_F(DispatcherTest, HeadTricklingInEndsWith408AtTheHeadLimit) {
    KaNuvHttp::HttpServer server = MakeServer({{"HEAD_TIMEOUT", "500"}, {"DISP_READ_TIMEOUT", "1000"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort(), 20000);
    ASSERT_TRUE(client.Send(Get("/a/first")));
    ASSERT_NE(client.ReadUntil("a /first?").find("a /first?"), std::string::npos);
    // The second head: about three seconds at this pace.
    const std::string head = Get("/a/slow") + "X-Pad: " + std::string(10, 'p') + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < head.size() && !AnswerWaiting(client); ++i) {
        if (!client.Send(head.substr(i, 1))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    bool closed = false;
    const std::string reply = client.ReadAll(&closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(a.calls.load(), 1);
}

// Within the limit a head may pause longer than the read time-out and still resume, and a kept-alive
// connection may stay idle longer than the head limit: the idle time is REQUEST_TIMEOUT's.
TEST_F(DispatcherTest, PausesWithinTheHeadLimitAndIdleTimeBetweenRequestsAreKept) {
    KaNuvHttp::HttpServer server =
        MakeServer({{"HEAD_TIMEOUT", "2000"}, {"DISP_READ_TIMEOUT", "100"}, {"REQUEST_TIMEOUT", "30"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort(), 20000);
    const std::string head = Get("/a/paused");
    ASSERT_TRUE(client.Send(head.substr(0, 9)));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(client.Send(head.substr(9)));
    ASSERT_NE(client.ReadUntil("a /paused?").find("a /paused?"), std::string::npos);
    // Idle past the head limit, then a head that comes at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(client.Send(Get("/a/later")));
    EXPECT_NE(client.ReadUntil("a /later?").find("a /later?"), std::string::npos);
}

// Holds every call until opened (at most 30 seconds), then answers "gated"; counts the calls inside.
class GateHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++inside_;
            open_.wait_for(lock, std::chrono::seconds(30), [&] { return opened_; });
        }
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(5);
        response.Write("gated", 5);
        response.Close();
    }
    const char* GetURI() override { return "/gate/"; }
    bool GetThreadAwareFlag() const override { return true; }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = true;
        open_.notify_all();
    }
    int Inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    bool opened_ = false;
    int inside_ = 0;
};

// HEAD_TIMEOUT bounds the client, not the server: a whole head that waits unread while every thread
// of the set is at work on long requests is served once a thread is free, long after the limit.
TEST_F(DispatcherTest, AHeadWaitingForABusySetOutlivesTheHeadLimitAndIsServed) {
    constexpr int SetThreads = KaNuvHttp::DisSocketSetPool::MinSetThreads;
    KaNuvHttp::HttpServer server =
        MakeServer({{"HEAD_TIMEOUT", "300"}, {"MAX_SOCKETSET_THREADS", std::to_string(SetThreads)}});
    GateHandler gate;
    struct Leave {
        KaNuvHttp::Dispatcher& dispatcher;
        GateHandler& gate;
        ~Leave() {
            gate.Open();
            dispatcher.RemoveAllServers();
            dispatcher.Deregister(&gate);
        }
    } leave{dispatcher, gate};
    dispatcher.Register(&a);
    dispatcher.Register(&gate);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < SetThreads; ++i) {
        held.push_back(std::make_unique<RawClient>(server.GetPort(), 20000));
        ASSERT_TRUE(held.back()->Send(Get("/gate/" + std::to_string(i))));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gate.Inside() < SetThreads && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(gate.Inside(), SetThreads);
    // Every thread of the set is held; this head waits in its socket past the limit, three times over.
    RawClient waiting(server.GetPort(), 20000);
    ASSERT_TRUE(waiting.Send(Get("/a/waiting")));
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    gate.Open();
    const std::string reply = waiting.ReadUntil("a /waiting?");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("a /waiting?"), std::string::npos) << reply;
    for (auto& client : held) EXPECT_NE(client->ReadUntil("gated").find("gated"), std::string::npos);
}

// A kept-alive connection that stays idle ends after REQUEST_TIMEOUT without a word.
TEST_F(DispatcherTest, IdleKeptAliveConnectionEndsAtTheRequestTimeOut) {
    KaNuvHttp::HttpServer server = MakeServer({{"REQUEST_TIMEOUT", "1"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort(), 20000);
    ASSERT_TRUE(client.Send(Get("/a/once")));
    ASSERT_NE(client.ReadUntil("a /once?").find("a /once?"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_LT(took, std::chrono::seconds(15));
}

// A TLS-only server that stops under load sees clients leave before their first record came whole:
// those refused nothing and are no plain clients, so nothing is logged for them; a plain client
// still gets its warning.
TEST_F(DispatcherTest, PeerLeavingBeforeItsFirstBytesSaidTlsOrPlainIsNoRefusedPlainClient) {
    KaNuvServerTest::LogCapture log;
    KaNuvHttp::HttpServer server = MakeServer({{"SECURE_COMM", "SSL"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    // The pool holds a handler from the accept to the end of the connection.
    const auto poolHolds = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pool->GetCounter() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pool->GetCounter() == count;
    };
    const auto poolEmptied = [&] { return poolHolds(0); };
    for (const std::string& first : {std::string(), std::string("\x16"), std::string("\x16\x03")}) {
        for (int pause = 0; pause < 2; ++pause) {
            {
                RawClient client(server.GetPort());
                ASSERT_TRUE(client.Connected());
                if (!first.empty()) {
                    ASSERT_TRUE(client.Send(first));
                }
                ASSERT_TRUE(poolHolds(1));
                // With a pause the server has looked at the bytes before the end comes.
                if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(poolEmptied()) << first.size() << " bytes";
        }
    }
    EXPECT_EQ(log.Count(89), 0) << log.All();
    {
        RawClient plain(server.GetPort());
        ASSERT_TRUE(plain.Send("GE"));
        ASSERT_TRUE(poolHolds(1));
    }
    ASSERT_TRUE(poolEmptied());
    EXPECT_EQ(log.Count(89), 1) << log.All();
}

// Sockets of one set that end together leave the set empty: whichever handler leaves last must
// see it so, and the set goes with its threads, so that the server is back to its idle figure (its
// one kept set) in moments. Each set is brought down to two connections, and the two of every set
// then end at once, on two threads of their set.
TEST_F(DispatcherTest, SetsEmptiedByConnectionsEndingTogetherEndTheirThreadsStress) {
    KaNuvHttp::HttpServer server = MakeServer({{"MAX_SOCKETSET_THREADS", "7"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    {
        RawClient first(server.GetPort());
        ASSERT_TRUE(first.Send(Get("/a/first")));
        ASSERT_NE(first.ReadUntil("a /first?").find("a /first?"), std::string::npos);
    }
    const auto poolHolds = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pool->GetCounter() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pool->GetCounter() == count;
    };
    ASSERT_TRUE(poolHolds(0));
    // One set is kept once made: the figure a server with no connection comes back to.
    const int idle = CountThreadsNamed(KaNuvDisTest::ThreadName);
    constexpr int Sets = 8;
    constexpr int PerSet = KaPaxNet::SocketSet_t::DefaultMaxSockets;
    for (int round = 0; round < 3; ++round) {
        // Served one after the other: the pool fills its sets in this order.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < Sets * PerSet; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.GetPort()));
            ASSERT_TRUE(clients.back()->Send(Get("/a/many")));
            ASSERT_NE(clients.back()->ReadUntil("a /many?").find("a /many?"), std::string::npos) << round;
        }
        EXPECT_EQ(pool->GetSetCount(), Sets) << round;
        std::vector<std::unique_ptr<RawClient>> lastTwo;
        for (int i = 0; i < Sets * PerSet; ++i)
            if (i % PerSet < 2) lastTwo.push_back(std::move(clients[static_cast<size_t>(i)]));
        clients.clear();
        ASSERT_TRUE(poolHolds(2 * Sets)) << round;
        lastTwo.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((pool->GetSetCount() > 1 || CountThreadsNamed(KaNuvDisTest::ThreadName) > idle) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(pool->GetSetCount(), 1) << round;
        EXPECT_LE(CountThreadsNamed(KaNuvDisTest::ThreadName), idle) << round;
    }
    RawClient after(server.GetPort());
    ASSERT_TRUE(after.Send(Get("/a/after")));
    EXPECT_NE(after.ReadUntil("a /after?").find("a /after?"), std::string::npos);
}

}  // namespace

namespace {

TEST(DispatcherHandlerRemovalTest, HandlerDeletedRightAfterDeregisterIsNeverUsedAgainStress) {
    DeleteRightAfterDeregisterRounds(true, false);
}

// One lock for all handlers: a Deregister from inside another handler's Process, which holds that
// lock, must not wait for calls that wait for it.
TEST(DispatcherHandlerRemovalTest, DeregisterFromAnotherHandlerUnderTheCommonLockStress) {
    DeleteRightAfterDeregisterRounds(false, true);
}

TEST_F(DispatcherTest, HandlerDeregisteringItselfFromItsProcessIsNotWaitedFor) {
    KaNuvHttp::HttpServer server = MakeServer();
    SelfRemovingHandler self;
    self.dispatcher = dispatcher;
    dispatcher.Register(&self);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/self/")));
    EXPECT_NE(client.ReadUntil("gone").find("gone"), std::string::npos);
    ASSERT_TRUE(client.Send(Get("/self/")));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
    dispatcher.RemoveAllServers();
}

}  // namespace

namespace {

// A refusal of the server's credential check leaves the kept-alive connection serving, in both
// modes: the Digest answer to the challenge on the same connection gets its 200, and so does a
// request to an open path after a 401.
class DispatcherCredentialsTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        credentials.SetTargetRealm(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethodTable::GET),
                                   KaPaxNet::URI_t("/a/secret/"), 2, "realmD");
        credentials.SetTargetRealm(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethodTable::POST),
                                   KaPaxNet::URI_t("/a/secret/"), 2, "realmD");
        credentials.SetUnprotectedTarget(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethodTable::GET),
                                         KaPaxNet::URI_t("/a/open/"));
        credentials.SetUserCredentials(
            "user", "realmD", KaNuvHttp::HttpCredentials::Digest,
            credentials.CreateCredentials(KaNuvHttp::HttpCredentials::Digest, "user", "pw", "realmD"));
    }
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&a);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }
    static std::string Md5(const std::string& text) { return KaNuvHttp::Encode::MD5Encode(text.c_str()).ToStdString(); }
    static std::string Quoted(const std::string& head, const std::string& name) {
        const size_t from = head.find(name + "=\"");
        if (from == std::string::npos) return "";
        const size_t start = from + name.size() + 2;
        return head.substr(start, head.find('"', start) - start);
    }
    // The "Authorization" line that answers `challenge` for GET `uri`.
    static std::string Answer(const std::string& challenge, const std::string& method, const std::string& uri) {
        const std::string nonce = Quoted(challenge, "nonce");
        const std::string response =
            Md5(Md5("user:realmD:pw") + ":" + nonce + ":00000001:c1:auth:" + Md5(method + ":" + uri));
        return "Authorization: Digest username=\"user\", realm=\"realmD\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", qop=auth, nc=00000001, cnonce=\"c1\", response=\"" + response + "\", opaque=\"" +
               Quoted(challenge, "opaque") + "\"\r\n";
    }

    const int threadsBefore = CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    KaNuvHttp::DefaultServerCredentials credentials;
    NamedHandler a{"/a/", "a"};
    KaNuvHttp::Dispatcher dispatcher{Mode(), true, false};

private:
    static KaPaxConfig::Configuration_t Mode() {
        KaPaxConfig::Configuration_t c;
        if (*GetParam()) c.SetAttrValue("OPTIMIZATION", GetParam());
        return c;
    }
};

TEST_P(DispatcherCredentialsTest, TheConnectionServesOnAfterAChallenge) {
    KaNuvHttp::HttpServer server = MakeServer();
    server.SetServerCredentialsProvider(&credentials);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/a/secret/x")));
    const std::string challenge = client.ReadUntil("\r\n\r\n");
    ASSERT_EQ(challenge.rfind("HTTP/1.1 401 ", 0), 0u) << challenge;
    ASSERT_TRUE(client.Send("GET /a/secret/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            Answer(challenge, "GET", "/a/secret/x") + "\r\n"));
    const std::string answered = client.ReadUntil("a /secret/x?");
    EXPECT_EQ(answered.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answered;

    // A refused request with a body, then an open path.
    ASSERT_TRUE(client.Send("POST /a/secret/y HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 401 ", 0), 0u);
    ASSERT_TRUE(client.Send(Get("/a/open/z")));
    const std::string open = client.ReadUntil("a /open/z?");
    EXPECT_NE(open.find("a /open/z?"), std::string::npos) << open;
    EXPECT_EQ(a.calls.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, DispatcherCredentialsTest, ::testing::Values("", "Pipelining"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? info.param : "SocketSets");
                         });

}  // namespace
