// The client engine's pool sweep of connections idle too long, and its one retry on a
// new connection after a response could not be read.
#include <gtest/gtest.h>
#include <atomic>
#include <ctime>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientConnection.h"
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxMsg/Exception_t.h"

using KaNuvHttp::HttpClient;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

class HttpClientImplTest : public KaNuvHttpTest::ClientFixture {};

TEST_F(HttpClientImplTest, PooledConnectionIdleLongerThanTheTimeOutIsClosedNotReused) {
    std::atomic<int> ended{0};
    HttpTestPeer peer([&](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("ok"));
        ++ended;
    });
    configuration.SetAttrValue("CONNECTION_TIMEOUT", "1");
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    // Within the time-out the pooled connection serves again.
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    EXPECT_EQ(peer.Connections(), 1);
    const std::time_t returned = std::time(nullptr);
    ASSERT_EQ(client->GetPooledCount(), 1);
    // Idle time counts in whole seconds and must exceed the time-out.
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return std::time(nullptr) - returned > 1; }, 5000));
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    EXPECT_EQ(peer.Connections(), 2);
    // The stale connection was closed by the client, not left to the peer.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ended.load() == 1; }, 5000));
    EXPECT_EQ(client->GetPooledCount(), 1);
}

TEST_F(HttpClientImplTest, NegativeConnectionTimeOutKeepsIdleConnections) {
    HttpTestPeer peer([](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("ok"));
    });
    configuration.SetAttrValue("CONNECTION_TIMEOUT", "-1");
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    const std::time_t returned = std::time(nullptr);
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return std::time(nullptr) - returned > 1; }, 5000));
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    EXPECT_EQ(peer.Connections(), 1);
}

// A pooled connection on which no request can be created any more (its streams are gone,
// its socket still open), put where the next request for the peer finds it.
void PlantUnusableConnection(HttpClient& client, const HttpTestPeer& peer) {
    const KaPaxNet::URI_t uri(peer.Url().c_str());
    auto* broken = new KaNuvHttp::HttpClientConnection(*client.operator->(), uri, peer.Port());
    broken->CreateSocketConnection(nullptr, KaPaxArray::CharArray_t("http"));
    broken->Cleanup();
    ASSERT_TRUE(broken->ReturnToPool());
}

TEST_F(HttpClientImplTest, UnreadableResponseSetsTheRetryFlagAndTheNextCreationRetriesOnce) {
    // The first connection reads a second request and goes away without an answer.
    HttpTestPeer peer([](Socket_t& s, int connection) {
        for (int served = 0; !HttpTestPeer::ReadHead(s).empty(); ++served) {
            if (connection == 0 && served == 1) return;
            HttpTestPeer::Send(s, HttpTestPeer::Ok("ok"));
        }
    });
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    EXPECT_FALSE(client->GetRetryFlag());
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    EXPECT_TRUE(client->GetRetryFlag());
    EXPECT_EQ(peer.Connections(), 2);

    client.CloseUnusedConnections();
    const int before = peer.Connections();
    PlantUnusableConnection(client, peer);
    ASSERT_EQ(client->GetPooledCount(), 1);
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    EXPECT_FALSE(client->GetRetryFlag());
    // The planted connection and the retry's; the peer may count its accepts a little later.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return peer.Connections() == before + 2; }, 5000)) << peer.Connections();

    // Once the flag is clear, the same failure reaches the caller.
    client.CloseUnusedConnections();
    PlantUnusableConnection(client, peer);
    EXPECT_THROW(Get(client, peer.Url()), KaPaxMsg::Exception_t);
    EXPECT_FALSE(client->GetRetryFlag());
    EXPECT_EQ(client->GetPooledCount(), 0);
}

}  // namespace
