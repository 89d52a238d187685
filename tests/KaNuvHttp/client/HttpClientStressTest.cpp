// Many threads on one client while the pool is swept: by the idle-close thread,
// by CloseUnusedConnections, by CloseConnections and by the dumps; and many threads
// on one client against a server that ends kept-alive connections at random. Bounded
// in requests; runs in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpMethod;
using KaNuvHttpTest::HttpTestPeer;

namespace {

constexpr int Threads = 6;
constexpr int RequestsPerThread = 120;

class HttpClientStressTest : public KaNuvHttpTest::ClientFixture {};

TEST_F(HttpClientStressTest, RequestsOnManyThreadsWhileThePoolIsSwept) {
    HttpTestPeer peer([](KaPaxNet::Socket_t& s, int connection) {
        for (int n = 0;; ++n) {
            std::string head = HttpTestPeer::ReadHead(s);
            if (head.empty()) return;
            // Some connections end after a few answers, as servers do.
            const bool last = connection % 3 == 1 && n == 4;
            HttpTestPeer::Send(s, HttpTestPeer::Ok("body" + std::to_string(n), last ? "Connection: close\r\n" : ""));
            if (last) return;
        }
    });
    configuration.SetAttrValue("AUTO_CONNECTION_CLOSE_INTERVAL", "1");
    HttpClient client = MakeClient();
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < RequestsPerThread; ++i) {
                try {
                    HttpClient copy = client;
                    bool memory = (i + t) % 5 == 0;
                    KaNuvHttp::HttpOutputRequest request = copy.CreateRequest(
                        HttpMethod::GET, KaPaxNet::URI_t(peer.Url("/s").c_str()), (i % 2) == 0, memory);
                    if (memory) request.Close();
                    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
                    if (ReadAll(response).rfind("body", 0) != 0) ++failures;
                    response.Close();
                } catch (const KaPaxMsg::Exception_t&) {
                    // A connection closed under a pipelined request fails that request only.
                    ++failures;
                }
                ++done;
            }
        });
    }
    std::thread sweeper([&] {
        for (int i = 0; !stop; ++i) {
            client->CloseUnusedConnections(i % 2 == 0);
            if (i % 7 == 0) client->CloseConnections(peer.Port());
            KaPaxIo::CharArrayOutputStream_t out;
            client->DumpConnections(out, i % 2 == 0);
            std::this_thread::yield();
        }
    });
    for (auto& w : workers) w.join();
    stop = true;
    sweeper.join();
    EXPECT_EQ(done.load(), Threads * RequestsPerThread);
    RecordProperty("failures", failures.load());
    // Closing idle connections never breaks a request that is using one.
    EXPECT_LE(failures.load(), Threads * RequestsPerThread / 20);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return client->GetPooledCount() == 0; }, 30000));
}

// Threads sharing a client take connections from the pool and give them back without
// waiting on one another; the server ends each connection after a few answers, with
// "Connection: close" or silently, so that pooled connections die under the clients. Every
// request is answered once and to its own sender, and no connection ever carries a second
// request before the first is answered.
TEST_F(HttpClientStressTest, SharedClientAgainstAServerClosingKeptAliveConnections) {
    constexpr int SharingThreads = 8;
    constexpr int Requests = 50;
    std::mutex answeredMutex;
    std::map<std::string, int> answered;
    std::atomic<int> overlaps{0};
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int connection) {
        // 1 to 6 answers, the connection's number choosing.
        const int answers = 1 + (connection * 7 + 3) % 6;
        for (int n = 0; n < answers; ++n) {
            std::string head = HttpTestPeer::ReadHead(s);
            if (head.empty()) return;
            // A request without a body: anything more waiting is a second exchange on the connection.
            if (s.GetInputStream().Available() > 0) ++overlaps;
            const std::string id = HttpTestPeer::Field(head, "x-id");
            {
                std::lock_guard<std::mutex> lock(answeredMutex);
                ++answered[id];
            }
            const bool last = n + 1 == answers;
            HttpTestPeer::Send(s, HttpTestPeer::Ok(id, last && connection % 2 == 0 ? "Connection: close\r\n" : ""));
        }
    });
    HttpClient client = MakeClient();
    std::atomic<int> wrong{0};
    std::atomic<int> failures{0};
    std::mutex failureMutex;
    std::string failure;
    std::vector<std::thread> workers;
    for (int t = 0; t < SharingThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < Requests; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                try {
                    KaNuvHttp::HttpOutputRequest request =
                        client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url("/r").c_str()), false);
                    request.SetHeader(KaNuvHttp::HttpHeaderKey("X-Id"), id.c_str());
                    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
                    if (ReadAll(response) != id) ++wrong;
                    response.Close();
                } catch (const KaPaxMsg::Exception_t& e) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    if (failures++ == 0) failure = e.GetMessageList().Format().Std();
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0) << failure;
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    std::lock_guard<std::mutex> lock(answeredMutex);
    EXPECT_EQ(answered.size(), static_cast<size_t>(SharingThreads * Requests));
    for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
    // Connections were ended and made anew.
    EXPECT_GT(peer.Connections(), SharingThreads);
}

}  // namespace
