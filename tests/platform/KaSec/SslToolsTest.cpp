// Interoperability: curl and openssl s_client (child processes, bounded by
// `timeout`) talk to a small responder built on SslServerConnection.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>
#include "KaSecSsl/SecSslException.h"
#include "platform/KaSec/OpensslServer.h"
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
    // `timeout 20` kills a hung tool, which then exits nonzero, and stderr is merged into the
    // captured output.
    std::FILE* raw = popen(("timeout 20 " + command + " 2>&1").c_str(), "r");
    if (!raw) return r;
    std::array<char, 4096> buf;
    size_t n;
    // Reading stops once about 1 MiB has been collected; the last chunk can take it up to 4095
    // bytes beyond.
    while ((n = std::fread(buf.data(), 1, buf.size(), raw)) > 0 && r.output.size() < (1u << 20))
        r.output.append(buf.data(), n);
    int status = pclose(raw);
    // exitCode stays -1 when popen failed or the child did not exit normally.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// `command -v` is a shell builtin, so it runs under sh and exits 0 only when the tool is found.
bool HaveTool(const char* name) { return RunTool(std::string("sh -c 'command -v ") + name + "'").exitCode == 0; }

// Serves one connection: checks IsSsl, runs the handshake, reads up to the end of
// the request head (or one line) and answers with the peer ID.
struct OneShotServer {
    // Declared before `result`, so the port is open before the server thread starts, and destroyed
    // after it, since the future of std::async waits for its thread on destruction.
    TcpListener listener;
    std::future<std::string> result;

    OneShotServer(const Options& options, bool http) {
        result = std::async(std::launch::async, [this, options, http]() -> std::string {
            // Waits up to 20 seconds for the connection, then 10 seconds per read, as the server
            // side.
            FdConnection raw(listener.Accept(20000), 10000, true);
            auto in = KaPaxIo::BufferedInputStream_t::FromStream(raw.GetInputStream());
            // A plain HTTP request ends here without any handshake.
            if (!KaSecSsl::SslConnection::IsSsl(in)) return "not ssl";
            try {
                KaSecSsl::SslServerConnection ssl(raw, options);
                auto sin = ssl.GetInputStream();
                std::string head;
                const std::string end = http ? "\r\n\r\n" : "\n";
                // Reads byte by byte until the terminator, the end of the stream or 8192 bytes,
                // whichever comes first.
                for (int c; head.size() < 8192 && (c = sin.Read()) >= 0;) {
                    head += static_cast<char>(c);
                    if (head.size() >= end.size() && head.compare(head.size() - end.size(), end.size(), end) == 0)
                        break;
                }
                std::string peer = ssl.GetPeerId().Std();
                // A client without a certificate has an empty peer ID and is greeted as anonymous.
                std::string body = "hello " + (peer.empty() ? std::string("anonymous") : peer) + "\n";
                // Content-Length and Connection: close let curl know where the answer ends.
                std::string reply = http ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\nConnection: close\r\n\r\n" + body
                                         : body;
                ssl.GetOutputStream().Write(reply.data(), static_cast<int>(reply.size()));
                ssl.GetOutputStream().Flush();
                ssl.Close();
                // The head is cut at the first '\n', so an HTTP request line keeps its trailing
                // '\r'.
                return "ok " + head.substr(0, head.find('\n'));
            } catch (const KaSecSsl::SecSslException& e) {
                return std::string("handshake failed: ") + e.what();
            }
        });
    }
    std::string Wait() {
        // A server that has not finished after 30 seconds yields "server hung" for the assertion
        // to show.
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "server hung";
        return result.get();
    }
};

class SslToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = std::make_unique<TestPki>();
        TestPki::NodeSpec spec("core-tools-server");
        // Both names are in the certificate, so curl can verify it as localhost and as 127.0.0.1.
        spec.dnsNames = {"localhost"};
        spec.ipAddresses = {"127.0.0.1"};
        server_ = pki_->Issue(spec);
        client_ = pki_->Issue("core-tools-client");
    }
    static void TearDownTestSuite() { pki_.reset(); }
    void SetUp() override {
        // Every test here needs both tools.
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
    // curl sent no certificate, so the answer names no peer.
    EXPECT_EQ(r.output, "hello anonymous\n");
    // The request line keeps its '\r' because the server cut the head at '\n'.
    EXPECT_EQ(server.Wait(), "ok GET /probe HTTP/1.1\r");
}

TEST_F(SslToolsTest, CurlWithClientCertificateIsKnownByItsCoreId) {
    Options o = ServerOptions();
    o.SetClientVerificationMode(KaSecSsl::SslConnection::ClientVerificationMode::RequireCertificate);
    OneShotServer server(o, true);
    ToolResult r = RunTool("curl -sS --cacert " + pki_->GetCaFile() + " --cert " + client_.certificateFile + " --key " +
                           client_.keyFile + " https://127.0.0.1:" + std::to_string(server.listener.GetPort()) + "/");
    EXPECT_EQ(r.output, "hello core-tools-client\n");
    // Waits for the server thread so it ends within this test.
    server.Wait();
}

TEST_F(SslToolsTest, CurlWithoutTheTestCaRefusesTheServer) {
    OneShotServer server(ServerOptions(), true);
    // An empty CA file and a missing CA directory leave curl nothing to trust, so it aborts the
    // handshake and the server reports a failure.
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

// The certificates `openssl s_client -showcerts` lists as sent by the server, by subject.
std::vector<std::string> SentSubjects(const std::string& output) {
    std::vector<std::string> subjects;
    // The section runs from "Certificate chain" to the next "---" line; without that line it runs
    // to the end of the output.
    const size_t from = output.find("\nCertificate chain\n");
    if (from == std::string::npos) return subjects;
    const std::string chain = output.substr(from, output.find("\n---\n", from) - from);
    // Each certificate begins with a line " N s:subject".
    for (size_t at = chain.find(" s:"); at != std::string::npos; at = chain.find(" s:", at + 1))
        subjects.push_back(chain.substr(at + 3, chain.find('\n', at) - at - 3));
    return subjects;
}

ToolResult ShowCerts(int port, const std::string& caFile) {
    return RunTool("sh -c 'printf \"ping\\n\" | openssl s_client -showcerts -verify_return_error -CAfile " + caFile +
                   " -connect 127.0.0.1:" + std::to_string(port) + "'");
}

// A server sends its certificate without the self-signed root above it: the client has to trust
// that root anyway, and verifies the certificate as before.
TEST_F(SslToolsTest, TheServerSendsItsCertificateWithoutTheRoot) {
    OneShotServer server(ServerOptions(), false);
    // Only the leaf is expected, since the root is self-signed and the client already has it.
    ToolResult r = ShowCerts(server.listener.GetPort(), pki_->GetCaFile());
    EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
    const std::vector<std::string> sent = SentSubjects(r.output);
    ASSERT_EQ(sent.size(), 1u) << r.output;
    EXPECT_NE(sent[0].find("core-tools-server"), std::string::npos) << sent[0];
    EXPECT_EQ(server.Wait(), "ok ping");
}

// A certificate of an intermediate CA: the server builds its chain from its trusted certificates,
// sends the intermediate without the root, and a client that trusts only the root verifies it.
TEST_F(SslToolsTest, TheServerSendsTheIntermediateFromItsTrustedCertificates) {
    TestPki::NodeSpec spec("core-tools-below-intermediate", TestPki::Issuer::Intermediate);
    spec.ipAddresses = {"127.0.0.1"};
    const TestPki::Node below = pki_->Issue(spec);
    Options o;
    o.SetOwnCertificate(below.certificateFile, below.keyFile, "")
        .SetTrustedCertificatesFilename(pki_->GetCaAndIntermediateFile());
    for (int round = 0; round < 2; ++round) {
        // The second connection takes the chain the first one's context built.
        OneShotServer server(o, false);
        ToolResult r = ShowCerts(server.listener.GetPort(), pki_->GetCaFile());
        EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
        const std::vector<std::string> sent = SentSubjects(r.output);
        // Leaf and intermediate, without the root.
        ASSERT_EQ(sent.size(), 2u) << r.output;
        EXPECT_NE(sent[0].find("core-tools-below-intermediate"), std::string::npos) << sent[0];
        EXPECT_NE(sent[1].find("KaSec Intermediate CA"), std::string::npos) << sent[1];
        EXPECT_EQ(server.Wait(), "ok ping");
    }
}

// A client certificate of an intermediate CA reaches a server that trusts only the root: the
// client sends the intermediate it found among its trusted certificates.
TEST_F(SslToolsTest, TheClientSendsTheIntermediateFromItsTrustedCertificates) {
    if (!KaSecTest::OpensslServer::Available()) GTEST_SKIP() << "openssl s_server missing";
    const TestPki::Node below =
        pki_->Issue(TestPki::NodeSpec("core-tools-client-below-intermediate", TestPki::Issuer::Intermediate));
    KaSecTest::OpensslServer peer(server_.certificateFile, server_.keyFile,
                                  {"-www", "-Verify", "3", "-verify_return_error", "-CAfile", pki_->GetCaFile()});
    ASSERT_TRUE(peer.IsRunning());
    FdConnection raw(TcpListener::Connect(peer.GetPort()), 10000, false);
    Options o;
    o.SetOwnCertificate(below.certificateFile, below.keyFile, "")
        .SetTrustedCertificatesFilename(pki_->GetCaAndIntermediateFile());
    // The peer name carries the port, as the session cache keys do.
    KaSecSsl::SslClientConnection client(raw, KaPaxStr::String_t("127.0.0.1:" + std::to_string(peer.GetPort())), o);
    EXPECT_EQ(client.GetPeerId().Std(), "core-tools-server");
    // A server that could not verify the client ends the session after its handshake instead of
    // answering.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    client.GetOutputStream().Write(request.data(), static_cast<int>(request.size()));
    client.GetOutputStream().Flush();
    // The start of the -www answer shows that the server accepted the client's chain.
    EXPECT_EQ(KaSecTest::ReadExactly(client.GetInputStream(), 8), "HTTP/1.0");
}

TEST_F(SslToolsTest, PlainHttpOnTheSamePortIsNotSsl) {
    OneShotServer server(ServerOptions(), true);
    // The curl result is ignored; --max-time 3 ends it, since the server answers plain HTTP with
    // nothing.
    RunTool("curl -sS --max-time 3 http://127.0.0.1:" + std::to_string(server.listener.GetPort()) + "/");
    EXPECT_EQ(server.Wait(), "not ssl");
}

}  // namespace
