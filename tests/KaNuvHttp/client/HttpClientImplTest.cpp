// The client engine's pool sweep of connections idle too long, and its one retry on a
// new connection after a response could not be read.
#include <gtest/gtest.h>
#include <atomic>
#include <ctime>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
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
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ended.load() == 1; }, 30000));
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
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return peer.Connections() == before + 2; }, 30000)) << peer.Connections();

    // Once the flag is clear, the same failure reaches the caller.
    client.CloseUnusedConnections();
    PlantUnusableConnection(client, peer);
    EXPECT_THROW(Get(client, peer.Url()), KaPaxMsg::Exception_t);
    EXPECT_FALSE(client->GetRetryFlag());
    EXPECT_EQ(client->GetPooledCount(), 0);
}

}  // namespace

namespace {

TEST_F(HttpClientImplTest, DumpsOfThePoolInTextHtmlAndSections) {
    HttpTestPeer peer([](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("ok"));
    });
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "ok");
    ASSERT_EQ(client->GetPooledCount(), 1);
    const std::string port = std::to_string(peer.Port());
    const std::string font = "<font size=\"-1\" face=\"Tahoma,Verdana,Arial,Helvetica\"";

    KaPaxIo::CharArrayOutputStream_t text;
    client->DumpConnections(text, false);
    EXPECT_EQ(text.ToCharArray().ToStdString(), "\nQX Kavelin HTTP Communication Outgoing Connections\n\n" +
                                                    std::string("          non-SSL  127.0.0.1.") + port +
                                                    std::string(24 - 9 - port.size(), ' ') + "unknown\n");

    KaPaxIo::CharArrayOutputStream_t html;
    client->DumpConnections(html, true);
    const std::string th = "    <th>" + font + " color=\"#FFFFFF\"><b>";
    const std::string cell = "</font></td>\n    <td>" + font + ">";
    EXPECT_EQ(html.ToCharArray().ToStdString(),
              "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n  <tr height=30 bgcolor=\"#DBDBDB\" "
              "align=\"left\">\n    <td>" +
                  font + "><b>&nbsp;&nbsp;QX Kavelin HTTP Communication Outgoing Connections</b></font></td>\n  " +
                  "</tr>\n</table>\n<br>\n\n" +
                  "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n  <tr height=30 " +
                  "bgcolor=\"#000080\" align=\"left\">\n" + th + "&nbsp;&nbsp;SSL</b></font></th>\n" + th +
                  "Target Host</b></font></th>\n" + th + "Target Core ID</b></font></th>\n  </tr>\n" +
                  "  <tr height=25 bgcolor=\"#DBDBDB\" align=\"left\">\n    <td>" + font + ">&nbsp;&nbsp;non-SSL" +
                  cell + "127.0.0.1." + port + cell + "unknown</font></td>\n  </tr>\n</table>\n<br>\n\n");

    KaNuvHttp::ConnectionTypeStreams streams;
    client->DumpAllConnections(streams, true);
    EXPECT_EQ(streams.SectionText(1), "  127.0.0.1:" + port + "  unknown\n");
    EXPECT_EQ(streams.SectionText(0), "");
    EXPECT_EQ(streams.SectionText(2), "");
    EXPECT_EQ(streams.SectionText(3), "");
}

}  // namespace
