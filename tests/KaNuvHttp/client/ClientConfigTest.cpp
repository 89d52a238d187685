/*
 * Tests the client configuration. It is read from configurations built inline by `With`, with
 * process-level keys set by `SetHttpKey` filling in what the explicit level leaves out. The client
 * fixture's resolver supplies the lab hosts that the PROXY mapping resolves. The PROXY mapping
 * follows the subnet mapping rules, including last-default-wins, exclusions and address patterns.
 * `Update` re-reads only the keys named in a change.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvHttp/client/ClientConfig.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaPaxConfig/ChangedConfiguration_t.h"
#include "KaPaxLog/Log_t.h"

using KaNuvHttp::ClientConfig;

namespace {

class ClientConfigTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        resolver->AddHost("node1.lab", "10.0.0.1");
        resolver->AddHost("node2.lab", "10.0.0.2");
        resolver->AddHost("x.lab", "10.0.0.3");
        resolver->AddHost("test.lab", "10.0.0.4");
        resolver->AddHost("x.dev.lab", "10.0.0.5");
        resolver->AddHost("n123.lab", "10.1.2.3");
    }
    static KaPaxConfig::Configuration_t With(std::initializer_list<std::pair<const char*, const char*>> values) {
        KaPaxConfig::Configuration_t c;
        for (const auto& [k, v] : values) c.SetAttrValue(k, v);
        return c;
    }
    static std::string Proxy(ClientConfig& config, const char* host) {
        return config.GetProxyAndPort(KaPaxArray::CharArray_t(host)).ToStdString();
    }
    // `GetClientBinding` reports through out-parameters: the first port and the number of ports.
    static std::pair<int, int> Ports(const ClientConfig& config) {
        int first = 0, count = 0;
        config.GetClientBinding(first, count);
        return {first, count};
    }
};

// A range is inclusive: 5000-5009 gives 10 ports. A reversed range keeps only its first port.
// Zero, negative or non-numeric values give -1, and a missing key gives 0.
TEST_F(ClientConfigTest, ClientPortRanges) {
    EXPECT_EQ(Ports(ClientConfig(With({{"CLIENT_PORT", "5000"}}))), std::make_pair(5000, 1));
    EXPECT_EQ(Ports(ClientConfig(With({{"CLIENT_PORT", "5000-5009"}}))), std::make_pair(5000, 10));
    EXPECT_EQ(Ports(ClientConfig(With({{"CLIENT_PORT", "5009-5000"}}))), std::make_pair(5009, 1));
    for (const char* bad : {"0", "-5", "abc"})
        EXPECT_EQ(Ports(ClientConfig(With({{"CLIENT_PORT", bad}}))), std::make_pair(-1, 1)) << bad;
    EXPECT_EQ(Ports(ClientConfig(With({}))), std::make_pair(0, 1));
}

// An interval of 0 becomes -1, and a response time-out of 60 seconds becomes 60000 ms. "deflate"
// maps to gzip, and "Xor" is matched regardless of case. SECURE_COMM ssl selects HTTPS unless
// ENFORCE_CLIENT_PROTOCOL names http, and an unknown protocol is ignored.
TEST_F(ClientConfigTest, NumbersKeywordsAndLevels) {
    ClientConfig a(
        With({{"AUTO_CONNECTION_CLOSE_INTERVAL", "0"}, {"CONNECTION_TIMEOUT", "-1"}, {"RESPONSE_TIMEOUT", "60"}}));
    EXPECT_EQ(a.idleCloseIntervalS, -1);
    EXPECT_EQ(a.connectionTimeoutS, -1);
    EXPECT_EQ(a.responseTimeoutMs, 60000);
    EXPECT_EQ(ClientConfig(With({{"CONTENT_ENCODING", "gzip"}})).contentEncoding, ClientConfig::EncodingGzip);
    EXPECT_EQ(ClientConfig(With({{"CONTENT_ENCODING", "none"}})).contentEncoding, ClientConfig::EncodingNone);
    EXPECT_EQ(ClientConfig(With({{"CONTENT_ENCODING", "deflate"}})).contentEncoding, ClientConfig::EncodingGzip);
    EXPECT_EQ(ClientConfig(With({{"CONTENT_ENCODING", "Xor"}})).contentEncoding, ClientConfig::EncodingXor);
    EXPECT_EQ(ClientConfig(With({{"SECURE_COMM", "ssl"}})).GetProtocol().ToStdString(), "HTTPS");
    EXPECT_EQ(
        ClientConfig(With({{"SECURE_COMM", "ssl"}, {"ENFORCE_CLIENT_PROTOCOL", "http"}})).GetProtocol().ToStdString(),
        "HTTP");
    EXPECT_EQ(
        ClientConfig(With({{"SECURE_COMM", "ssl"}, {"ENFORCE_CLIENT_PROTOCOL", "ftp"}})).GetProtocol().ToStdString(),
        "HTTPS");
    // An explicit HTTP_PIPELINE beats the process-level value. A process-level APP_VERSION does
    // not show up in `GetAppVersion`. "full" maps to level 3, the unknown "Best" maps to 0, and
    // the nonce is 32 long.
    SetHttpKey("HTTP_PIPELINE", "true");
    EXPECT_FALSE(ClientConfig(With({{"HTTP_PIPELINE", "false"}})).pipelining);
    SetHttpKey("APP_VERSION", "9.9");
    EXPECT_EQ(ClientConfig(With({})).GetAppVersion().ToStdString(), "unknown version");
    EXPECT_EQ(ClientConfig(With({{"SSL_ENCRYPTION_LEVEL", "full"}})).sslEncryptionLevel, 3);
    SetHttpKey("SSL_ENCRYPTION_LEVEL", "Best");
    EXPECT_EQ(ClientConfig(With({})).sslEncryptionLevel, 0);
    EXPECT_EQ(ClientConfig(With({})).clientNonce.GetLength(), 32);
}

TEST_F(ClientConfigTest, DomainComesFromTheLocalNameOrTheConfiguration) {
    // DOMAIN "other" is ignored because the local name already carries "lab".
    EXPECT_EQ(ClientConfig(With({{"DOMAIN", "other"}})).GetDomain().ToStdString(), ".lab");
    resolver->localName = "node1";
    // Clearing the cache lets the changed local name take effect in the next construction.
    KaNuvHttp::IPCache::ClearIPCache();
    EXPECT_EQ(ClientConfig(With({{"DOMAIN", "lab"}})).GetDomain().ToStdString(), ".lab");
    EXPECT_EQ(KaNuvHttp::IPCache::GetAlternativeHostName().ToStdString(), "node1.lab");
}

TEST_F(ClientConfigTest, TargetForReverseChannelsFromACommand) {
    // Only the first output line of the command is used. A command that exits non-zero yields an
    // empty target. TARGET_FOR_RC wins over the command.
    EXPECT_EQ(ClientConfig(With({{"TARGET_FOR_RC_CMD", "printf 'node7\\nsecond\\n'"}})).GetTargetForRc().Std(),
              "node7");
    EXPECT_EQ(ClientConfig(With({{"TARGET_FOR_RC_CMD", "echo node8; exit 1"}})).GetTargetForRc().Std(), "");
    EXPECT_EQ(ClientConfig(With({{"TARGET_FOR_RC", "node9"}, {"TARGET_FOR_RC_CMD", "echo no"}})).GetTargetForRc().Std(),
              "node9");
}

// Among several defaults the last one wins. A trailing ";" leaves an empty default. Names match in
// either form and in any case. Blanks are stripped, and a pattern given as the host throws.
TEST_F(ClientConfigTest, ProxySelection) {
    ClientConfig all(With({{"PROXY", "p:8080"}}));
    EXPECT_EQ(Proxy(all, "node1"), "p:8080");
    ClientConfig last(With({{"PROXY", "p1:8080,p2:8080"}}));
    EXPECT_EQ(Proxy(last, "node1"), "p2:8080");
    ClientConfig emptyDefault(With({{"PROXY", "p:8080;"}}));
    EXPECT_EQ(Proxy(emptyDefault, "node1"), "");
    ClientConfig named(With({{"PROXY", "p1:8080+(node1)"}}));
    EXPECT_EQ(Proxy(named, "node1"), "p1:8080");
    EXPECT_EQ(Proxy(named, "node1.lab"), "p1:8080");
    EXPECT_EQ(Proxy(named, "NODE1.LAB"), "p1:8080");
    EXPECT_EQ(Proxy(named, "node2"), "");
    ClientConfig domain(With({{"PROXY", "p1:8080+(*.lab)-(test.lab)"}}));
    EXPECT_EQ(Proxy(domain, "x.lab"), "p1:8080");
    EXPECT_EQ(Proxy(domain, "test.lab"), "");
    EXPECT_EQ(Proxy(domain, "test"), "");
    ClientConfig deeper(With({{"PROXY", "p1:8080+(*.lab)-(*.dev.lab)"}}));
    EXPECT_EQ(Proxy(deeper, "x.dev.lab"), "");
    ClientConfig addresses(With({{"PROXY", "p2:8080-(10.1.*.*),p1:8080+(10.1.*.*)"}}));
    EXPECT_EQ(Proxy(addresses, "10.1.2.3"), "p1:8080");
    EXPECT_EQ(Proxy(addresses, "10.2.0.1"), "p2:8080");
    EXPECT_EQ(Proxy(addresses, "n123"), "p2:8080");
    ClientConfig blanks(With({{"PROXY", "p 1 : 8080 + ( node 1 )"}}));
    EXPECT_EQ(Proxy(blanks, "node1"), "p1:8080");
    ClientConfig none(With({}));
    EXPECT_EQ(Proxy(none, "node1"), "");
    EXPECT_THROW(Proxy(all, "1.*.2.*"), KaPaxMsg::IllegalArgumentError_t);
}

// A host of PROXY that the address classes reject is reported as a PROXY entry (33), not with the
// subnet mapping's message (421); the rest of the value is still used.
TEST_F(ClientConfigTest, RejectedProxyHostIsLoggedAsAProxyEntry) {
    // Restores the log sink when the scope ends, even if an assertion leaves the test early.
    struct Sink {
        std::vector<std::string> lines;
        Sink() {
            KaPaxLog::GetApplicationLog().SetSink([this](const KaPaxStr::String_t& l) { lines.push_back(l.Std()); });
        }
        ~Sink() { KaPaxLog::GetApplicationLog().SetSink({}); }
    } log;
    ClientConfig config(With({{"PROXY", "p1:8080+(h1,1.*.2.*)"}}));
    EXPECT_EQ(Proxy(config, "h1"), "p1:8080");
    EXPECT_EQ(Proxy(config, "node2"), "");
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string& line = log.lines[0];
    EXPECT_NE(line.find("nuv-33: An invalid server entry has been detected in the PROXY parameter. Check the "
                        "following details for further information on how to correct the problem: "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("'1.*.2.*'"), std::string::npos) << line;
    EXPECT_EQ(line.find("nuv-421"), std::string::npos) << line;
}

// A change naming CONNECTION_TIMEOUT does not pick up the new PROXY, but one naming DOMAIN
// rebuilds the proxy map. The bind address comes from the process level while the explicit port
// 5000 stays. Enforcing https gives HTTPS.
TEST_F(ClientConfigTest, UpdateRereadsOnlyWhatChanged) {
    KaPaxConfig::Configuration_t explicitLevel = With({{"CLIENT_PORT", "5000"}});
    ClientConfig config(explicitLevel);
    SetHttpKey("PROXY", "p:8080");
    config.Update(KaPaxConfig::ChangedConfiguration_t(explicitLevel, {"CONNECTION_TIMEOUT"}));
    EXPECT_EQ(Proxy(config, "node1"), "");
    config.Update(KaPaxConfig::ChangedConfiguration_t(explicitLevel, {"DOMAIN"}));
    EXPECT_EQ(Proxy(config, "node1"), "p:8080");
    SetHttpKey("CLIENT_BIND_ADDR", "127.0.0.1");
    config.Update(KaPaxConfig::ChangedConfiguration_t(explicitLevel, {"CLIENT_BIND_ADDR"}));
    int first = 0, count = 0;
    EXPECT_EQ(config.GetClientBinding(first, count).ToStdString(), "127.0.0.1");
    EXPECT_EQ(first, 5000);
    SetHttpKey("ENFORCE_CLIENT_PROTOCOL", "https");
    config.Update(KaPaxConfig::ChangedConfiguration_t(explicitLevel, {"ENFORCE_CLIENT_PROTOCOL"}));
    EXPECT_EQ(config.GetProtocol().ToStdString(), "HTTPS");
}

}  // namespace
