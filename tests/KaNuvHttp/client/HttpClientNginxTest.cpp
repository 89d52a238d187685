/*
 * Runs the client against a real nginx started once for the whole suite and skips every test where
 * the nginx binary is absent. A hundred GETs are checked byte for byte and, through nginx's access
 * log, shown to share one connection. HTTPS fails without the test CA and works with it, by
 * address and by the certificate's host name. A redirect loop comes back to the caller as the 302
 * answer with its body, and the nuvget example writes that same body.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/NginxServer.h"
#include "KaNuvHttp/support/NuvgetRun.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;

namespace {

class HttpClientNginxTest : public KaNuvHttpTest::ClientFixture {
protected:
    // Started once per suite; when the binary is missing, server stays null and each SetUp skips
    // instead of failing.
    static void SetUpTestSuite() {
        if (std::filesystem::exists(KaNuvHttpTest::Nginx)) server = std::make_unique<KaNuvHttpTest::NginxServer>();
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        ClientFixture::SetUp();
        if (!server) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(server->started) << "nginx did not start";
    }
    static std::unique_ptr<KaNuvHttpTest::NginxServer> server;
};

std::unique_ptr<KaNuvHttpTest::NginxServer> HttpClientNginxTest::server;

TEST_F(HttpClientNginxTest, HundredGetsUseOneConnectionAndAreByteExact) {
    HttpClient client = MakeClient(true);
    const std::string url = "http://127.0.0.1:" + std::to_string(server->plainPort) + "/file.bin";
    // Each body must equal the served file exactly, so any framing error across the reused
    // connection would show up here.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Get(client, url), server->body) << "request " << i;
    // nginx may write its access log after the answer has gone out, so the test waits until the
    // log holds 100 lines.
    ASSERT_TRUE(KaNuvHttpTest::WaitFor(
        [&] {
            std::string log = server->AccessLog();
            return std::count(log.begin(), log.end(), '\n') >= 100;
        },
        30000));
    std::istringstream lines(server->AccessLog());
    std::set<std::string> connections;
    int count = 0;
    // Each log line is read as four whitespace-separated fields; a single connection value across
    // all 100 lines proves the keep-alive connection was reused every time.
    for (std::string connection, requests, length, expect; lines >> connection >> requests >> length >> expect;) {
        connections.insert(connection);
        EXPECT_EQ(length, "[0]");
        EXPECT_EQ(expect, "[-]");
        ++count;
    }
    EXPECT_EQ(count, 100);
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(HttpClientNginxTest, HttpsWorksWithTheCaAndFailsWithoutIt) {
    const std::string url = "https://127.0.0.1:" + std::to_string(server->tlsPort) + "/file.bin";
    {
        HttpClient withoutCa = MakeClient();
        // Without the CA file the TLS handshake cannot verify nginx's certificate, so the GET
        // throws.
        EXPECT_THROW(Get(withoutCa, url), KaPaxMsg::Exception_t);
    }
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", server->pki.GetCaFile().c_str());
    HttpClient client = MakeClient();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(client, url), server->body);
    // Three HTTPS GETs leave one pooled connection, so TLS connections are reused like plain ones.
    EXPECT_EQ(client->GetPooledCount(), 1);
    // The host name the certificate names works too.
    EXPECT_EQ(Get(client, "https://localhost:" + std::to_string(server->tlsPort) + "/file.bin"), server->body);
}

TEST_F(HttpClientNginxTest, ARedirectLoopIsHandedToTheCallerWithItsBody) {
    HttpClient client = MakeClient();
    const std::string url = "http://127.0.0.1:" + std::to_string(server->plainPort) + "/loop";
    int status = 0;
    const std::string body = Get(client, url, &status);
    EXPECT_EQ(status, 302);
    EXPECT_NE(body.find("302 Found"), std::string::npos) << body;
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "the examples are not built";
    // NUV_SERVER is set to false so that nuvget runs as a plain client against nginx.
    const KaNuvHttpTest::NuvgetResult run = KaNuvHttpTest::RunNuvget({"--set", "nuv.http:NUV_SERVER=false", url});
    // Not a 2xx answer, and no failure: nuvget writes the body and exits 1.
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(run.out, body);
}

}  // namespace
