// A kept-alive server connection reads its next request into the request and response objects
// (and their sub-streams and buffers) of the last one once nobody holds them, over socket sets,
// with one thread per connection, and with answers written on the application's thread.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvHttpTest::WaitFor;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Answers "<path>#" and notes the objects of each call; keeps the first request's handle when
// `keepFirst`.
class NotingHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        const std::string body = request.GetURI().GetPath().Std() + "#";
        KaNuvHttp::HttpServerConnectionImpl* from = request->GetConnection().operator->();
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
        std::lock_guard<std::mutex> lock(mutex_);
        if (keepFirst && kept.IsNull()) kept = request;
        requests.push_back(request.operator->());
        responses.push_back(response.operator->());
        connection = from;
    }
    const char* GetURI() override { return "/n/"; }
    bool GetThreadAwareFlag() const override { return true; }

    struct Call {
        const void* request;
        const void* response;
    };
    // Call i, once noted (the client may see the answer before the handler notes it).
    Call At(size_t i) {
        Call call{nullptr, nullptr};
        WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (i < requests.size()) call = Call{requests[i], responses[i]};
            return call.request != nullptr;
        });
        return call;
    }
    // The connection of the last call (alive while its client stays connected).
    KaNuvHttp::HttpServerConnectionImpl* Connection() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connection;
    }

    void DropKept() {
        std::lock_guard<std::mutex> lock(mutex_);
        kept = KaNuvHttp::HttpInputRequest();
    }

    bool keepFirst = false;
    KaNuvHttp::HttpInputRequest kept;

private:
    std::mutex mutex_;
    std::vector<const void*> requests;
    std::vector<const void*> responses;
    KaNuvHttp::HttpServerConnectionImpl* connection = nullptr;
};

KaPaxConfig::Configuration_t Mode(const std::string& mode) {
    KaPaxConfig::Configuration_t config;
    if (mode == "pipelining") config.SetAttrValue("OPTIMIZATION", "Pipelining");
    return config;
}

bool Answered(RawClient& client, const std::string& path) {
    return client.Send(Get(path)) && client.ReadUntil(path + "#").find(path + "#") != std::string::npos;
}

class DisRequestReuseTest : public ::testing::TestWithParam<std::string> {
protected:
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&handler);
    }

    ConfigKeys keys;
    NotingHandler handler;
    KaNuvHttp::Dispatcher dispatcher{Mode(GetParam()), true, false};
};

TEST_P(DisRequestReuseTest, TheNextRequestOfAConnectionTakesTheObjectsOfTheLast) {
    dispatcher.Register(&handler);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(Answered(client, "/n/1"));
    const NotingHandler::Call first = handler.At(0);
    // A connection thread idle past its release delay drops what it keeps (and may end the
    // connection at its read time-out), so on a slow machine its next request can come to new
    // objects: there the answers are checked only.
    const bool kept = GetParam() == "socketset";
    KaNuvHttp::HttpServerConnectionImpl* connection = handler.Connection();
    ASSERT_NE(connection, nullptr);
    // The first request waits in its connection once the handler's thread let go of it; while it
    // waits there its address cannot be another object's.
    if (kept) {
        ASSERT_TRUE(WaitFor([&] { return connection->GetSpareRequest() == first.request; }));
    }
    for (int i = 2; i <= 4; ++i) {
        const std::string path = "/n/" + std::to_string(i);
        ASSERT_TRUE(Answered(client, path));
        const NotingHandler::Call call = handler.At(static_cast<size_t>(i - 1));
        ASSERT_NE(call.request, nullptr) << path;
        if (!kept) continue;
        EXPECT_EQ(call.request, first.request) << path;
        // The response waited in the request it belongs to.
        EXPECT_EQ(call.response, first.response) << path;
        ASSERT_TRUE(WaitFor([&] { return connection->GetSpareRequest() == first.request; }));
    }
    // The server goes while the client is still there: the connection this thread looked into
    // then ends after the removal, which this thread waits for, not after the client's close.
    dispatcher.RemoveAllServers();
}

TEST_P(DisRequestReuseTest, ARequestAHandlerStillHoldsIsNeitherReusedNorChanged) {
    handler.keepFirst = true;
    dispatcher.Register(&handler);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(Answered(client, "/n/kept"));
    ASSERT_TRUE(Answered(client, "/n/second"));
    ASSERT_TRUE(Answered(client, "/n/third"));
    EXPECT_NE(handler.At(1).request, handler.At(0).request);
    EXPECT_NE(handler.At(1).response, handler.At(0).response);
    // The kept request still says what it was, after the connection read two more.
    EXPECT_EQ(handler.kept.GetURI().GetPath().Std(), "/n/kept");
    EXPECT_EQ(handler.kept->GetNormalizedPath(), "/n/kept");
    handler.DropKept();
    ASSERT_TRUE(Answered(client, "/n/fourth"));
}

INSTANTIATE_TEST_SUITE_P(Modes, DisRequestReuseTest, ::testing::Values("socketset", "pipelining"));

// Answers given on application threads let go of their requests there, while the connection's own
// thread reads the next request, pipelined behind: every answer comes once, in order, to its
// request.
TEST(DisRequestReuseStressTest, AnswersOnApplicationThreadsHandBackTheirObjectsWhileTheNextRequestIsRead) {
    ConfigKeys keys;
    NotingHandler handler;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, true};
    dispatcher.Register(&handler);
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    std::atomic<bool> stop{false};
    std::thread app([&] {
        while (!stop.load()) dispatcher.ProcessQueued(50);
    });
    constexpr int Clients = 6;
    constexpr int Pairs = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&, c] {
            RawClient client(server.GetPort(), 10000);
            std::string seen;
            for (int p = 0; p < Pairs; ++p) {
                const std::string a = "/n/" + std::to_string(c) + "-" + std::to_string(2 * p);
                const std::string b = "/n/" + std::to_string(c) + "-" + std::to_string(2 * p + 1);
                // Two requests in one write: the second is read while the first waits in the queue.
                if (!client.Send(Get(a) + Get(b))) return;
                const std::string both = client.ReadUntil(b + "#");
                const size_t at = both.find(a + "#");
                const size_t bt = both.find(b + "#");
                if (at == std::string::npos || bt == std::string::npos || at > bt) return;
                answered += 2;
            }
        });
    for (std::thread& t : clients) t.join();
    stop = true;
    app.join();
    EXPECT_EQ(answered.load(), Clients * Pairs * 2);
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&handler);
}

}  // namespace
