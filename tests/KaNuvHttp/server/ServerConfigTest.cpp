/*
 * Tests how ServerConfig takes each setting from three layers and what it falls back to when none
 * gives a value. The creating configuration wins over the extension namespace named after the
 * component and application, which wins over the base nuv.http namespace. SetUp fixes the
 * component id so that ExtensionNamespace can name that namespace, and keys lets a test write
 * namespace settings. Further tests cover unit conversion, list splitting, when outbound channels
 * are enabled, Update's report of listener changes and the per-server nonce value.
 */
#include "KaNuvHttp/ServerConfig.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "KaPaxRuntime/App_t.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

using KaNuvHttp::ServerConfig;
using KaPaxConfig::Configuration_t;

namespace {

class ServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved for TearDown, because ExtensionNamespace depends on the id set here.
        previousComponent_ = KaPaxRuntime::App_t::GetComponentId().Std();
        KaPaxRuntime::App_t::SetComponentId("srvcfgtest");
    }
    void TearDown() override { KaPaxRuntime::App_t::SetComponentId(previousComponent_.c_str()); }

    // For example nuv.http.ext.srvcfgtest.myapp for an application named myapp, or
    // nuv.http.ext.srvcfgtest when the name is empty.
    static std::string ExtensionNamespace() {
        std::string ns = "nuv.http.ext.srvcfgtest";
        const KaPaxStr::String_t name = KaPaxRuntime::App_t::GetName();
        if (!name.IsEmpty()) ns += "." + name.Std();
        return ns;
    }
    // The pairs form the creating configuration; with none, only the namespaces and the defaults
    // decide.
    static std::unique_ptr<ServerConfig> Make(std::vector<std::pair<std::string, std::string>> keys = {}) {
        Configuration_t c;
        for (const auto& [k, v] : keys) c.SetAttrValue(k.c_str(), v.c_str());
        return std::make_unique<ServerConfig>(c);
    }

    KaNuvServerTest::ConfigKeys keys;
    std::string previousComponent_;
};

TEST_F(ServerConfigTest, DefaultsWithoutAnyKey) {
    auto c = Make();
    // Port 0 leaves the choice of port to the system when the server listens.
    EXPECT_EQ(c->GetServerPort(), 0);
    EXPECT_EQ(c->GetOutputBufferSize(), 8192);
    EXPECT_EQ(c->GetInputBufferSize(), 8192);
    EXPECT_EQ(c->GetNonceTimeout(), 600);
    // Timeouts are held in milliseconds: 300000 is five minutes.
    EXPECT_EQ(c->GetRequestTimeout(), 300000);
    EXPECT_EQ(c->GetResponseTimeout(), 300000);
    EXPECT_EQ(c->GetDispReadTimeout(), 1000);
    EXPECT_EQ(c->GetSslHandshakeTimeout(), 10000);
    EXPECT_EQ(c->GetMaxConnections(), 10000);
    EXPECT_EQ(c->GetMaxConnectionsPerMinute(), 500);
    EXPECT_EQ(c->GetMaxSocketSetThreads(), 6);
    EXPECT_FALSE(c->GetLogServerAccess());
    EXPECT_TRUE(c->GetLogSslWarning());
    EXPECT_EQ(c->GetSslEnforcement(), ServerConfig::NONE);
    EXPECT_EQ(c->GetAppVersion(), "unknown version");
    EXPECT_FALSE(c->IsAcceptHostsActive());
    EXPECT_FALSE(c->IsAcceptCoreIdsActive());
    EXPECT_FALSE(c->IsOutboundEnabled());
    // 32 characters, all lowercase hex digits as the last test checks.
    EXPECT_EQ(c->GetNoncePrivateValue().GetLength(), 32);
}

TEST_F(ServerConfigTest, CreatingBeatsExtensionBeatsBase) {
    // Trace of the precedence: nuv.http alone gives 11, the extension namespace then overrides it
    // with 22, and the creating configuration overrides both with 33.
    keys.Set("nuv.http", "NONCE_TIMEOUT", "11");
    EXPECT_EQ(Make()->GetNonceTimeout(), 11);
    keys.Set(ExtensionNamespace(), "NONCE_TIMEOUT", "22");
    EXPECT_EQ(Make()->GetNonceTimeout(), 22);
    EXPECT_EQ(Make({{"NONCE_TIMEOUT", "33"}})->GetNonceTimeout(), 33);
}

TEST_F(ServerConfigTest, SecondsBecomeMillisecondsAndZeroLeavesTheDefault) {
    // REQUEST_TIMEOUT is read in seconds, so 5 becomes 5000 ms; 0 keeps the default instead of a
    // zero timeout.
    EXPECT_EQ(Make({{"REQUEST_TIMEOUT", "5"}})->GetRequestTimeout(), 5000);
    EXPECT_EQ(Make({{"REQUEST_TIMEOUT", "0"}})->GetRequestTimeout(), 300000);
    EXPECT_EQ(Make({{"MAX_CONNECTIONS", "0"}})->GetMaxConnections(), 10000);
    // Only 0 falls back to the default; a negative value is kept as given.
    EXPECT_EQ(Make({{"MAX_CONNECTIONS", "-1"}})->GetMaxConnections(), -1);
}

TEST_F(ServerConfigTest, MemoryBodyAndHeadLimitsHaveDefaultsAndSettings) {
    // The body limit is in bytes, 268435456 by default, and -1 is kept as given.
    EXPECT_EQ(Make()->GetMaxMemoryBodySize(), 256 * 1024 * 1024);
    EXPECT_EQ(Make({{"MAX_MEMORY_BODY_SIZE", "4096"}})->GetMaxMemoryBodySize(), 4096);
    EXPECT_EQ(Make({{"MAX_MEMORY_BODY_SIZE", "-1"}})->GetMaxMemoryBodySize(), -1);
    EXPECT_EQ(Make()->GetHeadTimeout(), 60000);
    EXPECT_EQ(Make({{"HEAD_TIMEOUT", "250"}})->GetHeadTimeout(), 250);
    // HEAD_TIMEOUT is read in milliseconds, unlike REQUEST_TIMEOUT, and a negative value falls
    // back to 60000.
    EXPECT_EQ(Make({{"HEAD_TIMEOUT", "-5"}})->GetHeadTimeout(), 60000) << "a head never waits without bound";
}

TEST_F(ServerConfigTest, EnforcementComesFromHttpNamespacesOnly) {
    // SECURE_COMM=ssl in the creating configuration means ALL, but ENFORCE_SERVER_SSL there is
    // ignored, since that key is read only from nuv.http and the extension namespace.
    EXPECT_EQ(Make({{"SECURE_COMM", "ssl"}})->GetSslEnforcement(), ServerConfig::ALL);
    EXPECT_EQ(Make({{"ENFORCE_SERVER_SSL", "ALL"}})->GetSslEnforcement(), ServerConfig::NONE);
    keys.Set("nuv.http", "ENFORCE_SERVER_SSL", "NONE");
    // A recognised namespace value wins over SECURE_COMM.
    EXPECT_EQ(Make({{"SECURE_COMM", "ssl"}})->GetSslEnforcement(), ServerConfig::NONE);
    keys.Set(ExtensionNamespace(), "ENFORCE_SERVER_SSL", "remote");
    // Namespace values match regardless of case: remote gives REMOTE.
    EXPECT_EQ(Make()->GetSslEnforcement(), ServerConfig::REMOTE);
    keys.Set(ExtensionNamespace(), "ENFORCE_SERVER_SSL", "bogus");
    keys.Set("nuv.http", "ENFORCE_SERVER_SSL", "bogus");
    // When both namespaces hold an unrecognised value, SECURE_COMM decides again, and its match
    // also ignores case.
    EXPECT_EQ(Make({{"SECURE_COMM", "SSL"}})->GetSslEnforcement(), ServerConfig::ALL);
}

TEST_F(ServerConfigTest, AppNameIgnoresTheBaseNamespace) {
    keys.Set("nuv.http", "APP_NAME", "fromBase");
    // APP_NAME in nuv.http has no effect; without another setting the name is the application's
    // own.
    EXPECT_EQ(Make()->GetAppName(), KaPaxRuntime::App_t::GetName().ToCharArray());
    // APP_VERSION in the creating configuration replaces the unknown version default.
    EXPECT_EQ(Make({{"APP_NAME", "mine"}, {"APP_VERSION", "1.2"}})->GetAppVersion(), "1.2");
}

TEST_F(ServerConfigTest, AcceptListsSplitAtSemicolons) {
    auto c = Make({{"ACCEPT_HOSTS", "10.1.1.1; 10.1.1.2;;"}});
    EXPECT_TRUE(c->IsAcceptHostsActive());
    EXPECT_TRUE(c->IsHostAccepted("10.1.1.1"));
    EXPECT_FALSE(c->IsHostAccepted("10.1.1.2"));  // the blank stays at the entry's start
    EXPECT_TRUE(c->IsHostAccepted(" 10.1.1.2"));
    EXPECT_TRUE(c->IsHostAccepted(""));  // two ";" in a row add an empty entry
    auto blanks = Make({{"ACCEPT_HOSTS", "   "}});
    // A value of only blanks counts as no list, so every host passes.
    EXPECT_FALSE(blanks->IsAcceptHostsActive());
    EXPECT_TRUE(blanks->IsHostAccepted("1.2.3.4"));
    auto single = Make({{"ACCEPT_KACOREIDS", " ; "}});
    // By contrast, a value containing a ; makes an active list whose entries keep their blanks, so
    // a single blank matches and node does not.
    EXPECT_TRUE(single->IsAcceptCoreIdsActive());
    EXPECT_FALSE(single->IsCoreIdAccepted("node"));
    EXPECT_TRUE(single->IsCoreIdAccepted(" "));
}

TEST_F(ServerConfigTest, OutboundProtocolAndLocalBindAddress) {
    // Only true, in any case of its letters, enables outbound, and the protocol then defaults to
    // https.
    auto c = Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "true"}});
    EXPECT_TRUE(c->IsOutboundEnabled());
    EXPECT_EQ(c->GetOutboundProtocol(), KaPaxStr::String_t("https"));
    // The PROTOCOL key of nuv.outbound.protocol overrides the protocol and is kept as written.
    keys.Set("nuv.outbound.protocol", "PROTOCOL", "HTTP");
    EXPECT_EQ(Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"}})->GetOutboundProtocol(), KaPaxStr::String_t("HTTP"));
    EXPECT_FALSE(Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "yes"}})->IsOutboundEnabled());
    EXPECT_FALSE(
        Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"}, {"SERVER_BIND_ADDR", "localhost"}})->IsOutboundEnabled());
    EXPECT_FALSE(
        Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"}, {"SERVER_BIND_ADDR", "127.0.0.1"}})->IsOutboundEnabled());
    EXPECT_TRUE(
        Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"}, {"SERVER_BIND_ADDR", "LOCALHOST"}})->IsOutboundEnabled());
}

TEST_F(ServerConfigTest, SenderIdFallsBackToTheDefaultGroup) {
    // With CORE_ID set nowhere else, the sender id comes from the sec.core group.
    keys.Set("sec.core", "CORE_ID", "core-default");
    EXPECT_EQ(Make()->GetSenderID(), "core-default");
}

TEST_F(ServerConfigTest, LogFlagsReadAsTheyCome) {
    // The two log flags follow the same precedence as every other key.
    EXPECT_TRUE(Make({{"LOG_SERVER_ACCESS", "true"}})->GetLogServerAccess());
    keys.Set("nuv.http", "LOG_SSL_WARNING", "false");
    EXPECT_FALSE(Make()->GetLogSslWarning());
    EXPECT_TRUE(Make({{"LOG_SSL_WARNING", "true"}})->GetLogSslWarning());
}

TEST_F(ServerConfigTest, UpdateTellsWhenTheListenerMustMove) {
    Configuration_t c;
    c.SetAttrValue("SERVER_PORT", "4711");
    ServerConfig config(c);
    // Update returns 0 when neither port nor bind address changed, and ListenerChanged when either
    // did, applying the new value in both cases.
    EXPECT_EQ(config.Update(c), 0);
    c.SetAttrValue("SERVER_PORT", "4712");
    EXPECT_EQ(config.Update(c), ServerConfig::ListenerChanged);
    EXPECT_EQ(config.GetServerPort(), 4712);
    c.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    EXPECT_EQ(config.Update(c), ServerConfig::ListenerChanged);
    EXPECT_EQ(config.GetBindAddress(), "127.0.0.1");
    // The bound port in place of a configured 0 is no change: configured is compared with configured.
    Configuration_t any;
    ServerConfig bound(any);
    bound.SetServerPort(5000);
    EXPECT_EQ(bound.Update(any), 0);
    EXPECT_EQ(bound.GetServerPort(), 5000);
    // Configuring the port listened on moves nothing.
    any.SetAttrValue("SERVER_PORT", "5000");
    EXPECT_EQ(bound.Update(any), 0);
    EXPECT_EQ(bound.GetServerPort(), 5000);
    any.SetAttrValue("SERVER_PORT", "4713");
    // 4713 differs from the configured 5000, so the listener must move and the new port replaces
    // the bound one.
    EXPECT_EQ(bound.Update(any), ServerConfig::ListenerChanged);
    EXPECT_EQ(bound.GetServerPort(), 4713);
    // Back to 0: the system chooses again.
    any.SetAttrValue("SERVER_PORT", "0");
    EXPECT_EQ(bound.Update(any), ServerConfig::ListenerChanged);
    EXPECT_EQ(bound.GetServerPort(), 0);
}

TEST_F(ServerConfigTest, UpdateKeepsAListRemovedEverywhere) {
    Configuration_t c;
    c.SetAttrValue("ACCEPT_HOSTS", "10.0.0.1");
    ServerConfig config(c);
    c.RemoveAttr("ACCEPT_HOSTS");
    config.Update(c);
    EXPECT_TRUE(config.IsAcceptHostsActive());
    EXPECT_FALSE(config.IsHostAccepted("10.0.0.2"));
}

TEST_F(ServerConfigTest, NoncePrivateValuesDifferBetweenServers) {
    auto a = Make();
    auto b = Make();
    // Each ServerConfig draws its own value, written only in lowercase hex digits.
    EXPECT_NE(a->GetNoncePrivateValue(), b->GetNoncePrivateValue());
    EXPECT_EQ(a->GetNoncePrivateValue().View().find_first_not_of("0123456789abcdef"), std::string::npos)
        << a->GetNoncePrivateValue().c_str();
}

}  // namespace
