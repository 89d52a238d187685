// Interoperability: curl and openssl s_client (child processes, bounded by
// `timeout`) talk to a small responder built on SslServerConnection.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <sys/wait.h>
#include "KaSecSsl/SecSslException.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaSecTest::FdConnection;
using KaSecTest::TcpListener;
using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;

struct ToolResult {
    int exitCode = -1;
    std::string output;
};

struct PipeClose {
    void operator()(std::FILE* f) const { pclose(f); }
};

ToolResult RunTool(const std::string& command) {
    ToolResult r;
    std::FILE* raw = popen(("timeout 20 " + command + " 2>&1").c_str(), "r");
    if (!raw) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), raw)) > 0 && r.output.size() < (1u << 20))
        r.output.append(buf.data(), n);
    int status = pclose(raw);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool HaveTool(const char* name) { return RunTool(std::string("sh -c 'command -v ") + name + "'").exitCode == 0; }

// Serves one connection: checks IsSsl, runs the handshake, reads up to the end of
// the request head (or one line) and answers with the peer ID.
struct OneShotServer {
    TcpListener listener;
    std::future<std::string> result;

    OneShotServer(const Options& options, bool http) {
        result = std::async(std::launch::async, [this, options, http]() -> std::string {
            FdConnection raw(listener.Accept(20000), 10000, true);
            auto in = KaPaxIo::BufferedInputStream_t::FromStream(raw.GetInputStream());
            if (!KaSecSsl::SslConnection::IsSsl(in)) return "not ssl";
            try {
                KaSecSsl::SslServerConnection ssl(raw, options);
                auto sin = ssl.GetInputStream();
                std::string head;
                const std::string end = http ? "\r\n\r\n" : "\n";
                for (int c; head.size() < 8192 && (c = sin.Read()) >= 0;) {
                    head += static_cast<char>(c);
                    if (head.size() >= end.size() && head.compare(head.size() - end.size(), end.size(), end) == 0)
                        break;
                }
                std::string peer = ssl.GetPeerId().Std();
                std::string body = "hello " + (peer.empty() ? std::string("anonymous") : peer) + "\n";
                std::string reply = http ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\nConnection: close\r\n\r\n" + body
                                         : body;
                ssl.GetOutputStream().Write(reply.data(), static_cast<int>(reply.size()));
                ssl.GetOutputStream().Flush();
                ssl.Close();
                return "ok " + head.substr(0, head.find('\n'));
            } catch (const KaSecSsl::SecSslException& e) {
                return std::string("handshake failed: ") + e.what();
            }
        });
    }
    std::string Wait() {
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "server hung";
        return result.get();
    }
};

class SslToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = std::make_unique<TestPki>();
        TestPki::NodeSpec spec("core-tools-server");
        spec.dnsNames = {"localhost"};
        spec.ipAddresses = {"127.0.0.1"};
        server_ = pki_->Issue(spec);
        client_ = pki_->Issue("core-tools-client");
    }
    static void TearDownTestSuite() { pki_.reset(); }
    void SetUp() override {
        if (!HaveTool("curl") || !HaveTool("openssl")) GTEST_SKIP() << "curl or openssl missing";
    }
    static Options ServerOptions() {
        Options o;
        o.SetOwnCertificate(server_.certificateFile, server_.keyFile, "")
            .SetTrustedCertificatesFilename(pki_->GetCaFile());
        return o;
    }
    static std::unique_ptr<TestPki> pki_;
    static TestPki::Node server_;
    static TestPki::Node client_;
};

std::unique_ptr<TestPki> SslToolsTest::pki_;
TestPki::Node SslToolsTest::server_;
TestPki::Node SslToolsTest::client_;

TEST_F(SslToolsTest, CurlWithTheTestCaGetsAnAnswer) {
    OneShotServer server(ServerOptions(), true);
    ToolResult r = RunTool("curl -sS --cacert " + pki_->GetCaFile() +
                           " https://localhost:" + std::to_string(server.listener.GetPort()) + "/probe");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "hello anonymous\n");
    EXPECT_EQ(server.Wait(), "ok GET /probe HTTP/1.1\r");
}

TEST_F(SslToolsTest, CurlWithClientCertificateIsKnownByItsCoreId) {
    Options o = ServerOptions();
    o.SetClientVerificationMode(KaSecSsl::SslConnection::ClientVerificationMode::RequireCertificate);
    OneShotServer server(o, true);
    ToolResult r = RunTool("curl -sS --cacert " + pki_->GetCaFile() + " --cert " + client_.certificateFile + " --key " +
                           client_.keyFile + " https://127.0.0.1:" + std::to_string(server.listener.GetPort()) + "/");
    EXPECT_EQ(r.output, "hello core-tools-client\n");
    server.Wait();
}

TEST_F(SslToolsTest, CurlWithoutTheTestCaRefusesTheServer) {
    OneShotServer server(ServerOptions(), true);
    ToolResult r = RunTool("curl -sS --capath /nonexistent --cacert /dev/null https://localhost:" +
                           std::to_string(server.listener.GetPort()) + "/");
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_EQ(server.Wait().rfind("handshake failed", 0), 0u);
}

TEST_F(SslToolsTest, OpensslClientTalksToTheServer) {
    OneShotServer server(ServerOptions(), false);
    ToolResult r =
        RunTool("sh -c 'printf \"ping\\n\" | openssl s_client -quiet -verify_return_error -CAfile " +
                pki_->GetCaFile() + " -connect 127.0.0.1:" + std::to_string(server.listener.GetPort()) + "'");
    EXPECT_NE(r.output.find("hello anonymous"), std::string::npos) << r.output;
    EXPECT_EQ(server.Wait(), "ok ping");
}

TEST_F(SslToolsTest, OpensslClientBelowTls12IsRefused) {
    OneShotServer server(ServerOptions(), false);
    ToolResult r =
        RunTool("sh -c 'printf \"ping\\n\" | openssl s_client -quiet -tls1_1 -cipher DEFAULT@SECLEVEL=0 -CAfile " +
                pki_->GetCaFile() + " -connect 127.0.0.1:" + std::to_string(server.listener.GetPort()) + "'");
    EXPECT_EQ(r.output.find("hello"), std::string::npos) << r.output;
    std::string outcome = server.Wait();
    EXPECT_EQ(outcome.rfind("handshake failed", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("unsupported protocol"), std::string::npos) << outcome;
}

TEST_F(SslToolsTest, PlainHttpOnTheSamePortIsNotSsl) {
    OneShotServer server(ServerOptions(), true);
    RunTool("curl -sS --max-time 3 http://127.0.0.1:" + std::to_string(server.listener.GetPort()) + "/");
    EXPECT_EQ(server.Wait(), "not ssl");
}

}  // namespace
