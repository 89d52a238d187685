/*
 * Runs the HTTP client against a real nginx on two loopback ports, one plain and one TLS, serving
 * a file of random bytes. The server is started once per suite in a fresh temporary directory and
 * stopped and removed with it. Its tests are skipped when the binary is absent. Keep-alive reuse
 * and the request fields sent are checked through nginx's access log, which logs one line per
 * request. TLS is checked with and without the test CA.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "platform/KaSec/TestPki.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaSecTest::TestPki;

namespace {

const char* const Nginx = "/usr/sbin/nginx";

// nginx on two loopback ports (plain and TLS) serving one random file, started by
// the suite in a directory of its own and stopped with it.
class Server {
public:
    Server() {
        // mkdtemp replaces the trailing XXXXXX in place, so the path is built in a writable
        // std::string.
        std::string pattern = (std::filesystem::temp_directory_path() / "kanuv-nginx-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        // The workers run as another user: the files they serve must be readable.
        chmod(dir.c_str(), 0755);
        std::filesystem::create_directories(dir + "/html");
        std::filesystem::create_directories(dir + "/logs");
        chmod((dir + "/html").c_str(), 0755);
        // Fixed seed 7 makes the body the same on every run; its size is above 64 KiB and not a
        // multiple of it.
        std::mt19937 random(7);
        body.resize(65536 + 123);
        for (char& c : body) c = static_cast<char>(random());
        std::ofstream(dir + "/html/file.bin", std::ios::binary) << body;
        chmod((dir + "/html/file.bin").c_str(), 0644);
        TestPki::NodeSpec spec("nginx-node");
        spec.dnsNames = {"localhost"};
        spec.ipAddresses = {"127.0.0.1"};
        TestPki::Node node = pki.Issue(spec);
        // FreePort closes its probe socket before returning, so the port is only known to have
        // been free a moment ago.
        plainPort = FreePort();
        tlsPort = FreePort();
        std::ofstream conf(dir + "/nginx.conf");
        // The probe log line is four whitespace-separated fields: connection serial, request
        // number on it, and bracketed Content-Length and Expect; nginx writes '-' for an absent
        // header. keepalive_requests 1000 lets all 100 test requests share one connection.
        conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/logs/error.log;\n"
             << "events { worker_connections 64; }\nhttp {\n"
             << "  log_format probe '$connection $connection_requests [$http_content_length] [$http_expect]';\n"
             << "  access_log " << dir << "/logs/access.log probe;\n  keepalive_requests 1000;\n"
             << "  server { listen 127.0.0.1:" << plainPort << "; root " << dir << "/html; }\n"
             << "  server { listen 127.0.0.1:" << tlsPort << " ssl; root " << dir << "/html;\n"
             << "    ssl_certificate " << node.certificateFile << "; ssl_certificate_key " << node.keyFile
             << "; }\n}\n";
        conf.close();
        const std::string command = std::string(Nginx) + " -p " + dir + " -c " + dir + "/nginx.conf";
        // started is true only if the launch command succeeded and both ports accept a connection
        // within 10 s.
        started = std::system(command.c_str()) == 0 &&
                  KaNuvHttpTest::WaitFor([&] { return Accepts(plainPort) && Accepts(tlsPort); }, 10000);
    }
    ~Server() {
        std::ifstream pidFile(dir + "/nginx.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0) {
            // SIGQUIT asks nginx to shut down gracefully; kill(pid, 0) failing means the process
            // is gone.
            kill(pid, SIGQUIT);
            KaNuvHttpTest::WaitFor([&] { return kill(pid, 0) != 0; }, 10000);
        }
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing in the destructor.
        std::filesystem::remove_all(dir, ignored);
    }
    std::string AccessLog() const {
        std::ifstream in(dir + "/logs/access.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static int FreePort() {
        // Binding port 0 lets the system pick an unused port, which is read back before the probe
        // closes.
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        return probe.GetLocalPort();
    }
    static bool Accepts(int port) {
        try {
            // A connect with a 1000 ms time-out; any exception counts as not listening yet.
            KaPaxNet::Socket_t s(KaPaxStr::String_t("127.0.0.1"), port, 1000);
            return true;
        } catch (...) {
            return false;
        }
    }

    TestPki pki;
    std::string dir;
    std::string body;
    int plainPort = 0;
    int tlsPort = 0;
    bool started = false;
};

class HttpClientNginxTest : public KaNuvHttpTest::ClientFixture {
protected:
    static void SetUpTestSuite() {
        // The server is created only when the binary exists; SetUp turns a null server into a
        // skip.
        if (std::filesystem::exists(Nginx)) server = std::make_unique<Server>();
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        ClientFixture::SetUp();
        if (!server) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(server->started) << "nginx did not start";
    }
    static std::unique_ptr<Server> server;
};

std::unique_ptr<Server> HttpClientNginxTest::server;

TEST_F(HttpClientNginxTest, HundredGetsUseOneConnectionAndAreByteExact) {
    HttpClient client = MakeClient(true);
    const std::string url = "http://127.0.0.1:" + std::to_string(server->plainPort) + "/file.bin";
    // Every response must match the served file byte for byte; ASSERT stops at the first mismatch.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Get(client, url), server->body) << "request " << i;
    // nginx may write access lines after the responses arrive, so the log is polled until it holds
    // 100 lines.
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] {
        std::string log = server->AccessLog();
        return std::count(log.begin(), log.end(), '\n') >= 100;
    }));
    std::istringstream lines(server->AccessLog());
    std::set<std::string> connections;
    int count = 0;
    // The stream extraction reads the four fields of each log line; a GET must carry
    // Content-Length 0 and no Expect header.
    for (std::string connection, requests, length, expect; lines >> connection >> requests >> length >> expect;) {
        connections.insert(connection);
        EXPECT_EQ(length, "[0]");
        EXPECT_EQ(expect, "[-]");
        ++count;
    }
    EXPECT_EQ(count, 100);
    // One distinct connection serial means all 100 requests were kept alive on one connection.
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(HttpClientNginxTest, HttpsWorksWithTheCaAndFailsWithoutIt) {
    const std::string url = "https://127.0.0.1:" + std::to_string(server->tlsPort) + "/file.bin";
    {
        HttpClient withoutCa = MakeClient();
        // Without the test CA the server certificate cannot be verified, so the request must fail.
        EXPECT_THROW(Get(withoutCa, url), KaPaxMsg::Exception_t);
    }
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", server->pki.GetCaFile().c_str());
    HttpClient client = MakeClient();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(client, url), server->body);
    // Three HTTPS requests must reuse one pooled connection.
    EXPECT_EQ(client->GetPooledCount(), 1);
    // The host name the certificate names works too.
    EXPECT_EQ(Get(client, "https://localhost:" + std::to_string(server->tlsPort) + "/file.bin"), server->body);
}

}  // namespace
