// The application-thread option over loopback: requests wait in the dispatcher's queue until the
// application runs them with ProcessQueued on its own thread.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

using KaNuvHttpTest::WaitFor;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;
using Clock = std::chrono::steady_clock;

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Answers "<name>:<path>#" and notes the thread it ran on; `fail` makes it throw before answering:
// 1 a library exception, 2 a standard one, 3 something that is no exception class at all.
class AppHandler : public KaNuvHttp::URIHandler {
public:
    AppHandler(std::string path, std::string name, int fail = 0)
        : path_(std::move(path)), name_(std::move(name)), fail_(fail) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.push_back(std::this_thread::get_id());
        }
        ++calls;
        if (fail_ == 1) throw KaPaxMsg::RuntimeException_t("queued handler failed");
        if (fail_ == 2) throw std::runtime_error("queued handler failed");
        if (fail_ == 3) throw 42;
        const std::string body = name_ + ":" + uri.GetPath().Std() + "#";
        KaNuvDisTest::AnswerOk(request, body);
    }
    const char* GetURI() override { return path_.c_str(); }
    void Attach() override { ++attached; }
    void Detach() override { ++detached; }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads;
    }

    std::atomic<int> calls{0};
    std::atomic<int> attached{0};
    std::atomic<int> detached{0};

private:
    std::string path_;
    std::string name_;
    int fail_;
    std::mutex mutex_;
    std::vector<std::thread::id> threads;
};

class DispatcherQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&app);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }
    bool QueuedCountReaches(int n) {
        return WaitFor([&] { return dispatcher->GetQueuedCount() >= n; }, 5000);
    }

    const int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    AppHandler app{"/app/", "app"};
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, true};
};

TEST_F(DispatcherQueueTest, RequestWaitsUntilProcessQueuedRunsItOnTheCallingThread) {
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/app/x")));
    ASSERT_TRUE(QueuedCountReaches(1));
    EXPECT_EQ(app.calls.load(), 0);
    // Nothing answers while the request is queued.
    client.SetReadTimeout(200);
    EXPECT_EQ(client.ReadAll(), "");
    client.SetReadTimeout(5000);

    EXPECT_TRUE(dispatcher.ProcessQueued(1000));
    EXPECT_EQ(dispatcher->GetQueuedCount(), 0);
    EXPECT_NE(client.ReadUntil("app:/x#").find("app:/x#"), std::string::npos);
    ASSERT_EQ(app.Threads().size(), 1u);
    EXPECT_EQ(app.Threads()[0], std::this_thread::get_id());
    // The queued call has no Attach or Detach of its own: only the registration's Attach.
    EXPECT_EQ(app.attached.load(), 1);
    EXPECT_EQ(app.detached.load(), 0);

    // The connection stays usable for the next request.
    ASSERT_TRUE(client.Send(Get("/app/y")));
    ASSERT_TRUE(QueuedCountReaches(1));
    EXPECT_TRUE(dispatcher.ProcessQueued(1000));
    EXPECT_NE(client.ReadUntil("app:/y#").find("app:/y#"), std::string::npos);
}

// Application threads may run the queue side by side: each queued request runs once, on one of
// them, and every client gets its answer.
TEST_F(DispatcherQueueTest, ThreadsRunningTheQueueSideBySideRunEachRequestOnce) {
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    constexpr int Rounds = 4;
    constexpr int Clients = 12;
    for (int round = 0; round < Rounds; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < Clients; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.GetPort()));
            ASSERT_TRUE(clients.back()->Send(Get("/app/r" + std::to_string(round) + "c" + std::to_string(i))));
        }
        ASSERT_TRUE(QueuedCountReaches(Clients));
        const int before = app.calls.load();
        std::vector<std::thread> runners;
        for (int t = 0; t < 3; ++t) runners.emplace_back([&] { dispatcher.ProcessQueued(100); });
        for (std::thread& t : runners) t.join();
        EXPECT_EQ(app.calls.load() - before, Clients) << "round " << round;
        EXPECT_EQ(dispatcher->GetQueuedCount(), 0);
        for (int i = 0; i < Clients; ++i) {
            const std::string want = "app:/r" + std::to_string(round) + "c" + std::to_string(i) + "#";
            EXPECT_NE(clients[i]->ReadUntil(want).find(want), std::string::npos) << want;
        }
    }
}

// The application's thread closes a connection that waits idle in its socket set (the client
// asked for the close, or the answer never came): the set lets go of the socket, and its handler
// must go with it, or the server's pool and its set threads outlive the server's removal.
TEST_F(DispatcherQueueTest, ConnectionClosedByTheQueuedAnswerLeavesItsPool) {
    dispatcher.Register(&app);
    AppHandler silent("/silent/", "silent", 1);
    dispatcher.Register(&silent);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    for (const std::string& request :
         {std::string("GET /app/close HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
          std::string("GET /app/old HTTP/1.0\r\n\r\n"), Get("/silent/x")}) {
        SCOPED_TRACE(request);
        RawClient client(server.GetPort());
        ASSERT_TRUE(client.Send(request));
        ASSERT_TRUE(QueuedCountReaches(1));
        EXPECT_TRUE(dispatcher.ProcessQueued(1000));
        bool closed = false;
        EXPECT_NE(client.ReadAll(&closed).find("HTTP/1.1 "), std::string::npos);
        EXPECT_TRUE(closed);
        // The client still holds its end: only the server's close can take the handler out.
        EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == 0; }, 5000)) << pool->GetCounter() << " handlers left";
    }
    dispatcher.RemoveAllServers();
    EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    dispatcher.Deregister(&silent);
}

TEST_F(DispatcherQueueTest, EmptyQueueGivesFalseAfterAboutTheTimeOut) {
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const auto start = Clock::now();
    EXPECT_FALSE(dispatcher.ProcessQueued(1000));
    const long long ms = MsSince(start);
    EXPECT_GE(ms, 990);
    // Room for a busy machine, which may wake the waiter late; a wait that missed its time-out
    // would go on for good.
    EXPECT_LT(ms, 6000);
    // No time-out: no wait at all (an unbounded one would never end).
    const auto zeroStart = Clock::now();
    EXPECT_FALSE(dispatcher.ProcessQueued(0));
    EXPECT_LT(MsSince(zeroStart), 5000);
}

TEST_F(DispatcherQueueTest, RequestQueuedDuringTheWaitEndsItWithTrue) {
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const auto start = Clock::now();
    // A wait the queued request did not wake would run to its time-out, a minute.
    auto processed = std::async(std::launch::async, [&] { return dispatcher.ProcessQueued(60000); });
    RawClient client(server.GetPort(), 20000);
    ASSERT_TRUE(client.Send(Get("/app/late")));
    EXPECT_NE(client.ReadUntil("app:/late#").find("app:/late#"), std::string::npos);
    ASSERT_EQ(processed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(processed.get());
    EXPECT_LT(MsSince(start), 10000);
}

// "At once": well before the 20 s time-out a wait for requests that cannot come would run.
TEST_F(DispatcherQueueTest, NoServerGivesFalseAtOnceWithoutAttachOrDetach) {
    dispatcher.Register(&app);
    const auto start = Clock::now();
    EXPECT_FALSE(dispatcher.ProcessQueued(20000));
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(app.attached.load(), 1);
    EXPECT_EQ(app.detached.load(), 0);
    EXPECT_EQ(app.calls.load(), 0);

    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("OPTIMIZATION", "pipelining");
    KaNuvHttp::Dispatcher pipelining(config, true, true);
    AppHandler other{"/other/", "other"};
    pipelining.Register(&other);
    const auto pipeliningStart = Clock::now();
    EXPECT_FALSE(pipelining.ProcessQueued(20000));
    EXPECT_LT(MsSince(pipeliningStart), 5000);
    EXPECT_EQ(other.attached.load(), 1);
    EXPECT_EQ(other.detached.load(), 0);
    pipelining.Deregister(&other);
}

TEST_F(DispatcherQueueTest, RequestQueuedBeforeTheLastServerWentLeavesTheQueue) {
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/app/kept")));
    ASSERT_TRUE(QueuedCountReaches(1));
    dispatcher.RemoveAllServers();
    // Run although no server is left; its connection, idle while queued, may have been closed with
    // the servers, and then nothing can be answered on it.
    EXPECT_TRUE(dispatcher.ProcessQueued(1000));
    EXPECT_EQ(dispatcher->GetQueuedCount(), 0);
    EXPECT_EQ(app.calls.load(), 1);
    bool closed = false;
    const std::string reply = client.ReadAll(&closed);
    EXPECT_TRUE(closed || reply.find("app:/kept#") != std::string::npos) << reply;
    // Nothing queued and no server: at once, not after the 20 s time-out.
    const auto start = Clock::now();
    EXPECT_FALSE(dispatcher.ProcessQueued(20000));
    EXPECT_LT(MsSince(start), 5000);
}

TEST_F(DispatcherQueueTest, UnroutedQueuedRequestGets404) {
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/elsewhere/x")));
    // Socket-set mode answers an unrouted request on its own thread, without the queue.
    const std::string reply = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
    EXPECT_NE(reply.find("content-type: text/html"), std::string::npos) << reply;
    EXPECT_NE(reply.find("content-length: 0"), std::string::npos) << reply;
    EXPECT_EQ(dispatcher->GetQueuedCount(), 0);
}

TEST_F(DispatcherQueueTest, QueuedRequestOfAHandlerRemovedMeanwhileGets404) {
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/app/gone")));
    ASSERT_TRUE(QueuedCountReaches(1));
    dispatcher.Deregister(&app);
    EXPECT_TRUE(dispatcher.ProcessQueued(1000));
    const std::string reply = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
    EXPECT_NE(reply.find("content-type: text/html"), std::string::npos) << reply;
    EXPECT_EQ(app.calls.load(), 0);
}

// Each way a handler can fail: its request leaves the queue, the connection gets the answer of a
// request nobody answered, and the request behind it runs in the same call.
class FailingQueuedHandlerTest : public DispatcherQueueTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailingQueuedHandlerTest, IsDroppedAndTheNextRuns) {
    AppHandler failing("/fail/", "fail", GetParam());
    dispatcher.Register(&failing);
    dispatcher.Register(&app);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient first(server.GetPort());
    ASSERT_TRUE(first.Send(Get("/fail/x")));
    ASSERT_TRUE(QueuedCountReaches(1));
    RawClient second(server.GetPort());
    ASSERT_TRUE(second.Send(Get("/app/next")));
    ASSERT_TRUE(QueuedCountReaches(2));

    EXPECT_TRUE(dispatcher.ProcessQueued(1000));
    EXPECT_EQ(dispatcher->GetQueuedCount(), 0);
    EXPECT_EQ(failing.calls.load(), 1);
    EXPECT_NE(second.ReadUntil("app:/next#").find("app:/next#"), std::string::npos);
    const std::string reply = first.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
    // Never run again.
    EXPECT_FALSE(dispatcher.ProcessQueued(0));
    EXPECT_EQ(failing.calls.load(), 1);
    dispatcher.Deregister(&failing);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailingQueuedHandlerTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                                 case 1: return std::string("LibraryException");
                                 case 2: return std::string("StandardException");
                                 default: return std::string("NotAnException");
                             }
                         });

// An application thread running the queue while clients send requests and the servers are
// removed under them: every answer a client gets is its own, the application thread ends its last
// call within its time-out, and nothing is left queued once the clients are gone.
TEST_F(DispatcherQueueTest, ProcessQueuedRacesIncomingRequestsAndRemoveAllServers) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 6 && Clock::now() < deadline; ++round) {
        // A fresh dispatcher per round, in both lock modes.
        KaNuvHttp::Dispatcher racing(KaPaxConfig::Configuration_t(), round % 2 == 0, true);
        AppHandler handler("/app/", "app");
        racing.Register(&handler);
        KaNuvHttp::HttpServer server = MakeServer();
        ASSERT_TRUE(racing.AddServer(server, false));
        const int port = server.GetPort();
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::atomic<int> wrong{0};
        std::atomic<int> firstAnswers{0};
        std::thread appThread([&] {
            while (!stop.load()) racing.ProcessQueued(20);
        });
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                for (int c = 0; c < 10 && Clock::now() < deadline; ++c) {
                    RawClient client(port, 3000);
                    if (!client.Connected()) return;
                    for (int i = 0; i < 5; ++i) {
                        const std::string tail = std::to_string(t) + "-" + std::to_string(c) + "-" + std::to_string(i);
                        if (!client.Send(Get("/app/" + tail))) break;
                        const std::string reply = client.ReadUntil("#");
                        if (reply.empty()) break;
                        if (reply.find("app:/" + tail + "#") == std::string::npos) {
                            ++wrong;
                            break;
                        }
                        ++answered;
                        if (c == 0 && i == 0) ++firstAnswers;
                    }
                }
            });
        }
        // The servers go once every client has been served at least once, at a point that moves from
        // round to round, while the clients go on sending (well below the 200 requests a round can
        // send, which a loaded machine may not get through before the deadline).
        EXPECT_TRUE(WaitFor([&] { return firstAnswers.load() == 4 && answered.load() >= 8 * round; }, 10000)) << round;
        racing.RemoveAllServers();
        for (auto& c : clients) c.join();
        // Requests queued before their clients went still leave the queue.
        EXPECT_TRUE(WaitFor([&] { return racing->GetQueuedCount() == 0; }, 5000)) << round;
        stop = true;
        appThread.join();
        racing.Deregister(&handler);
        EXPECT_EQ(wrong.load(), 0) << round;
        EXPECT_GE(answered.load(), 4) << round;
        EXPECT_GE(handler.calls.load(), answered.load()) << round;
        // No handler call once its Deregister returned, and the connection threads end.
        const int calls = handler.calls.load();
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore)) << round;
        EXPECT_EQ(handler.calls.load(), calls) << round;
    }
}

}  // namespace
