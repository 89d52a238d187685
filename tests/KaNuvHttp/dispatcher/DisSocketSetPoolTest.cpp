#include "KaNuvHttp/DisSocketSetPool.h"
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/DisBuckets.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"

namespace {

using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

void AnswerOk(KaNuvHttp::HttpInputRequest& request) {
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
    response.SetBodyLength(2);
    response.Write("ok", 2);
    response.Close();
}

class OkHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override { AnswerOk(request); }
    const char* GetURI() override { return "/"; }
    bool GetThreadAwareFlag() const override { return true; }
};

// Answers once released, and says when a request has reached it.
class SlowHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        entered.set_value();
        release.get_future().wait_for(std::chrono::seconds(10));
        AnswerOk(request);
    }
    const char* GetURI() override { return "/slow/"; }

    std::promise<void> entered;
    std::promise<void> release;
};

const std::string Request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

bool Served(RawClient& client) {
    return client.Send(Request) && client.ReadUntil("\r\n\r\nok").ends_with("\r\n\r\nok");
}

// The client has its answer before the server's Process has finished with the connection; an
// eviction meanwhile would rightly leave that connection alone. True once no Process is at work.
bool Settled(KaNuvHttp::DisSocketSetPool* pool, int active = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->GetActiveCount() > active) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True once the server closed the connection (a read sees the end at once); an open connection
// costs the short wait only.
bool ClosedByServer(RawClient& client) {
    client.SetReadTimeout(300);
    bool closed = false;
    client.ReadAll(&closed);
    return closed;
}

class DisSocketSetPoolTest : public ::testing::Test {
protected:
    // Once Deregister returned the dispatcher never touches a handler again, even while it lives on
    // with connections that are still open.
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&handler);
        dispatcher.Deregister(&slow);
        // The test's clients are closed: their connections end, and with them the pool.
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }

    const int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);

    ConfigKeys keys;
    OkHandler handler;
    SlowHandler slow;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(DisSocketSetPoolTest, ConnectionPastTheBucketLimitClosesTheIdleConnectionsOfOneBucket) {
    // On a loaded machine the forty connections can take longer than the default idle time: none
    // may end by it, only by eviction.
    KaNuvHttp::HttpServer server = MakeServer({{"MAX_CONNECTIONS", "30"}, {"REQUEST_TIMEOUT", "600"}});
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->GetBucketLimit(), 10);

    // The buckets' own model of the same sequence: each new handler first purges the current
    // bucket when one is over the limit.
    KaNuvHttp::DisBuckets model;
    struct ModelHandler : KaNuvHttp::DisGeneralSocketHandler {
        void Process(KaPaxIo::Connection_t&) override {}
        bool Close() override { return true; }
        bool IsActive() override { return false; }
        KaPaxArray::CharArray_t GetClientAppName() override { return {}; }
        KaPaxArray::CharArray_t GetPeerName() override { return {}; }
        KaPaxArray::CharArray_t GetPeerPort() override { return {}; }
        KaPaxArray::CharArray_t GetLocalAddress() override { return {}; }
        KaPaxArray::CharArray_t GetLocalPort() override { return {}; }
    };
    std::vector<ModelHandler> modelHandlers(40);
    int expectedClosed = 0;

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) {
        if (model.AnyAbove(10)) {
            const int current = model.GetCurrent();
            while (KaNuvHttp::DisGeneralSocketHandler* h = model.GetHead(current)) {
                model.Remove(h);
                ++expectedClosed;
            }
            model.Rotate();
        }
        model.Insert(&modelHandlers[static_cast<size_t>(i)]);
        clients.push_back(std::make_unique<RawClient>(server.GetPort()));
        ASSERT_TRUE(Served(*clients.back())) << i;
        ASSERT_TRUE(Settled(pool)) << i;
    }
    ASSERT_GT(expectedClosed, 0);
    int closed = 0;
    for (auto& c : clients) closed += ClosedByServer(*c) ? 1 : 0;
    EXPECT_EQ(closed, expectedClosed);
    EXPECT_EQ(pool->GetCounter(), 40 - expectedClosed);
}

// With the limit 2 per bucket the buckets fill 2, 1, 2, 1, 2: the sixth connection purges the empty
// third bucket, the seventh purges the second (connections 1, 3 and 5). Connection 3 is serving a
// request then and must stay.
TEST_F(DisSocketSetPoolTest, PurgeLeavesAConnectionInTheMiddleOfARequest) {
    KaNuvHttp::HttpServer server = MakeServer({{"MAX_CONNECTIONS", "6"}});
    dispatcher.Register(&handler);
    dispatcher.Register(&slow);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 1; i <= 7; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.GetPort(), 2000));
        if (i == 3) {
            ASSERT_TRUE(clients.back()->Send("GET /slow/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            ASSERT_EQ(slow.entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        } else {
            ASSERT_TRUE(Served(*clients.back())) << i;
            // Only connection 3 stays at work.
            ASSERT_TRUE(Settled(pool, i > 3 ? 1 : 0)) << i;
        }
    }
    slow.release.set_value();
    EXPECT_TRUE(clients[2]->ReadUntil("\r\n\r\nok").ends_with("\r\n\r\nok"));
    EXPECT_TRUE(Served(*clients[2]));
    EXPECT_TRUE(Served(*clients[1]));
    EXPECT_TRUE(Served(*clients[6]));
    // Closed by the purge, before the server goes.
    for (int i : {0, 4}) {
        bool closed = false;
        clients[static_cast<size_t>(i)]->Send(Request);
        EXPECT_EQ(clients[static_cast<size_t>(i)]->ReadAll(&closed), "") << i + 1;
        EXPECT_TRUE(closed) << i + 1;
    }
}

// A new set whose poll cannot be made while the process has no descriptor left cannot take its
// first socket: the set is not kept, and none of its threads stays behind to wait on it.
TEST_F(DisSocketSetPoolTest, NewSetThatCannotTakeItsFirstSocketIsNotKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes need descriptors of their own (their memory checks open pipes).
    GTEST_SKIP() << "not with a sanitizer runtime";
#endif
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    KaNuvHttp::DisSocketSetPool* pool = dispatcher->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->GetSetCount(), 0);
    KaPaxNet::ServerSocket_t listener(0);
    KaPaxNet::Socket_t client(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
    KaPaxNet::Socket_t accepted = listener.Accept();
    {
        KaNuvDisTest::DescriptorTableFiller filler;
        ASSERT_TRUE(filler.Full());
        EXPECT_ANY_THROW(pool->AddSocket(accepted, KaNuvHttp::DisSocketHandler::Options()));
        EXPECT_EQ(pool->GetSetCount(), 0);
        EXPECT_EQ(pool->GetCounter(), 0);
    }
    // Only the listening thread is left (counted from the fixture's start: a thread takes its name
    // only once it runs).
    EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore + dispatcher->GetServerPool()->GetThreadCount()));
    // Once descriptors are back, the next connection gets a set of its own and is served.
    RawClient after(server.GetPort());
    EXPECT_TRUE(Served(after));
    EXPECT_EQ(pool->GetSetCount(), 1);
}

TEST_F(DisSocketSetPoolTest, NegativeLimitNeverEvicts) {
    KaNuvHttp::HttpServer server = MakeServer({{"MAX_CONNECTIONS", "-1"}});
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.GetPort()));
        ASSERT_TRUE(Served(*clients.back())) << i;
    }
    for (auto& c : clients) EXPECT_TRUE(Served(*c));
}

// Eviction on every new connection races with requests on the connections it closes: every
// request is answered or its connection closed, and the server goes on serving.
TEST_F(DisSocketSetPoolTest, EvictionRacingRequestsStress) {
    KaNuvHttp::HttpServer server = MakeServer({{"MAX_CONNECTIONS", "3"}, {"DISP_READ_TIMEOUT", "200"}});
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int port = server.GetPort();
    std::atomic<int> served{0};
    std::atomic<int> failures{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25 && std::chrono::steady_clock::now() < deadline; ++i) {
                RawClient client(port, 2000);
                for (int r = 0; r < 3; ++r) {
                    if (!Served(client)) {
                        ++failures;
                        break;
                    }
                    ++served;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(served.load(), 0);
    RawClient after(port, 2000);
    EXPECT_TRUE(Served(after));
}

}  // namespace
