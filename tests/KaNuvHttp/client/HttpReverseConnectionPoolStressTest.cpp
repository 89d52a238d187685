// The reverse-channel pool under threads that add, take, remove, look up and dump at once:
// no connection is handed to two callers, replaced administration channels are deleted
// exactly once. Bounded in rounds; runs in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpReverseConnectionPool.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"

using KaNuvHttp::HttpClientConnection;
using KaNuvHttp::HttpReverseConnectionPool;
using KaPaxArray::CharArray_t;
using KaPaxNet::URI_t;

namespace {

constexpr int Threads = 6;
constexpr int RoundsPerThread = 400;
constexpr int WatchRoundsPerThread = 40;
constexpr int PoolPort = 4700;

class HttpReverseConnectionPoolStressTest : public KaNuvHttpTest::ClientFixture {};

TEST_F(HttpReverseConnectionPoolStressTest, ThreadsAddTakeRemoveAndLookUpAtOnce) {
    KaNuvHttp::HttpClient client = MakeClient();
    HttpReverseConnectionPool& pool = client->GetReverseConnectionPool();
    const URI_t data(("http://stress.lab:" + std::to_string(PoolPort) + "/").c_str());
    std::mutex heldMutex;
    std::set<HttpClientConnection*> held;
    std::atomic<int> doubleHanded{0};
    std::atomic<int> emptyTakes{0};
    std::atomic<int> lookUps{0};
    auto make = [&](const std::string& host, const char* key, const char* coreId) {
        auto* c = new HttpClientConnection(
            *client.operator->(), URI_t(("http://" + host + ":" + std::to_string(PoolPort) + "/").c_str()), PoolPort);
        c->SetConnKey(CharArray_t(key));
        c->SetOriginatorID(CharArray_t(coreId));
        return c;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            const std::string admin = "admin" + std::to_string(t) + ".lab";
            const std::string core = "core-" + std::to_string(t);
            const std::string dataKey = "d" + std::to_string(t);
            for (int round = 0; round < RoundsPerThread; ++round) {
                // A data channel in, then one out: the pool never runs dry for this take.
                client->AddConnectionToList(make("stress.lab", "5", "unknown"));
                HttpClientConnection* taken = pool.GetClientConnectionObject(data, CharArray_t("5"));
                if (!taken) {
                    ++emptyTakes;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(heldMutex);
                    if (!held.insert(taken).second) ++doubleHanded;
                }
                // Held a while, as a request would.
                std::this_thread::yield();
                {
                    std::lock_guard<std::mutex> lock(heldMutex);
                    held.erase(taken);
                }
                KaNuvHttp::HttpClientImpl::Destroy(taken);
                if (round % 2 == 1) {
                    // A data channel of this thread's own key, in and out again by removal.
                    HttpClientConnection* own = make("stress.lab", dataKey.c_str(), "unknown");
                    client->AddConnectionToList(own);
                    if (client->RemoveConnectionFromList(own)) KaNuvHttp::HttpClientImpl::Destroy(own);
                }
                // Each new administration channel replaces this thread's previous one.
                client->AddConnectionToList(make(admin, "1", core.c_str()));
                URI_t byId(("http://x:" + std::to_string(PoolPort) + "/").c_str());
                if (pool.InPool(byId, KaPaxStr::String_t(core))) ++lookUps;
                URI_t target;
                pool.IsSimilarConnectionPresent(
                    URI_t(("http://admin" + std::to_string(t) + ":" + std::to_string(PoolPort) + "/").c_str()),
                    CharArray_t("1"), target);
                if (round % 50 == 0) {
                    KaPaxIo::CharArrayOutputStream_t out;
                    pool.DumpConnections(out, false);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(doubleHanded.load(), 0);
    EXPECT_EQ(emptyTakes.load(), 0);
    // Every administration channel found by its core ID, right after it was added.
    EXPECT_EQ(lookUps.load(), Threads * RoundsPerThread);
    // One administration list per thread; data channels that went back in were all removed.
    EXPECT_EQ(pool.GetKeyCount(), Threads);
    EXPECT_EQ(pool.GetUriCount(), Threads);
}

// Channels whose peers end them while they sit in the pool, and threads that file and take them at
// once: each channel is freed once, by whoever has it (the watch or its taker), and the pool ends
// up empty, its watch with it.
TEST_F(HttpReverseConnectionPoolStressTest, ChannelsEndedByTheirPeersWhileThreadsFileAndTakeThemAreFreedOnce) {
    KaNuvHttp::HttpClient client = MakeClient();
    HttpReverseConnectionPool& pool = client->GetReverseConnectionPool();
    // Each connection is ended by its peer at once, or after its first byte-less moment.
    KaNuvHttpTest::HttpTestPeer peer([](KaPaxNet::Socket_t& s, int index) {
        if (index % 3 == 0) std::this_thread::yield();
        s.Close();
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
    std::atomic<int> filed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "w" + std::to_string(t);
            for (int round = 0; round < WatchRoundsPerThread; ++round) {
                auto* c = new HttpClientConnection(*client.operator->(), URI_t(base.c_str()), peer.Port());
                try {
                    c->CreateSocketConnection(nullptr, CharArray_t("http"));
                } catch (const std::exception&) {
                    KaNuvHttp::HttpClientImpl::Destroy(c);
                    continue;
                }
                c->SetConnKey(CharArray_t(key.c_str()));
                if (!client->AddConnectionToList(c)) {
                    KaNuvHttp::HttpClientImpl::Destroy(c);
                    continue;
                }
                ++filed;
                if (round % 2 == 0) continue;
                if (HttpClientConnection* taken =
                        pool.GetClientConnectionObject(URI_t(base.c_str()), CharArray_t(key.c_str()))) {
                    taken->Shutdown();
                    KaNuvHttp::HttpClientImpl::Destroy(taken);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(filed.load(), 0);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return pool.GetKeyCount() == 0 && pool.GetWatchedCount() == 0; }, 30000))
        << pool.GetKeyCount() << " keys, " << pool.GetWatchedCount() << " watched";
}

}  // namespace
