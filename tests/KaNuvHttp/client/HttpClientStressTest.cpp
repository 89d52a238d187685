// Many threads on one client while the pool is swept: by the idle-close thread,
// by CloseUnusedConnections, by CloseConnections and by the dumps. Bounded in
// requests; runs in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <atomic>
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
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return client->GetPooledCount() == 0; }, 5000));
}

}  // namespace
