// Concurrency of the server: the connection registry, Interrupt and Close against a
// running accept, and many clients at once. Bounded in rounds and time; also run in
// the ThreadSanitizer build.
#include "KaNuvHttp/HttpServerImpl.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::HttpServerConnectionImpl;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

namespace {

// These constants bound each stress test. The registry test makes 4 × 200 = 800 additions, and the
// keep-alive test runs 8 clients.
constexpr int Threads = 4;
constexpr int Rounds = 200;

// Each test gets fresh ConfigKeys and LogCapture members, built before and destroyed after the
// test body.
class HttpServerImplTest : public ::testing::Test {
protected:
    KaNuvServerTest::ConfigKeys keys;
    KaNuvServerTest::LogCapture log;
};

// The workers share one server and use only eight keys, so additions, lookups and removals on the
// same key collide across threads. For example, thread 1 in round 7 uses "Key0" since (1 + 7) % 8
// = 0.
TEST_F(HttpServerImplTest, RegistryTakesConcurrentCallers) {
    HttpServer server = MakeServer();
    std::atomic<int> handedOut{0};
    std::atomic<int> added{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                // The connection has a default socket and a null last argument, so it exercises
                // only the registry and never the network.
                HttpServerConnection c = HttpServerConnectionImpl::New(server, KaPaxNet::Socket_t(), nullptr);
                const std::string key = "Key" + std::to_string((t + i) % 8);
                c->SetConnKey(key.c_str());
                server->AddConnectionToList(c);
                ++added;
                // Lookups happen on even rounds only. A non-null result proves the registry handed
                // out at least one connection under contention.
                if (i % 2 == 0 && !server->GetConnectionObject(KaPaxArray::CharArray_t(key)).IsNull()) ++handedOut;
                // Every third round removes its own connection, which another thread may already
                // have replaced or taken. The result is not checked.
                if (i % 3 == 0) server->RemoveConnectionFromList(c);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(added.load(), Threads * Rounds);
    EXPECT_GT(handedOut.load(), 0);
    // Eight distinct keys leave at most eight entries, whatever the interleaving was.
    EXPECT_LE(server->GetRegistryCount(), 8);
    // Looking each key up in upper case drains the registry, because lookups ignore case and a
    // lookup takes the entry out. Only that removal matters here.
    for (int k = 0; k < 8; ++k) server->GetConnectionObject(KaPaxArray::CharArray_t("KEY" + std::to_string(k)));
    EXPECT_EQ(server->GetRegistryCount(), 0);
    // The test expects none of these registry-only connections to count as open.
    EXPECT_EQ(server.GetOpenConnectionCount(), 0);
}

// Twenty rounds race a stop against an accept loop that clients keep feeding. Even rounds stop
// with Interrupt, odd rounds with Close.
TEST_F(HttpServerImplTest, InterruptAndCloseEndRunningAccepts) {
    for (int round = 0; round < 20; ++round) {
        HttpServer server = MakeServer();
        const int port = server.GetPort();
        // The handle is captured by value, so the accept thread holds its own reference. The loop
        // ends only when AcceptConnection throws an IOException_t.
        auto accepting = std::async(std::launch::async, [server]() mutable {
            int admitted = 0;
            try {
                for (;;) {
                    HttpServerConnection c = server.AcceptConnection();
                    ++admitted;
                    // Each admitted connection is closed at once, so the open count cannot grow
                    // across accepts.
                    c.Close();
                }
            } catch (const KaPaxIo::IOException_t&) {
            }
            return admitted;
        });
        std::thread clients([port] {
            // Each RawClient is destroyed at the end of its iteration, so five short connections
            // arrive while the stop races them.
            for (int i = 0; i < 5; ++i) RawClient c(port, 200);
        });
        if (round % 2 == 0) {
            server.Interrupt();
        } else {
            server.Close();
        }
        clients.join();
        // The ten-second bound turns a hung accept into a failure that names the round.
        ASSERT_EQ(accepting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << round;
        accepting.get();
        // On even rounds this Close follows an Interrupt, and on odd rounds it repeats a Close, so
        // both sequences must be accepted.
        server.Close();
    }
}

// Eight clients each send 20 POSTs on one kept-alive connection, so 8 × 20 = 160 matching replies
// and 160 served requests are expected.
TEST_F(HttpServerImplTest, ManyClientsOnKeptAliveConnections) {
    HttpServer server = MakeServer();
    const int port = server.GetPort();
    {
        KaNuvServerTest::ServeLoop loop(server, KaNuvServerTest::EchoHandler);
        std::atomic<int> good{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < Threads * 2; ++t) {
            clients.emplace_back([&, t] {
                RawClient client(port);
                for (int i = 0; i < 20; ++i) {
                    const std::string path = "/c" + std::to_string(t) + "/" + std::to_string(i);
                    // Content-Length 2 matches the two body bytes "hi". That lets the server find
                    // where each request ends and the next one on the same connection starts.
                    client.Send("POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
                    // The echo is method, path and body length, then the body: client 3, request 7
                    // expects "POST /c3/7 2\nhi".
                    const std::string expected = "POST " + path + " 2\nhi";
                    if (client.ReadUntil(expected).find(expected) != std::string::npos) ++good;
                }
            });
        }
        for (auto& c : clients) c.join();
        EXPECT_EQ(good.load(), Threads * 2 * 20);
        // Requests is read after Stop, so the count cannot still rise.
        loop.Stop();
        EXPECT_EQ(loop.Requests(), Threads * 2 * 20);
    }
    // Leaving the block has destroyed the ServeLoop, so every kept-alive connection must be closed
    // by now.
    EXPECT_EQ(server.GetOpenConnectionCount(), 0);
}

// The reverse-channel settings are made by the first update that enables them and changed by the
// later ones while establisher and dispatcher threads read them.
TEST_F(HttpServerImplTest, ReverseChannelSettingsReadWhileUpdated) {
    HttpServer server = MakeServer();
    constexpr int Updates = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<long> seen{0};
    // Readers that have read the settings at least once.
    std::atomic<int> reading{0};
    for (int t = 0; t < Threads; ++t) {
        readers.emplace_back([&] {
            bool counted = false;
            // A null settings pointer means no enabling update has run yet, so the reader yields
            // and retries instead of failing.
            while (!done.load()) {
                KaNuvRc::RCProxyConfiguration* settings = server->GetRCConfigObject();
                if (!settings) {
                    std::this_thread::yield();
                    continue;
                }
                const std::string list = settings->GetChannelList().Std();
                // Always one of the lists written, never a mix.
                if (list != "pa:1;" && list != "pb:2;pc:3;" && list != ";") ADD_FAILURE() << list;
                // Every value read is added to seen, so each getter's result is used and the final
                // check can tell that reads took place.
                seen += settings->GetRetryInterval() + settings->GetMaxWorkerThreads() +
                        static_cast<long>(settings->GetOwnHost().GetLength()) + (settings->IsEnabled() ? 1 : 0);
                // counted makes each reader add to reading only once. reading therefore reaches
                // Threads only when every reader has read at least once.
                if (!counted) ++reading;
                counted = true;
            }
        });
    }
    for (int i = 0; i < Updates; ++i) {
        KaPaxConfig::Configuration_t c;
        // Updates with i = 6, 13, 20, … disable the channels. The others alternate between two
        // channel lists, switching the retry interval and worker count with them.
        c.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", i % 7 == 6 ? "FALSE" : "TRUE");
        c.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
        c.SetAttrValue("RC_CHANNELS", i % 2 ? "pa:1" : "pb:2;pc:3");
        c.SetAttrValue("RETRY_INTERVAL", i % 2 ? "5" : "6");
        c.SetAttrValue("RC_MAX_WORKER_THREADS", i % 2 ? "2" : "3");
        server->RcProxyConfigUpdated(c);
    }
    // After the updates, the test waits up to 20 seconds for every reader to read once, so a
    // reader that started late still checks a settings object.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reading.load() < Threads && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    done.store(true);
    for (auto& r : readers) r.join();
    // The first update (i = 0) enables the channels, and the object must survive every later
    // update, including the disabling ones.
    EXPECT_NE(server->GetRCConfigObject(), nullptr);
    EXPECT_EQ(reading.load(), Threads);
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
