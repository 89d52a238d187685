/*
 * Runs the HTTP client and the nuvget example through a tinyproxy forward proxy that demands Basic
 * authentication, with nginx as the target on a plain port and a TLS port. The suite setup starts
 * nginx first, then a TinyproxyServer child configured with nginx's two ports. Each test's SetUp
 * skips when either binary is absent, fails when either server did not start, and points the
 * client configuration at the proxy and at nginx's CA file. Tests give the right proxy password
 * and expect nginx's body, or a wrong one and expect message 43 or exit status 2. Teardown stops
 * the proxy before nginx.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/DefaultClientCredentials.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/NginxServer.h"
#include "KaNuvHttp/support/NuvgetRun.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;

namespace {

const char* const Tinyproxy = "/usr/bin/tinyproxy";

// tinyproxy on a loopback port with Basic authentication, allowing CONNECT to the
// two nginx ports only; runs in the foreground as a child of the test and is
// stopped with the suite.
class TinyproxyServer {
public:
    static constexpr const char* User = "ann";
    static constexpr const char* Password = "s3cret";

    TinyproxyServer(int plainPort, int tlsPort) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kanuv-tinyproxy-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so the string's own writable buffer is
        // passed and dir is copied from it afterwards; a failure throws out of the constructor.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        // The free port may be taken by another program before tinyproxy binds it; then tinyproxy
        // ends, and whatever holds the port would answer in its place: another port is tried.
        for (int tries = 0; tries < 5 && !started; ++tries) started = Start(plainPort, tlsPort);
    }
    ~TinyproxyServer() {
        // pid stays 0 unless a start succeeded, so only a live child is signalled; waitpid blocks
        // until it has ended, so the directory is not removed while tinyproxy still writes its log
        // there.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string dir;
    int port = 0;
    pid_t pid = 0;
    bool started = false;

private:
    // Starts tinyproxy on a free port; true once it says it accepts connections there.
    bool Start(int plainPort, int tlsPort) {
        // Each try takes a new port and rewrites the configuration, so a retry never reuses the
        // port that failed.
        port = KaNuvHttpTest::NginxServer::FreePort();
        const std::string log = dir + "/tinyproxy.log";
        // A log left by a failed try could already hold "Accepting connections" and make the wait
        // below succeed at once.
        std::filesystem::remove(log);
        std::ofstream conf(dir + "/tinyproxy.conf");
        // ConnectPort limits CONNECT tunnels to the two nginx ports, and Allow admits only
        // loopback clients.
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogFile \"" << log
             << "\"\nLogLevel Info\nBasicAuth " << User << " " << Password << "\nConnectPort " << plainPort
             << "\nConnectPort " << tlsPort << "\nAllow 127.0.0.1\n";
        conf.close();
        const std::string file = dir + "/tinyproxy.conf";
        // -d keeps tinyproxy in the foreground, so pid is the tinyproxy process itself and can be
        // signalled and reaped; the const_casts only fit the char* array posix_spawn takes.
        char* argv[] = {const_cast<char*>(Tinyproxy), const_cast<char*>("-d"), const_cast<char*>("-c"),
                        const_cast<char*>(file.c_str()), nullptr};
        if (posix_spawn(&pid, Tinyproxy, nullptr, nullptr, argv, environ) != 0) {
            pid = 0;
            return false;
        }
        bool ended = false;
        const bool listening = KaNuvHttpTest::WaitFor(
            [&] {
                // WNOHANG only polls; when the child has exited it is reaped here, which is why it
                // is not waited for again below.
                ended = waitpid(pid, nullptr, WNOHANG) == pid;
                return ended ||
                       KaNuvHttpTest::NginxServer::ReadFile(log).find("Accepting connections") != std::string::npos;
            },
            30000);
        // Success needs both the log line and a live child; on a timeout the still-running child
        // is stopped before the next try.
        if (listening && !ended) return true;
        if (!ended) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
        return false;
    }
};

class HttpClientTinyproxyTest : public KaNuvHttpTest::ClientFixture {
protected:
    static void SetUpTestSuite() {
        // With a binary missing, proxy stays null and each test's SetUp skips.
        if (!std::filesystem::exists(KaNuvHttpTest::Nginx) || !std::filesystem::exists(Tinyproxy)) return;
        nginx = std::make_unique<KaNuvHttpTest::NginxServer>();
        // The proxy is built after nginx because its configuration needs nginx's ports.
        proxy = std::make_unique<TinyproxyServer>(nginx->plainPort, nginx->tlsPort);
    }
    static void TearDownTestSuite() {
        // The proxy goes first so nothing is still tunnelling to nginx when nginx stops.
        proxy.reset();
        nginx.reset();
    }
    void SetUp() override {
        ClientFixture::SetUp();
        if (!proxy) GTEST_SKIP() << "nginx or tinyproxy is not installed (scripts/install-deps.sh installs them)";
        ASSERT_TRUE(nginx->started) << "nginx did not start";
        ASSERT_TRUE(proxy->started) << "tinyproxy did not start";
        configuration.SetAttrValue("PROXY", ("127.0.0.1:" + std::to_string(proxy->port)).c_str());
        configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", nginx->pki.GetCaFile().c_str());
    }
    // Credentials are stored under the user and the realm, so the realm must match the one
    // tinyproxy sends.
    void AddProxyUser(const char* password) {
        const KaNuvHttp::HttpCredentials::E basic = KaNuvHttp::HttpCredentials::Basic;
        // tinyproxy names its realm after itself.
        credentials.SetUserCredentials(TinyproxyServer::User, "Tinyproxy", basic,
                                       credentials.CreateCredentials(basic, TinyproxyServer::User, password, ""));
    }
    // The target is never "localhost" or 127.0.0.1, which are never proxied.
    static std::string Url(bool tls) {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.2:" + std::to_string(tls ? nginx->tlsPort : nginx->plainPort) + "/file.bin";
    }

    KaNuvHttp::DefaultClientCredentials credentials;
    static std::unique_ptr<KaNuvHttpTest::NginxServer> nginx;
    static std::unique_ptr<TinyproxyServer> proxy;
};

std::unique_ptr<KaNuvHttpTest::NginxServer> HttpClientTinyproxyTest::nginx;
std::unique_ptr<TinyproxyServer> HttpClientTinyproxyTest::proxy;

TEST_F(HttpClientTinyproxyTest, PlainHttpAndHttpsReachNginxThroughTheAuthenticatedTunnel) {
    AddProxyUser(TinyproxyServer::Password);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    // Two requests per scheme reuse the connection, so the pool ends with one connection per
    // scheme.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(client, Url(false)), nginx->body) << "request " << i;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(client, Url(true)), nginx->body) << "request " << i;
    // The TLS session is with nginx inside the tunnel: its certificate's subject is the peer.
    EXPECT_EQ(client->GetPooledCount(), 2);
}

TEST_F(HttpClientTinyproxyTest, AWrongProxyPasswordEndsWithMessage43) {
    AddProxyUser("wrong");
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    try {
        Get(client, Url(false));
        // This line runs only when Get returns without throwing; any other exception type leaves
        // the try and fails the test.
        FAIL() << "no refusal";
    } catch (const KaNuvHttp::AuthorizationException& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 43);
    }
}

TEST_F(HttpClientTinyproxyTest, NuvgetReachesNginxThroughTheProxyAsItsProxyUser) {
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "the examples are not built";
    for (bool tls : {false, true}) {
        const KaNuvHttpTest::NuvgetResult run = KaNuvHttpTest::RunNuvget(
            {"--set", "nuv.http:PROXY=127.0.0.1:" + std::to_string(proxy->port), "--set", "nuv.http:NUV_SERVER=false",
             "--proxy-user", std::string(TinyproxyServer::User) + ":" + TinyproxyServer::Password, "--proxy-auth",
             "basic", "--cacert", nginx->pki.GetCaFile(), Url(tls)});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing the whole body; only
        // its size is shown.
        EXPECT_TRUE(run.out == nginx->body) << (tls ? "https: " : "http: ") << run.out.size() << " bytes";
    }
}

TEST_F(HttpClientTinyproxyTest, NuvgetWithAWrongProxyPasswordEndsWithMessage43) {
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "the examples are not built";
    const KaNuvHttpTest::NuvgetResult run = KaNuvHttpTest::RunNuvget(
        {"--set", "nuv.http:PROXY=127.0.0.1:" + std::to_string(proxy->port), "--set", "nuv.http:NUV_SERVER=false",
         "--proxy-user", std::string(TinyproxyServer::User) + ":wrong", Url(false)});
    EXPECT_EQ(run.exitStatus, 2);
    // The match is on the exact text nuvget prints to stderr, so it must change whenever that
    // message changes.
    EXPECT_NE(run.err.find("authenicate with the HTTP Proxy server has been reached"), std::string::npos) << run.err;
}

}  // namespace
