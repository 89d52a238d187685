// Pipelining mode over real loopback sockets: one accept thread per server, one thread per
// connection, the server's admission (allowed hosts, connection limit), and the removal of servers.
#include "KaNuvHttp/dispatcher/DisServerHandler.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/dispatcher/DisConnectionHandler.h"
#include "KaNuvHttp/dispatcher/DisConnectionSet.h"
#include "KaNuvHttp/dispatcher/DisThreadBound.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/SpareBuffers_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Thread_t.h"
#include "support/ChildTestRun.h"
#include "support/HeapInUse.h"

namespace {

using KaNuvDisTest::CountThreadsNamed;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;
using KaNuvTest::HeapInUse;

constexpr const char* ServerThread = "Dispatcher Server Thread";
// Set in the environment of a child run of a test without glibc's per-thread cache.
[[maybe_unused]] constexpr const char* NoThreadCacheVariable = "KANUV_TEST_NO_THREAD_CACHE";
constexpr const char* ConnectionThread = "Dispatcher Connection Thread";

using KaNuvDisTest::WaitFor;

int PipeliningThreads() { return CountThreadsNamed(ServerThread) + CountThreadsNamed(ConnectionThread); }

// True once no more pipelining threads run than `baseline`, false after `limit`.
bool PipeliningThreadsEnded(int baseline, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return WaitFor([&] { return PipeliningThreads() <= baseline; }, limit);
}

KaPaxConfig::Configuration_t Pipelining(bool cbMode = false) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("OPTIMIZATION", "Pipelining");
    if (cbMode) config.SetAttrValue("CBMODE", "true");
    return config;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Answers 200 "<name> <path>#"; counts its calls, Attach and Detach, and the uses made of it after
// the test marked it retired.
class CountingHandler : public KaNuvHttp::URIHandler {
public:
    CountingHandler(std::string path, std::string name, int pauseMs = 0)
        : path_(std::move(path)), name_(std::move(name)), pauseMs_(pauseMs) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        Note();
        ++calls;
        if (throws) throw KaPaxMsg::RuntimeException_t("handler failed");
        if (pauseMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
        const std::string body = name_ + " " + uri.GetPath().Std() + "#";
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
        Note();
    }
    const char* GetURI() override { return path_.c_str(); }
    bool GetThreadAwareFlag() const override { return true; }
    void Attach() override {
        Note();
        ++attached;
    }
    void Detach() override {
        Note();
        ++detached;
    }

    std::atomic<int> calls{0};
    std::atomic<int> attached{0};
    std::atomic<int> detached{0};
    std::atomic<bool> retired{false};
    std::atomic<int> lateUses{0};
    bool throws = false;

private:
    void Note() {
        if (retired.load()) ++lateUses;
    }
    std::string path_;
    std::string name_;
    int pauseMs_;
};

// A connection to 127.0.0.1:port made from the source address `from` (another loopback address).
class SourceClient {
public:
    SourceClient(const char* from, int port, bool resetOnClose = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        if (resetOnClose) {
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SourceClient() { ::close(fd_); }
    SourceClient(const SourceClient&) = delete;
    SourceClient& operator=(const SourceClient&) = delete;
    bool Connected() const { return connected_; }
    std::string ReadAll(bool* closed) {
        std::string out;
        char buf[512];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
        *closed = true;
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// True when a listening socket can be bound to 127.0.0.1:port (nothing holds the port).
bool PortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

// More than any answer these tests expect holds.
constexpr size_t MaxAnswerBytes = 64 * 1024;

// Sends a GET for `path` and reads until `expected` ends what came, the connection ends, its read
// time-out passes or more than an expected answer has come: once a server is removed, another
// program on the machine may listen on its port, and a long answer of its own must not keep a
// client of these tests reading.
bool Answered(RawClient& client, const std::string& path, const std::string& expected) {
    if (!client.Send(Get(path))) return false;
    std::string got;
    char c;
    while (got.size() < MaxAnswerBytes && ::recv(client.Fd(), &c, 1, 0) == 1) {
        got += c;
        if (got.size() >= expected.size() && got.compare(got.size() - expected.size(), expected.size(), expected) == 0)
            return true;
    }
    return false;
}

// Sends `request` and reads until the connection closes: true when it closed without an answer of
// the application (nothing, or the connection close's own 500 for the unanswered request).
bool ClosesUnanswered(RawClient& client, const std::string& request) {
    if (!client.Send(request)) return false;
    bool closed = false;
    const std::string reply = client.ReadAll(&closed);
    const bool unanswered = reply.empty() || reply.rfind("HTTP/1.1 500", 0) == 0;
    if (!unanswered) ADD_FAILURE() << reply;
    return closed && unanswered;
}

class PipeliningTest : public ::testing::Test {
protected:
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&a);
        dispatcher.Deregister(&boom);
        EXPECT_TRUE(PipeliningThreadsEnded(threadsBefore));
    }

    const int threadsBefore = PipeliningThreads();
    ConfigKeys keys;
    CountingHandler a{"/a/", "a"};
    CountingHandler boom{"/boom/", "boom"};
    KaNuvHttp::Dispatcher dispatcher{Pipelining(), true, false};
};

TEST_F(PipeliningTest, ServesWithoutAPoolOnOneThreadPerServerAndPerConnection) {
    EXPECT_TRUE(dispatcher->IsPipelining());
    EXPECT_EQ(dispatcher->GetServerPool(), nullptr);
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    ASSERT_TRUE(dispatcher.AddServer(server, false)) << "the same server again changes nothing";
    EXPECT_EQ(dispatcher->GetServerCount(), 1);
    EXPECT_TRUE(WaitFor([&] { return CountThreadsNamed(ServerThread) > 0; }));
    RawClient first(server.GetPort());
    RawClient second(server.GetPort());
    EXPECT_TRUE(Answered(first, "/a/x/y", "a /x/y#"));
    EXPECT_TRUE(Answered(second, "/a/z", "a /z#"));
    EXPECT_TRUE(Answered(first, "/a/again", "a /again#"));
    EXPECT_GE(CountThreadsNamed(ConnectionThread), 2);
    EXPECT_EQ(a.calls.load(), 3);
    EXPECT_EQ(a.attached.load(), 1 + 3) << "once at Register, then around each Process";
    // Detach follows the answer the client already has.
    EXPECT_TRUE(WaitFor([&] { return a.detached.load() == 3; })) << a.detached.load();
}

TEST_F(PipeliningTest, UnservedPathGets404AndTheConnectionStaysOpen) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/nothing/here")));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: text/html\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("content-length: 0\r\n"), std::string::npos) << head;
    EXPECT_TRUE(Answered(client, "/a/next", "a /next#"));
}

TEST_F(PipeliningTest, ThrowingHandlerGetsItsDetachAndEndsTheConnection) {
    KaNuvHttp::HttpServer server = MakeServer();
    boom.throws = true;
    dispatcher.Register(&boom);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    EXPECT_TRUE(ClosesUnanswered(client, Get("/boom/")));
    EXPECT_EQ(boom.calls.load(), 1);
    EXPECT_EQ(boom.detached.load(), 1);
    EXPECT_EQ(boom.attached.load(), 2) << "at Register and before the call";
    RawClient next(server.GetPort());
    EXPECT_TRUE(Answered(next, "/a/still", "a /still#"));
}

TEST_F(PipeliningTest, PeerOutsideAcceptHostsGetsExactlyTheRaw403) {
    KaNuvServerTest::LogCapture log;
    KaNuvHttp::HttpServer server = MakeServer({{"ACCEPT_HOSTS", "127.0.0.1"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    SourceClient outsider("127.0.0.2", server.GetPort());
    ASSERT_TRUE(outsider.Connected());
    bool closed = false;
    EXPECT_EQ(outsider.ReadAll(&closed), "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_TRUE(closed);
    RawClient insider(server.GetPort());
    EXPECT_TRUE(Answered(insider, "/a/in", "a /in#"));
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(log.Count(101), 1) << log.All();
}

// Refused peers that reset their connections at once make the refusal's write fail: the server
// neither counts that as an accept failure nor stops.
TEST_F(PipeliningTest, RefusalsThatCannotBeWrittenNeverStopTheServer) {
    KaNuvHttp::HttpServer server = MakeServer({{"ACCEPT_HOSTS", "127.0.0.1"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    for (int i = 0; i < 40; ++i) SourceClient("127.0.0.2", server.GetPort(), true);
    RawClient insider(server.GetPort());
    EXPECT_TRUE(Answered(insider, "/a/after", "a /after#"));
    EXPECT_EQ(dispatcher->GetServerCount(), 1);
}

TEST_F(PipeliningTest, PeerBeyondTheConnectionLimitGetsExactlyTheRaw503) {
    KaNuvHttp::HttpServer server = MakeServer({{"MAX_CONNECTIONS", "1"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    {
        RawClient first(server.GetPort());
        ASSERT_TRUE(Answered(first, "/a/first", "a /first#"));
        RawClient second(server.GetPort());
        bool closed = false;
        EXPECT_EQ(second.ReadAll(&closed), "HTTP/1.1 503 Service Unavailable\r\n\r\n");
        EXPECT_TRUE(closed);
    }
    // The first connection's end gives its place back.
    ASSERT_TRUE(WaitFor([&] { return server->GetOpenConnectionNumber() == 0; }));
    RawClient third(server.GetPort());
    EXPECT_TRUE(Answered(third, "/a/third", "a /third#"));
}

// The port and the removed server's idle connections are given back at the removal, not when the
// server object goes (here: after the test) nor at the connections' read time-out (a minute here).
TEST_F(PipeliningTest, RemoveServerFreesThePortAndEndsIdleConnectionsAtOnce) {
    KaNuvHttp::HttpServer server = MakeServer({{"REQUEST_TIMEOUT", "60"}});
    KaNuvHttp::HttpServer other = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    ASSERT_TRUE(dispatcher.AddServer(other, false));
    const int port = server.GetPort();
    RawClient idle(port);
    ASSERT_TRUE(Answered(idle, "/a/idle", "a /idle#"));
    const auto start = std::chrono::steady_clock::now();
    dispatcher.RemoveServer(server);
    EXPECT_TRUE(WaitFor([&] { return PortFree(port); }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(RawClient(port).Connected());
    EXPECT_EQ(dispatcher->GetServerCount(), 1);
    // The idle connection of the removed server ends now, not at its read time-out.
    bool closed = false;
    idle.SetReadTimeout(5000);
    EXPECT_EQ(idle.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    RawClient client(other.GetPort());
    EXPECT_TRUE(Answered(client, "/a/other", "a /other#"));
    dispatcher.RemoveServer(server);  // no longer served: no change
    // A removed server stays stopped: adding it again is refused rather than leaving an accept
    // thread failing on its closed socket.
    EXPECT_FALSE(dispatcher.AddServer(server, false));
    EXPECT_EQ(dispatcher->GetServerCount(), 1);
}

// A failed accept (here the listening socket closed under the accept thread) reopens the socket on
// the same port after a short pause, and serving goes on.
TEST_F(PipeliningTest, AcceptFailureReopensTheListeningSocket) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int port = server.GetPort();
    {
        RawClient client(port);
        ASSERT_TRUE(Answered(client, "/a/before", "a /before#"));
    }
    server->Close();
    ASSERT_TRUE(WaitFor([&] {
        RawClient client(port, 1000);
        return client.Connected() && Answered(client, "/a/after", "a /after#");
    }));
    EXPECT_EQ(dispatcher->GetServerCount(), 1);
}

TEST_F(PipeliningTest, CbModeCallsTheHandlerWithoutAttachOrDetachAndTheUriUnchanged) {
    KaNuvHttp::Dispatcher cb{Pipelining(true), true, false};
    KaNuvHttp::HttpServer server = MakeServer();
    CountingHandler handler{"/cb/", "cb"};
    cb.Register(&handler);
    ASSERT_TRUE(cb.AddServer(server, false));
    RawClient client(server.GetPort());
    EXPECT_TRUE(Answered(client, "/cb/x", "cb /cb/x#"));
    cb.RemoveAllServers();
    cb.Deregister(&handler);
    EXPECT_EQ(handler.calls.load(), 1);
    EXPECT_EQ(handler.attached.load(), 1) << "only at Register";
    EXPECT_EQ(handler.detached.load(), 1) << "only at Deregister";
}

// A connection handler taken out of its server's connections is no longer the server's: the server
// neither counts it nor stops it, removing it again (or one never added) changes nothing, and its
// connection still ends with its own request loop, closed.
TEST_F(PipeliningTest, RemoveConnectionHandlerTakesTheHandlerOutOfItsServersConnections) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    // Not run: the test accepts and starts the connection threads itself.
    KaNuvHttp::DisServerHandler serverHandler(server, dispatcher, false);
    KaNuvHttp::DisConnectionSet& connections = *serverHandler.GetConnections();
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Connected());
    KaNuvHttp::HttpServerConnection served = server.AcceptConnection();
    RawClient other(server.GetPort());
    ASSERT_TRUE(other.Connected());
    KaNuvHttp::HttpServerConnection idle = server.AcceptConnection();
    auto* removed = new KaNuvHttp::DisConnectionHandler(served, dispatcher, serverHandler.GetConnections(), false);
    auto kept =
        std::make_unique<KaNuvHttp::DisConnectionHandler>(idle, dispatcher, serverHandler.GetConnections(), false);
    ASSERT_TRUE(connections.Add(removed));
    ASSERT_TRUE(connections.Add(kept.get()));
    KaNuvHttp::DisConnectionHandler* const notAdded = nullptr;
    struct Step {
        KaNuvHttp::DisConnectionHandler* handler;
        int left;
    };
    for (const Step& step : {Step{notAdded, 2}, Step{removed, 1}, Step{removed, 1}}) {
        serverHandler.RemoveConnectionHandler(step.handler);
        EXPECT_EQ(connections.GetCount(), step.left);
    }
    // Its thread, counted among the process's connection threads as the server counts its own.
    ASSERT_TRUE(KaNuvHttp::DisThreadBound::ConnectionThreads().TryTake(-1));
    KaNuvHttp::DisThreadBound::ConnectionThreads().Started();
    KaPaxThread::Thread_t(ConnectionThread).Start(removed);
    EXPECT_TRUE(Answered(client, "/a/served", "a /served#"));
    // The server stops: the removed handler, though no longer stopped with the server's connections,
    // serves no request of a stopped server; its connection closes.
    serverHandler.Close();
    EXPECT_TRUE(ClosesUnanswered(client, Get("/a/after")));
    EXPECT_EQ(a.calls.load(), 1);
    serverHandler.RemoveConnectionHandler(kept.get());
    EXPECT_EQ(connections.GetCount(), 0);
    idle.Close();
}

TEST(DisAcceptErrorWindowTest, NinthFailureInTheWindowsSecondGivesUp) {
    KaNuvHttp::DisAcceptErrorWindow window(100);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(window.Failed(100)) << i;
    EXPECT_TRUE(window.Failed(100));
}

TEST(DisAcceptErrorWindowTest, NinthFailureInALaterSecondStartsTheWindowAgain) {
    KaNuvHttp::DisAcceptErrorWindow window(100);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(window.Failed(100));
    EXPECT_FALSE(window.Failed(101));
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(window.Failed(101)) << i;
    EXPECT_TRUE(window.Failed(101));
}

TEST(DisAcceptErrorWindowTest, FailuresSpreadOverTimeNeverGiveUp) {
    KaNuvHttp::DisAcceptErrorWindow window(0);
    for (int second = 0; second < 100; ++second) EXPECT_FALSE(window.Failed(second)) << second;
}

// A handler that removes every server from its own Process is not waited for by that removal.
class RemovingHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        dispatcher.RemoveAllServers();
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(4);
        response.Write("gone", 4);
        response.Close();
    }
    const char* GetURI() override { return "/stop/"; }
    bool GetThreadAwareFlag() const override { return true; }

    KaNuvHttp::Dispatcher dispatcher;
};

TEST_F(PipeliningTest, HandlerRemovingAllServersFromItsProcessIsNotWaitedFor) {
    KaNuvHttp::HttpServer server = MakeServer();
    RemovingHandler stopper;
    stopper.dispatcher = dispatcher;
    dispatcher.Register(&stopper);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    EXPECT_TRUE(Answered(client, "/stop/", "gone"));
    EXPECT_EQ(dispatcher->GetServerCount(), 0);
    // The server object lives on in this test: only the removal can have given the port back.
    EXPECT_TRUE(WaitFor([&] { return PortFree(server.GetPort()); }, std::chrono::seconds(20)));
    stopper.dispatcher = KaNuvHttp::Dispatcher();
    dispatcher.Deregister(&stopper);
}

// Clients keep asking on kept-alive and on new connections while the servers are removed (one by
// RemoveServer, the rest by RemoveAllServers): once the removal returned no handler runs any more,
// and every pipelining thread ends.
TEST(PipeliningStressTest, NoHandlerRunsAfterTheServersAreRemovedAndEveryThreadEndsStress) {
    ConfigKeys keys;
    const int baseline = PipeliningThreads();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
        KaNuvHttp::Dispatcher dispatcher{Pipelining(), round % 2 == 0, false};
        CountingHandler handler{"/s/", "s", 1};
        dispatcher.Register(&handler);
        std::vector<KaNuvHttp::HttpServer> servers{MakeServer(), MakeServer()};
        for (auto& s : servers) ASSERT_TRUE(dispatcher.AddServer(s, false));
        std::atomic<int> answered{0};
        std::atomic<bool> quit{false};
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t) {
            clients.emplace_back([&, t] {
                const int port = servers[static_cast<size_t>(t) % servers.size()].GetPort();
                for (int c = 0; c < 50 && !quit; ++c) {
                    RawClient client(port, 2000);
                    for (int i = 0; i < 20 && !quit; ++i) {
                        if (!Answered(client, "/s/x", "s /x#")) break;
                        ++answered;
                    }
                }
            });
        }
        ASSERT_TRUE(WaitFor([&] { return answered.load() > 20 * (round % 3 + 1); }, std::chrono::seconds(10)));
        dispatcher.RemoveServer(servers[0]);
        dispatcher.RemoveAllServers();
        handler.retired = true;
        quit = true;
        for (auto& c : clients) c.join();
        EXPECT_EQ(handler.lateUses.load(), 0) << round;
        EXPECT_EQ(dispatcher->GetServerCount(), 0);
        EXPECT_TRUE(PipeliningThreadsEnded(baseline)) << round << ": " << PipeliningThreads() << " threads left";
        handler.retired = false;
        dispatcher.Deregister(&handler);
    }
}

// A wait for requests no server can bring would run its whole time-out (20 s here).
TEST(PipeliningQueueTest, ProcessQueuedWithoutAServerGivesFalseAtOnce) {
    KaNuvHttp::Dispatcher dispatcher{Pipelining(), true, true};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dispatcher.ProcessQueued(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// With the application-thread option a connection's requests are queued, those without a handler
// too, while the connection goes on to its next request; ProcessQueued answers them in order.
TEST(PipeliningQueueTest, RequestsOfAConnectionAreQueuedInOrderAlsoWithoutAHandler) {
    ConfigKeys keys;
    const int baseline = PipeliningThreads();
    KaNuvHttp::Dispatcher dispatcher{Pipelining(), true, true};
    CountingHandler handler{"/q/", "q"};
    dispatcher.Register(&handler);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/q/one") + Get("/none/") + Get("/q/two")));
    ASSERT_TRUE(WaitFor([&] { return dispatcher->GetQueuedCount() > 0; }));
    EXPECT_EQ(handler.calls.load(), 0) << "nothing runs before ProcessQueued";
    std::atomic<bool> done{false};
    std::thread application([&] {
        for (int i = 0; i < 100 && !done; ++i) dispatcher.ProcessQueued(50);
    });
    const std::string replies = client.ReadUntil("q /two#");
    done = true;
    application.join();
    const size_t one = replies.find("q /one#");
    const size_t notFound = replies.find("HTTP/1.1 404");
    const size_t two = replies.find("q /two#");
    ASSERT_NE(one, std::string::npos) << replies;
    ASSERT_NE(notFound, std::string::npos) << replies;
    ASSERT_NE(two, std::string::npos) << replies;
    EXPECT_LT(one, notFound);
    EXPECT_LT(notFound, two);
    EXPECT_EQ(handler.calls.load(), 2);
    EXPECT_EQ(handler.attached.load(), 1) << "queued requests run without Attach or Detach";
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&handler);
    EXPECT_TRUE(PipeliningThreadsEnded(baseline));
}

// A kept-alive connection that waits for its next request holds no buffer (its input buffer and its
// last request's output buffer, 8 KiB each by default, would stay otherwise): its thread waits for the
// client's bytes as a socket set does. The next request is served as before, also after the thread
// gave back its stack.
TEST_F(PipeliningTest, IdleConnectionsHoldNoBuffersAndServeOn) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // glibc keeps the small blocks a thread freed last in a cache of that thread (up to seven of each
    // size, some 6 KiB after a request), which only the thread's end empties and which its heap
    // counts as in use; and a thread that finds no arena free makes one of its own, whose head (over
    // 2 KiB) counts as in use too, as many as threads happened to run at once: the connection's
    // own holdings are counted in a child run without that cache, with one arena for all threads.
    if (!std::getenv(NoThreadCacheVariable)) {
        KaNuvTest::RunCurrentTestInChild(
            NoThreadCacheVariable, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"}, false);
        return;
    }
#endif
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    {
        // Whatever the first connection makes once for all stays out of the count.
        RawClient warm(server.GetPort());
        ASSERT_TRUE(Answered(warm, "/a/warm", "a /warm#"));
    }
    constexpr int Connections = 16;
    std::vector<std::unique_ptr<RawClient>> clients;
    // Buffers given back wait in the process's bounded store of spares, which belongs to no connection.
    const auto ownHeap = [] { return HeapInUse() - static_cast<size_t>(KaPaxIo::SpareBuffers_t::KeptBytes()); };
    const size_t before = ownHeap();
    for (int i = 0; i < Connections; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.GetPort()));
        const std::string path = "/" + std::to_string(i);
        ASSERT_TRUE(Answered(*clients.back(), "/a" + path, "a " + path + "#"));
    }
    constexpr size_t MostPerConnection = 6 * 1024;
    // Each connection gives its buffers back once its thread has waited IdleReleaseMs for the next
    // request: on a loaded machine a thread may wait far longer for its turn on a processor, so the
    // state is waited for with a bound far beyond any such delay.
    size_t now = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            now = ownHeap();
            return now < before + Connections * MostPerConnection;
        },
        std::chrono::seconds(60)))
        << (now - before) / Connections << " bytes per idle connection";
    // Past the time after which an idle thread gives back its stack.
    std::this_thread::sleep_for(std::chrono::milliseconds(KaNuvHttp::DisConnectionHandler::IdleReleaseMs * 2));
    for (auto& client : clients) EXPECT_TRUE(Answered(*client, "/a/again", "a /again#"));
}

// Reports the stack of the thread that runs it: its size, and how much of it lies above the handler.
class StackHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&attr, &low, &size);
            pthread_attr_destroy(&attr);
            char here = 0;
            stackBytes = size;
            usedBytes = static_cast<size_t>(static_cast<char*>(low) + size - &here);
        }
        std::string body;
        char chunk[4096];
        for (int n; (n = request.Read(chunk, sizeof chunk)) > 0;) body.append(chunk, static_cast<size_t>(n));
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
    const char* GetURI() override { return "/stack/"; }
    bool GetThreadAwareFlag() const override { return true; }

    std::atomic<size_t> stackBytes{0};
    std::atomic<size_t> usedBytes{0};
};

// Connection threads get a stack of their own size, not the system's default, and a request with
// long header fields and a chunked body is served on it.
TEST_F(PipeliningTest, ConnectionThreadsRunOnTheirOwnStackSize) {
    KaNuvHttp::HttpServer server = MakeServer();
    StackHandler handler;
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    std::string head = "POST /stack/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
    for (int i = 0; i < 30; ++i) head += "X-Field-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    std::string body;
    for (int i = 0; i < 8; ++i) body += "1000\r\n" + std::string(4096, static_cast<char>('a' + i)) + "\r\n";
    ASSERT_TRUE(client.Send(head + "\r\n" + body + "0\r\n\r\n"));
    const std::string reply = client.ReadUntil(std::string(4096, 'h'));
    EXPECT_NE(reply.find(std::string(4096, 'h')), std::string::npos) << reply.substr(0, 300);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_GE(handler.stackBytes.load(), static_cast<size_t>(KaNuvHttp::DisServerHandler::ConnectionStackBytes));
    EXPECT_LE(handler.stackBytes.load(), KaNuvHttp::DisServerHandler::ConnectionStackBytes + page);
    // The thread's static TLS sits at the top of its stack too (large in the ThreadSanitizer build).
    EXPECT_LT(handler.usedBytes.load(), handler.stackBytes.load() / 2) << "stack above the handler";
    dispatcher.Deregister(&handler);
}

// wrk with 100 kept-alive connections gets no error from a pipelining server (the 30 s run of the
// acceptance figure is made by hand; here a short one keeps the test bounded).
TEST_F(PipeliningTest, WrkWithAHundredConnectionsGetsNoErrors) {
    if (!KaNuvServerTest::Have("wrk")) GTEST_SKIP() << "wrk is not installed (scripts/install-deps.sh)";
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const KaNuvServerTest::ProcessResult p = KaNuvServerTest::Run(
        {"wrk", "-t2", "-c100", "-d3", "--timeout", "5s", KaNuvServerTest::Url(server.GetPort(), "/a/wrk")}, 30000);
    const std::string output = p.out + p.err;
    ASSERT_EQ(p.exitCode, 0) << output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex(R"((\d+) requests in)"))) << output;
    EXPECT_GT(std::stoll(m[1]), 100) << output;
    EXPECT_EQ(output.find("Socket errors"), std::string::npos) << output;
    EXPECT_EQ(output.find("Non-2xx"), std::string::npos) << output;
}

}  // namespace
