/*
 * Tests RCProxyList against a real dispatcher and server. The list builds RCProxyObject entries
 * from the server's RC_CHANNELS setting and keeps the objects of keys that stay across rebuilds.
 * It removes proxies, or only marks those in an attempt, reports them grouped by state, and closes
 * the dispatcher channels of Opened proxies that leave. The fixture gives the server settings with
 * bind address 127.0.0.2. A second server, feeder, only accepts the TCP connections that
 * HandChannel passes to the dispatcher as reverse admin channels, and RawClient keeps the peer's
 * end so a test can see whether a channel is still served or has been closed.
 */
#include "KaNuvRc/RCProxyList.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"

namespace {

using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvRc::RCProxyList;
using KaNuvRc::RCProxyObject;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

class RCProxyListTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.AddServer(server, false));
        // The reverse-channel settings come with a change, so that the dispatcher starts nothing
        // of its own for them.
        ASSERT_FALSE(server->RcProxyConfigUpdated(Settings("")));
        ASSERT_NE(server->GetRCConfigObject(), nullptr);
    }
    // Detaches the servers from the dispatcher before the members are destroyed.
    void TearDown() override { dispatcher.RemoveAllServers(); }

    static KaPaxConfig::Configuration_t Settings(const char* channels) {
        KaPaxConfig::Configuration_t c;
        c.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
        c.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
        c.SetAttrValue("RC_CHANNELS", channels);
        return c;
    }
    void Configure(const char* channels) { server->RcProxyConfigUpdated(Settings(channels)); }

    static std::vector<RCProxyObject*> Proxies(RCProxyList& list) {
        std::vector<RCProxyObject*> all;
        for (const auto& p : list.GetProxies()) all.push_back(p.get());
        return all;
    }
    static std::string Report(RCProxyList& list, bool verbose) {
        KaPaxIo::CharArrayOutputStream_t out;
        list.GetRCProxyListInfo(out, false, verbose);
        return out.ToCharArray().ToStdString();
    }
    std::string Heading() {
        std::string heading = "127.0.0.2";
        const KaPaxArray::CharArray_t group = server->GetConfigObject()->GetResourceGroup();
        if (!group.IsEmpty()) heading += "  " + group.ToStdString();
        return heading + "  :\n";
    }
    // A channel as the dispatcher serves an administration channel named `key`; the test keeps
    // the peer's end.
    std::unique_ptr<RawClient> HandChannel(const std::string& key) {
        // The peer connects to feeder first, so the accept below finds the connection waiting.
        auto peer = std::make_unique<RawClient>(feeder.GetPort());
        EXPECT_TRUE(peer->Connected());
        // The accepted end gets the key as its server key and goes to the dispatcher with the
        // ReverseAdmin option.
        auto* connection = new HttpServerConnection(feeder.AcceptConnection());
        (*connection)->SetServerKey(KaPaxArray::CharArray_t(key.c_str()));
        EXPECT_TRUE(dispatcher->AddConnection(
            connection, server,
            KaNuvHttp::DisSocketHandler::Options(KaNuvHttp::DisSocketHandler::Options::ReverseAdmin,
                                                 KaPaxStr::String_t(key.c_str()))));
        return peer;
    }
    // The dispatcher still serves the channel: a request on it gets an answer.
    static bool Served(RawClient& peer) {
        // Any HTTP answer counts, even an error for the unknown path; only a channel that is no
        // longer served gives none.
        if (!peer.Send("GET /nothing/here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
        return peer.ReadUntil("HTTP/1.1 ").find("HTTP/1.1 ") != std::string::npos;
    }
    static bool Closed(RawClient& peer) {
        bool closed = false;
        (void)peer.ReadAll(&closed);
        return closed;
    }

    KaNuvServerTest::ConfigKeys keys;
    HttpServer server = MakeServer();
    HttpServer feeder = MakeServer();
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(RCProxyListTest, TheEntriesInOrderFirstOccurrenceWins) {
    // Entries split at ';' and are trimmed, empty and repeated entries are dropped with the first
    // occurrence kept in order, and a port-less entry gets 9090 in its key.
    Configure("pa:8000; pb:9000 ;;pb:9000;pc");
    RCProxyList list(dispatcher, server);
    EXPECT_EQ(list.GetKeyList().Std(), "pa:8000;pb:9000;pc:9090;");
    // The same text again: nothing rebuilt.
    EXPECT_FALSE(list.InitRCChannels("pa:8000;pb:9000;pc:9090;"));
    EXPECT_TRUE(list.InitRCChannels("pa:8000;pb:9000;pc"));
    EXPECT_EQ(list.GetKeyList().Std(), "pa:8000;pb:9000;pc:9090;");
}

TEST_F(RCProxyListTest, NoSettingsNoProxies) {
    // feeder never received reverse-channel settings, so its list is empty and Reload changes
    // nothing.
    RCProxyList list(dispatcher, feeder);
    EXPECT_EQ(list.GetKeyList().Std(), "");
    EXPECT_FALSE(list.Reload());
}

// node1:9090 matches node1.domain:9090, so the object stays with its key, state, failure count and
// information. It comes before the new proxy although the text names it second, and the new one
// starts Pending.
TEST_F(RCProxyListTest, ARebuildKeepsTheProxiesThatStayWithTheirState) {
    Configure("node1.domain:9090;other:1");
    RCProxyList list(dispatcher, server);
    RCProxyObject* kept = Proxies(list)[0];
    ASSERT_TRUE(kept->SetStatus({KaNuvRc::Failed, "Host Unknown"}));
    kept->SetFailureCount(4);
    kept->SetStatusInformation("details");
    Configure("new:2;node1:9090");
    EXPECT_TRUE(list.Reload());
    const std::vector<RCProxyObject*> now = Proxies(list);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0], kept);
    EXPECT_EQ(kept->GetKey().Std(), "node1.domain:9090");
    EXPECT_EQ(kept->GetState(), KaNuvRc::Failed);
    EXPECT_EQ(kept->GetFailureCount(), 4);
    EXPECT_EQ(kept->GetStatusInformation().Std(), "details");
    EXPECT_EQ(now[1]->GetKey().Std(), "new:2");
    EXPECT_EQ(now[1]->GetState(), KaNuvRc::Pending);
}

// pb:1,c1 matches pa:1,c1 by port and core ID, and pa:1,c2 matches by host and port; the kept
// object's core ID stays c1.
TEST_F(RCProxyListTest, SamePortAndCoreIdIsTheSameProxy) {
    Configure("pa:1,c1");
    RCProxyList list(dispatcher, server);
    RCProxyObject* kept = Proxies(list)[0];
    EXPECT_TRUE(list.InitRCChannels("pb:1,c1"));
    ASSERT_EQ(Proxies(list).size(), 1u);
    EXPECT_EQ(Proxies(list)[0], kept);
    // Another core ID with the same host and port: still the same proxy.
    EXPECT_TRUE(list.InitRCChannels("pa:1,c2"));
    ASSERT_EQ(Proxies(list).size(), 1u);
    EXPECT_EQ(Proxies(list)[0], kept);
    EXPECT_EQ(kept->GetCoreID().Std(), "c1");
}

// A proxy in TryingToConnect is not dropped but marked ToBeRemoved with the closing text, and it
// stays in the list.
TEST_F(RCProxyListTest, AProxyBeingTriedIsOnlyMarked) {
    Configure("pa:1;pb:2");
    RCProxyList list(dispatcher, server);
    RCProxyObject* trying = Proxies(list)[0];
    ASSERT_TRUE(trying->SetStatus({KaNuvRc::TryingToConnect, "Trying to connect "}));
    EXPECT_TRUE(list.InitRCChannels("pb:2"));
    ASSERT_EQ(Proxies(list).size(), 2u);
    EXPECT_EQ(trying->GetState(), KaNuvRc::ToBeRemoved);
    EXPECT_EQ(trying->GetStatus().text.ToStdString(), "Config Updated. Trying to Close connection");
    // Marked once: a later rebuild leaves it as it is until its attempt ends.
    EXPECT_TRUE(list.InitRCChannels("pc:3"));
    EXPECT_EQ(list.GetKeyList().Std(), "pa:1;pc:3;");
    EXPECT_EQ(trying->GetStatus().text.ToStdString(), "Config Updated. Trying to Close connection");
}

TEST_F(RCProxyListTest, RemoveProxyByKey) {
    // Keys compare with letter case, so PA:1 is not found. A proxy in TryingToConnect is marked
    // with its own text and stays.
    Configure("pa:1;pb:2;pc:3");
    RCProxyList list(dispatcher, server);
    RCProxyObject* trying = Proxies(list)[1];
    ASSERT_TRUE(trying->SetStatus({KaNuvRc::TryingToConnect, "Trying to connect "}));
    EXPECT_FALSE(list.RemoveProxy("nohost:1"));
    EXPECT_FALSE(list.RemoveProxy("PA:1"));
    EXPECT_TRUE(list.RemoveProxy("pb:2"));
    EXPECT_EQ(trying->GetStatus().text.ToStdString(), "Config Updated. 1 Trying to Close connection");
    EXPECT_TRUE(list.RemoveProxy("pa:1"));
    EXPECT_EQ(list.GetKeyList().Std(), "pb:2;pc:3;");
    // Marked: a second removal changes nothing, the proxy stays.
    EXPECT_TRUE(list.RemoveProxy("pb:2"));
    EXPECT_EQ(list.GetKeyList().Std(), "pb:2;pc:3;");
    // Once its attempt ended, it goes.
    ASSERT_TRUE(trying->SetStatus({KaNuvRc::Pending, "x"}));
    EXPECT_TRUE(list.RemoveProxy("pb:2"));
    EXPECT_EQ(list.GetKeyList().Std(), "pc:3;");
}

// The listener gets each proxy's iterator while the proxy is still in the list: pa:1 and pc:3 in
// list order from the rebuild, then pb:2 from RemoveProxy.
TEST_F(RCProxyListTest, TheListenerHearsOfEachProxyBeforeItLeaves) {
    Configure("pa:1;pb:2;pc:3");
    RCProxyList list(dispatcher, server);
    std::vector<std::string> removed;
    list.SetRemoveListener([&](RCProxyList::Proxies::iterator at) { removed.push_back((*at)->GetKey().Std()); });
    EXPECT_TRUE(list.InitRCChannels("pb:2"));
    EXPECT_TRUE(list.RemoveProxy("pb:2"));
    EXPECT_EQ(removed, (std::vector<std::string>{"pa:1", "pc:3", "pb:2"}));
}

TEST_F(RCProxyListTest, EntriesThatNameNoProxyAreLeftOut) {
    // Refused: port 0, a port above 65535, a port with letters, more than three comma parts, a
    // negative port, and a host of MaxEntryBytes characters. h: gets 9090, e:,c keeps the key e:
    // with core ID c, and the third part of one:1,c,3 is the channel limit 3.
    const std::string overlong = std::string(RCProxyList::MaxEntryBytes, 'h') + ":1";
    Configure(("z0:0;big:65536;letters:80a;five:1,c,4,5;neg:-1;h:;e:,c;max:65535;one:1,c,3;" + overlong).c_str());
    RCProxyList list(dispatcher, server);
    EXPECT_EQ(list.GetKeyList().Std(), "h:9090;e:;max:65535;one:1;");
    EXPECT_EQ(Proxies(list)[1]->GetCoreID().Std(), "c");
    EXPECT_EQ(Proxies(list)[3]->GetMaxChannels(), 3u);
}

// Each state group starts with the state, "from" and the heading, then one line per proxy: the
// key, a tab, then the originator and client name for Opened or the text and failure count for
// Failed, a tab, then the status time and the duration. Without verbose the report ends with the
// hint; verbose adds each failed proxy's information instead.
TEST_F(RCProxyListTest, TheReportGroupsByStateWithTheMoreDetailsLine) {
    Configure("pa:1;pb:2");
    RCProxyList list(dispatcher, server);
    RCProxyObject* opened = Proxies(list)[0];
    RCProxyObject* failed = Proxies(list)[1];
    ASSERT_TRUE(opened->SetStatus({KaNuvRc::Opened, ""}));
    opened->SetOriginatorID("proxyid");
    opened->SetClientAppName("rcproxy");
    opened->SetAttemptDuration(12);
    ASSERT_TRUE(failed->SetStatus({KaNuvRc::Failed, "TargetID Check Failed"}));
    failed->SetFailureCount(2);
    failed->SetAttemptDuration(7);
    failed->SetStatusInformation("the long text");
    const std::string h = Heading();
    const std::string lines = " Opened from " + h + "  pa:1 \tproxyid  rcproxy   \t" + opened->GetStatusTime() +
                              "  12 ms\n\n" + " Failed from " + h + "  pb:2 \tTargetID Check Failed (2) \t" +
                              failed->GetStatusTime() + "  7 ms\n\n";
    EXPECT_EQ(Report(list, false),
              lines + "For more details on failed RCPs, use \"-verbose -status\" option with this command.\n");
    EXPECT_EQ(Report(list, true), lines + " Additional Status Information for RCProxies from " + h +
                                      "  pb:2\tTargetID Check Failed\n  the long text\n\n\n");
    // Without failures counted there is nothing to add, verbose or not.
    failed->SetFailureCount(0);
    EXPECT_NE(Report(list, true).find("For more details on failed RCPs"), std::string::npos);
}

// pe is ToBeRemoved, pd is in an attempt with 5 ms, pc is Pending with failures and information,
// and pb and pa are Pending. The groups run Trying to connect, Pending, then the marked proxy
// under the bare heading. Durations of proxies in an attempt or marked appear in brackets, and the
// verbose part lists pd and pc, which have failure counts.
TEST_F(RCProxyListTest, TheReportOfEveryState) {
    Configure("pe:5;pd:4;pc:3;pb:2;pa:1");
    RCProxyList list(dispatcher, server);
    const std::vector<RCProxyObject*> p = Proxies(list);
    ASSERT_TRUE(p[0]->SetStatus({KaNuvRc::TryingToConnect, "Trying to connect "}));
    ASSERT_TRUE(p[0]->SetStatus({KaNuvRc::ToBeRemoved, "gone"}));
    ASSERT_TRUE(p[1]->SetStatus({KaNuvRc::TryingToConnect, "Trying to connect "}));
    p[1]->SetAttemptDuration(5);
    p[1]->SetFailureCount(1);
    p[2]->SetFailureCount(3);
    p[2]->SetStatusInformation("refused");
    const std::string h = Heading();
    auto time = [&](int i) { return std::string(p[i]->GetStatusTime()); };
    const std::string expected = " Trying to connect from " + h + "  pd:4 \tTrying to connect  (1) \t" + time(1) +
                                 " [5 ms]\n\n" + " Pending from " + h + "  pc:3 \tPending (3) \t" + time(2) +
                                 "  0 ms\n" + "  pb:2 \tPending (0) \t" + time(3) + "  0 ms\n" +
                                 "  pa:1 \tPending (0) \t" + time(4) + "  0 ms\n\n" + h + "  pe:5 \tgone (0) \t" +
                                 time(0) + " [0 ms]\n\n";
    EXPECT_EQ(Report(list, false), expected);
    EXPECT_EQ(Report(list, true), expected + " Additional Status Information for RCProxies from " + h +
                                      "  pd:4\tTrying to connect \n  \n\n" + "  pc:3\tPending\n  refused\n\n\n");
}

// Only the dropped Opened proxy's channel is closed; pb's channel still answers.
TEST_F(RCProxyListTest, DroppingAnOpenedProxyClosesItsChannel) {
    Configure("pa:1;pb:2");
    RCProxyList list(dispatcher, server);
    std::unique_ptr<RawClient> pa = HandChannel("pa:1");
    std::unique_ptr<RawClient> pb = HandChannel("pb:2");
    ASSERT_TRUE(Proxies(list)[0]->SetStatus({KaNuvRc::Opened, ""}));
    ASSERT_TRUE(Proxies(list)[1]->SetStatus({KaNuvRc::Opened, ""}));
    Configure("pb:2");
    EXPECT_TRUE(list.Reload());
    EXPECT_EQ(list.GetKeyList().Std(), "pb:2;");
    EXPECT_TRUE(Closed(*pa));
    EXPECT_TRUE(Served(*pb));
}

TEST_F(RCProxyListTest, APendingProxyHasNoChannelToClose) {
    Configure("pa:1");
    RCProxyList list(dispatcher, server);
    // A channel of that name that the list does not know as Opened stays.
    std::unique_ptr<RawClient> pa = HandChannel("pa:1");
    // Removing a Pending proxy leaves the dispatcher's channel of that name alone.
    EXPECT_TRUE(list.RemoveProxy("pa:1"));
    EXPECT_TRUE(Served(*pa));
}

// Destroying the list closes the channels of its Opened proxies.
TEST_F(RCProxyListTest, TheListClosesItsOpenedChannelsWhenItGoes) {
    Configure("pa:1");
    std::unique_ptr<RawClient> pa = HandChannel("pa:1");
    {
        RCProxyList list(dispatcher, server);
        ASSERT_TRUE(Proxies(list)[0]->SetStatus({KaNuvRc::Opened, ""}));
    }
    EXPECT_TRUE(Closed(*pa));
}

}  // namespace
