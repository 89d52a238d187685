/*
 * Checks how RCProxyObject parses its entry text and how it tracks connection state. A table of
 * entries is run through the constructor and each getter, including the key built as host:port.
 * Other tests drive SetStatus through state changes and check when the status time is re-stamped
 * and when the failure count is cleared. Equality cases cover how port, core ID and host are
 * compared. A log-capturing fixture checks that the failure event is written only in the Failed
 * state.
 */
#include "KaNuvRc/RCProxyObject.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "support/CaseName.h"

namespace {

using KaNuvRc::RCProxyObject;

// One parse case: name labels the test, entry is the text parsed, and the other fields are the
// expected getter results; maxChannels stays 0 unless a nonzero number follows the core ID.
struct EntryCase {
    const char* name;
    const char* entry;
    const char* host;
    const char* port;
    const char* coreId;
    unsigned int maxChannels;
};

class RCProxyObjectEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(RCProxyObjectEntry, ParsesHostPortCoreIdAndMaximum) {
    const EntryCase& c = GetParam();
    const RCProxyObject proxy(c.entry);
    EXPECT_EQ(proxy.GetHost().Std(), c.host);
    EXPECT_EQ(proxy.GetPort().Std(), c.port);
    EXPECT_EQ(proxy.GetCoreID().Std(), c.coreId);
    EXPECT_EQ(proxy.GetMaxChannels(), c.maxChannels);
    // The expected key joins the expected host and port, so "h" gives "h:9090" with the default
    // port, and "h:,c" gives "h:" because an empty port is kept when a core ID follows.
    EXPECT_EQ(proxy.GetKey().Std(), std::string(c.host) + ":" + c.port);
}

INSTANTIATE_TEST_SUITE_P(Entries, RCProxyObjectEntry,
                         testing::Values(EntryCase{"HostAlone", "h", "h", "9090", "", 0},
                                         EntryCase{"EmptyPortGivesTheDefault", "h:", "h", "9090", "", 0},
                                         EntryCase{"HostAndPort", "pa:8000", "pa", "8000", "", 0},
                                         EntryCase{"EmptyPortBeforeCoreId", "h:,c", "h", "", "c", 0},
                                         EntryCase{"CoreId", "h:1,core7", "h", "1", "core7", 0},
                                         EntryCase{"FourthNumberKept", "h:1,c,4", "h", "1", "c", 4},
                                         EntryCase{"FourthZeroIgnored", "h:1,c,0", "h", "1", "c", 0},
                                         EntryCase{"FourthTextIgnored", "h:1,c,x", "h", "1", "c", 0},
                                         EntryCase{"NotTrimmed", " h : 1", " h ", " 1", "", 0},
                                         EntryCase{"SecondColonStaysInPort", "h:1:2", "h", "1:2", "", 0}),
                         [](const testing::TestParamInfo<EntryCase>& info) {
                             // Each instantiated test is named from its case's index and name
                             // through CaseName.
                             return KaNuvTest::CaseName(info.index, info.param.name);
                         });

TEST(RCProxyObjectTest, StartsPendingWithItsTimeStamped) {
    const RCProxyObject proxy("h:1");
    EXPECT_EQ(proxy.GetState(), KaNuvRc::Pending);
    EXPECT_EQ(proxy.GetStatus().text.ToStdString(), "Pending");
    EXPECT_EQ(proxy.GetFailureCount(), 0);
    // Only the length of the stamped time is checked (more than 15 characters), not its format.
    EXPECT_GT(std::strlen(proxy.GetStatusTime()), 15u);
    EXPECT_EQ(proxy.GetLastAttemptTime(), 0);
    EXPECT_TRUE(proxy.GetStatusInformation().IsEmpty());
}

TEST(RCProxyObjectTest, TheSameStateChangesNothingNotEvenTheText) {
    RCProxyObject proxy("h:1");
    // SetStatus with the current state returns false and keeps the old text; a different state
    // returns true and takes the new text.
    EXPECT_FALSE(proxy.SetStatus({KaNuvRc::Pending, "other text"}));
    EXPECT_EQ(proxy.GetStatus().text.ToStdString(), "Pending");
    EXPECT_TRUE(proxy.SetStatus({KaNuvRc::TryingToConnect, "Trying to connect "}));
    EXPECT_EQ(proxy.GetState(), KaNuvRc::TryingToConnect);
    EXPECT_EQ(proxy.GetStatus().text.ToStdString(), "Trying to connect ");
}

TEST(RCProxyObjectTest, LeavingOpenedForFailedOrPendingResetsTheCountAndStampsTheTime) {
    // The same check runs with Failed and with Pending as the state after Opened, each on a fresh
    // proxy.
    for (const int next : {KaNuvRc::Failed, KaNuvRc::Pending}) {
        RCProxyObject proxy("h:1");
        ASSERT_TRUE(proxy.SetStatus({KaNuvRc::Opened, ""}));
        proxy.SetFailureCount(3);
        // The status time buffer is overwritten with "old" through const_cast, so that a later
        // re-stamp shows up as a different string.
        std::strcpy(const_cast<char*>(proxy.GetStatusTime()), "old");
        EXPECT_TRUE(proxy.SetStatus({next, "CONNECTION BROKEN"}));
        EXPECT_EQ(proxy.GetFailureCount(), 0);
        EXPECT_STRNE(proxy.GetStatusTime(), "old");
        EXPECT_EQ(proxy.GetStatus().text.ToStdString(), "CONNECTION BROKEN");
    }
}

TEST(RCProxyObjectTest, EnteringOpenedStampsTheTimeAndKeepsTheCount) {
    RCProxyObject proxy("h:1");
    proxy.SetFailureCount(2);
    std::strcpy(const_cast<char*>(proxy.GetStatusTime()), "old");
    ASSERT_TRUE(proxy.SetStatus({KaNuvRc::TryingToConnect, "Trying to connect "}));
    // Pending to TryingToConnect leaves the time alone; only entering Opened re-stamps it, and the
    // failure count of 2 set earlier survives.
    EXPECT_STREQ(proxy.GetStatusTime(), "old");
    ASSERT_TRUE(proxy.SetStatus({KaNuvRc::Opened, ""}));
    EXPECT_STRNE(proxy.GetStatusTime(), "old");
    EXPECT_EQ(proxy.GetFailureCount(), 2);
}

TEST(RCProxyObjectTest, LeavingOpenedForTryingOnlyStampsTheTime) {
    RCProxyObject proxy("h:1");
    ASSERT_TRUE(proxy.SetStatus({KaNuvRc::Opened, ""}));
    proxy.SetFailureCount(2);
    std::strcpy(const_cast<char*>(proxy.GetStatusTime()), "old");
    // Opened to ToBeRemoved re-stamps the time but keeps the count of 2, unlike leaving Opened for
    // Failed or Pending, which resets it to 0.
    EXPECT_TRUE(proxy.SetStatus({KaNuvRc::ToBeRemoved, "x"}));
    EXPECT_STRNE(proxy.GetStatusTime(), "old");
    EXPECT_EQ(proxy.GetFailureCount(), 2);
}

TEST(RCProxyObjectTest, EqualityByPortThenCoreIdThenHost) {
    // A short host matches a longer host that starts with it followed by a dot, in either order;
    // "node1x.domain" has no dot after "node1" and does not match.
    EXPECT_TRUE(RCProxyObject("node1:9090") == RCProxyObject("node1.domain:9090"));
    EXPECT_TRUE(RCProxyObject("node1.domain:9090") == RCProxyObject("node1:9090"));
    EXPECT_FALSE(RCProxyObject("node1.a:9090") == RCProxyObject("node1.b:9090"));
    EXPECT_FALSE(RCProxyObject("node1:9090") == RCProxyObject("node1:9091"));
    EXPECT_FALSE(RCProxyObject("node1:9090") == RCProxyObject("node2:9090"));
    EXPECT_FALSE(RCProxyObject("node1:9090") == RCProxyObject("node1x.domain:9090"));
    // The same port and core ID: one proxy whatever the hosts.
    EXPECT_TRUE(RCProxyObject("pa:1,c1") == RCProxyObject("pb:1,c1"));
    // The same core ID with different ports is not equal, so the port decides before the core ID
    // does.
    EXPECT_FALSE(RCProxyObject("pa:2,c1") == RCProxyObject("pb:1,c1"));
    // Different core IDs do not make matching hosts different.
    EXPECT_TRUE(RCProxyObject("pa:1,c1") == RCProxyObject("pa:1,c2"));
    // An empty core ID never matches by itself.
    EXPECT_FALSE(RCProxyObject("pa:1,") == RCProxyObject("pb:1,"));
    // Exact texts: case counts.
    EXPECT_FALSE(RCProxyObject("PA:1") == RCProxyObject("pa:1"));
}

class RCProxyObjectEvent : public testing::Test {
protected:
    // Captures log output so the test can search what SendFailureEvent wrote.
    KaNuvServerTest::LogCapture log;
};

TEST_F(RCProxyObjectEvent, TheFailureEventOnlyWhileFailed) {
    RCProxyObject proxy("rcp.lab:4000");
    proxy.SendFailureEvent("node0", "TargetID Check Failed");
    // While the proxy is still Pending, the event writes nothing to the log.
    EXPECT_EQ(log.All(), "");
    ASSERT_TRUE(proxy.SetStatus({KaNuvRc::Failed, "TargetID Check Failed"}));
    proxy.SendFailureEvent("node0", "TargetID Check Failed");
    // The message must contain the host passed in, the proxy's host:port key and the reason text.
    EXPECT_NE(log.All().find("><KA Communication Broker on host 'node0' failed to establish Reverse Channel "
                             "connection to RC Proxy 'rcp.lab:4000' due to the reason 'TargetID Check Failed' This "
                             "will not re-attempted automatically till CB Server restarts. Use 'retryfailedrcp' "
                             "option in kanuvcb to manually reset the status."),
              std::string::npos)
        << log.All();
}

}  // namespace
