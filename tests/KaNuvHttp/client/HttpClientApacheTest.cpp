/*
 * Runs the HTTP client and the nuvget example against a real Apache server that guards /sec with
 * Digest authentication. One ApacheServer is started per suite and shared by every test, so each
 * test reads the access log's line count first and then waits, through LogWith, for its own
 * requests to appear. The status codes in those lines show how many round trips a request took.
 * MakeAuthClient stores a Digest credential for the server's user and realm in the fixture's
 * credentials and hands that provider to a fresh client.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/DefaultClientCredentials.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/support/ApacheServer.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/NuvgetRun.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpCredentials;
using KaNuvHttp::HttpMethod;
using KaNuvHttpTest::ApacheServer;

namespace {

// Counts occurrences of what in text; the search resumes one past each hit, so overlapping
// occurrences are counted too.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class HttpClientApacheTest : public KaNuvHttpTest::ClientFixture {
protected:
    // Started once for the whole suite, so its log also holds the lines of earlier tests.
    static void SetUpTestSuite() { apache = std::make_unique<ApacheServer>(); }
    static void TearDownTestSuite() { apache.reset(); }
    void SetUp() override {
        ClientFixture::SetUp();
        // A server that failed to start fails every test instead of skipping it.
        ASSERT_TRUE(apache->started) << "apache2 did not start (scripts/install-deps.sh installs it)";
    }
    HttpClient MakeAuthClient(const char* password) {
        // The credential is derived from the given password, so a wrong password still yields a
        // well-formed Digest answer that the server then refuses.
        credentials.SetUserCredentials(
            ApacheServer::User, ApacheServer::Realm, HttpCredentials::Digest,
            credentials.CreateCredentials(HttpCredentials::Digest, ApacheServer::User, password, ApacheServer::Realm));
        HttpClient client = MakeClient();
        // The provider is passed by address; the fixture member outlives the client within each
        // test.
        client.SetClientCredentialsProvider(&credentials, 0);
        return client;
    }
    // Waits until the log holds `lines` lines; the log as it is then.
    static std::string LogWith(size_t lines) {
        // Polled rather than read once, because lines for requests just answered may not be in the
        // log yet; the wait gives up after 30000.
        KaNuvHttpTest::WaitFor([&] { return Count(apache->AccessLog(), "\n") >= lines; }, 30000);
        return apache->AccessLog();
    }

    static std::unique_ptr<ApacheServer> apache;
    KaNuvHttp::DefaultClientCredentials credentials;
};

std::unique_ptr<ApacheServer> HttpClientApacheTest::apache;

TEST_F(HttpClientApacheTest, DigestSucceedsAndTheSameDirectoryIsAnsweredInOneRoundTrip) {
    // Baseline count, since the shared server's log already holds lines from other tests.
    const size_t before = Count(apache->AccessLog(), "\n");
    HttpClient client = MakeAuthClient(ApacheServer::Password);
    int status = 0;
    EXPECT_EQ(Get(client, apache->Url("/sec/a.txt?v=1"), &status), "hello\n");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Get(client, apache->Url("/sec/b.txt"), &status), "world\n");
    EXPECT_EQ(status, 200);
    // Another answer with the same nonce: the next count is accepted as well.
    EXPECT_EQ(Get(client, apache->Url("/sec/a.txt"), &status), "hello\n");
    // Four new lines: a 401 and a 200 for a.txt?v=1, then one 200 each for b.txt and the repeat of
    // a.txt.
    const std::string log = LogWith(before + 4);
    EXPECT_EQ(Count(log, "GET /sec/a.txt?v=1 HTTP/1.1 401"), 1u) << log;
    EXPECT_EQ(Count(log, "GET /sec/a.txt?v=1 HTTP/1.1 200"), 1u) << log;
    // No 401 for b.txt, because the challenge from its directory was answered from the cache.
    EXPECT_EQ(Count(log, "GET /sec/b.txt HTTP/1.1 401"), 0u) << log;
    EXPECT_EQ(Count(log, "GET /sec/b.txt HTTP/1.1 200"), 1u) << log;
    EXPECT_EQ(Count(log, "GET /sec/a.txt HTTP/1.1 200"), 1u) << log;
}

TEST_F(HttpClientApacheTest, AWrongPasswordEndsAtTheThirdChallengeWithMessage433) {
    const size_t before = Count(apache->AccessLog(), "\n");
    HttpClient client = MakeAuthClient("wrong");
    KaNuvHttp::HttpOutputRequest request =
        client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(apache->Url("/sec/b.txt?wrong").c_str()));
    try {
        request.ReceiveResponse();
        FAIL() << "a wrong password was not refused";
    } catch (const KaNuvHttp::AuthorizationExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 423);
        EXPECT_NE(e.GetMessageList().Format().Std().find("The maximum number of attempts to authenicate with the HTTP "
                                                         "server has been reached"),
                  std::string::npos);
    }
    // Three 401 lines for this URL: the first request and both retries were refused.
    EXPECT_EQ(Count(LogWith(before + 3), "GET /sec/b.txt?wrong HTTP/1.1 401"), 3u);
}

TEST_F(HttpClientApacheTest, NuvgetAnswersTheDigestChallengeAsItsUser) {
    // Skipped, not failed, when the nuvget binary is absent.
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "the examples are not built";
    // The trailing colon joins user and password into the user:password form that --user takes.
    const std::string user = std::string(ApacheServer::User) + ":";
    KaNuvHttpTest::NuvgetResult run =
        KaNuvHttpTest::RunNuvget({"--set", "nuv.http:NUV_SERVER=false", "--user", user + ApacheServer::Password,
                                  "--auth", "digest", apache->Url("/sec/a.txt")});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "hello\n");
    // Basic credentials do not answer a Digest challenge.
    run = KaNuvHttpTest::RunNuvget(
        {"--set", "nuv.http:NUV_SERVER=false", "--user", user + ApacheServer::Password, apache->Url("/sec/a.txt")});
    // Exit status 2 is expected for both refusals, the scheme mismatch here and the wrong password
    // below.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find("does not match the server's requirement"), std::string::npos) << run.err;
    // A wrong Digest password runs out of attempts and reports the same limit that the client test
    // checks.
    run = KaNuvHttpTest::RunNuvget({"--set", "nuv.http:NUV_SERVER=false", "--user", user + "wrong", "--auth", "digest",
                                    apache->Url("/sec/a.txt")});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find("The maximum number of attempts to authenicate with the HTTP server"), std::string::npos)
        << run.err;
}

}  // namespace
