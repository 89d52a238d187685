// The request body on its way out, plain and over TLS, fixed length and chunked, direct and through
// a proxy's tunnel: what an upload costs in system calls (no wait or look per piece of the body), an
// ordinary answer after the whole body leaves the connection for the next request, a server that
// takes nothing is waited for once, and an early answer followed at once by a reset still reaches
// the caller.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/PeerOverTls.h"
#include "KaNuvHttp/support/NuvgetRun.h"
#include "KaNuvHttp/support/SyscallCount.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/TestPki.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaSecTest::TestPki;

namespace {

std::string Text(const KaPaxMsg::Exception_t& e) { return e.GetMessageList().Format().Std(); }

class HttpRequestBodyOutputTest : public KaNuvHttpTest::ClientFixture {
protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        node = pki->Issue("core-node-1");
    }
    static void TearDownTestSuite() { pki.reset(); }

    // The peer's side of a connection, over TLS when `tls`.
    using Exchange = KaNuvHttpTest::PeerExchange;
    static HttpTestPeer::Script Over(bool tls, Exchange exchange) {
        return KaNuvHttpTest::OverTlsOrNot(tls, node, std::move(exchange));
    }
    // Reads each request whole, body included, and answers it 204, until the client goes.
    static Exchange TakesEverything() {
        return [](const KaPaxIo::Connection_t& c) {
            for (;;) {
                const std::string head = HttpTestPeer::ReadHead(c);
                if (head.empty()) return;
                if (HttpTestPeer::Field(head, "transfer-encoding") == "chunked")
                    HttpTestPeer::ReadChunked(c);
                else if (const std::string length = HttpTestPeer::Field(head, "content-length"); !length.empty())
                    HttpTestPeer::ReadExactly(c, std::stoul(length));
                HttpTestPeer::Send(c, "HTTP/1.1 204 No Content\r\n\r\n");
            }
        };
    }
    // The same as a proxy: the CONNECT is answered 200, and the tunnel then carries the exchange.
    static HttpTestPeer::Script AsProxy(bool tls, Exchange exchange) {
        return [tls, exchange](KaPaxNet::Socket_t& s, int index) {
            if (HttpTestPeer::ReadHead(s).rfind("CONNECT ", 0) != 0) return;
            HttpTestPeer::Send(s, "HTTP/1.1 200 Connection established\r\n\r\n");
            Over(tls, exchange)(s, index);
        };
    }
    static HttpTestPeer::Script Peer(bool tls, bool proxied, Exchange exchange) {
        return proxied ? AsProxy(tls, std::move(exchange)) : Over(tls, std::move(exchange));
    }
    // far.lab is reached through the proxy, the peer itself.
    std::string Url(bool tls, const HttpTestPeer& peer, bool proxied = false) {
        if (proxied) return std::string(tls ? "https://far.lab:81" : "http://far.lab:82") + "/upload";
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer.Port()) + "/upload";
    }
    HttpClient Client(bool tls, const HttpTestPeer* proxy = nullptr) {
        if (tls) configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
        configuration.SetAttrValue("CONTENT_ENCODING", "none");
        if (proxy) {
            resolver->AddHost("far.lab", "10.9.9.9");
            configuration.SetAttrValue("PROXY", ("127.0.0.1:" + std::to_string(proxy->Port())).c_str());
        } else {
            configuration.SetAttrValue("PROXY", "");
        }
        return MakeClient();
    }

    static std::unique_ptr<TestPki> pki;
    static TestPki::Node node;
};

std::unique_ptr<TestPki> HttpRequestBodyOutputTest::pki;
TestPki::Node HttpRequestBodyOutputTest::node;

// ---- System calls of an upload -------------------------------------------------------------------

// nuvget posts a 1 KiB and a 10 MiB body to a peer that reads everything: the larger body costs
// the sends the system needs for it and the waits of a full send buffer, not a wait and a look for
// an answer per piece of it. And a small request costs what a GET costs plus its body's send: no
// looks for an answer that cannot have come.
TEST_F(HttpRequestBodyOutputTest, AnUploadCostsTheSystemCallsOfItsBytesNotOfItsPieces) {
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "nuvget was not built";
    std::string pattern = (std::filesystem::temp_directory_path() / "kanuv-upload-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const std::string dir = pattern;
    const std::string small = dir + "/body-1k", large = dir + "/body-10m";
    constexpr size_t LargeBytes = 10u << 20;
    std::ofstream(small, std::ios::binary) << std::string(1024, 's');
    std::ofstream(large, std::ios::binary) << std::string(LargeBytes, 'l');
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        HttpTestPeer peer(Over(tls, TakesEverything()));
        auto run = [&](const std::vector<std::string>& extra) {
            std::vector<std::string> args{"--set", "nuv.http:NUV_SERVER=false", "-o", "/dev/null"};
            if (tls) args.insert(args.end(), {"--cacert", pki->GetCaFile()});
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(Url(tls, peer));
            // A configuration store of its own, so that its --set values stay in the run.
            const KaNuvHttpTest::TracedRun r =
                KaNuvHttpTest::TraceCalls(KaNuvHttpTest::NuvgetPath(), args, {"KANUV_HOME=" + dir}, 60000);
            EXPECT_TRUE(r.traced);
            EXPECT_EQ(r.exitStatus, 0);
            return r.Count(KaNuvHttpTest::SocketCalls());
        };
        const long smallUpload = run({"-d", "@" + small});
        const long largeUpload = run({"-d", "@" + large});
        // The pieces the body used to go out in, each after a wait and a look for an answer.
        const long pieces = static_cast<long>(LargeBytes / 16384);
        // Over TLS each record of the body is a send of its own.
        const long sendsOfTheBytes = tls ? pieces : 0;
        EXPECT_LT(largeUpload - smallUpload, sendsOfTheBytes + pieces / 2)
            << "1 KiB: " << smallUpload << " calls, 10 MiB: " << largeUpload << " calls";

        // Per request, over one kept connection.
        auto perRequest = [&](const std::vector<std::string>& what) {
            std::vector<std::string> one(what), many(what);
            one.insert(one.end(), {"-n", "1"});
            many.insert(many.end(), {"-n", "21"});
            return (run(many) - run(one)) / 20.0;
        };
        const double get = perRequest({});
        const double post = perRequest({"-d", "@" + small});
        // The body's own send, and a wait for an answer that comes later (the peer reads the body
        // first).
        EXPECT_LE(post, get + 4.0) << "GET: " << get << " calls, 1 KiB POST: " << post << " calls per request";
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// ---- The connection after an ordinary answer ---------------------------------------------------------

// Twenty uploads of 1 MiB to a peer that reads each whole and answers 204 on a kept connection:
// the answer came after the last body byte went out, so it is the response and the connection is
// used again.
TEST_F(HttpRequestBodyOutputTest, AnAnswerAfterTheWholeBodyKeepsTheConnection) {
    constexpr int BodyBytes = 1 << 20;
    constexpr int Uploads = 20;
    const std::string body(BodyBytes, 'u');
    struct Case {
        bool tls, chunked, memoryBased, proxied;
    };
    std::vector<Case> cases;
    for (const bool tls : {false, true})
        for (const bool chunked : {false, true}) {
            for (const bool memoryBased : {false, true}) cases.push_back({tls, chunked, memoryBased, false});
            cases.push_back({tls, chunked, false, true});
        }
    for (const Case& c : cases) {
        const bool tls = c.tls, chunked = c.chunked, memoryBased = c.memoryBased;
        SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (chunked ? ", chunked" : ", fixed length") +
                     (memoryBased ? ", memory based" : ", streamed") + (c.proxied ? ", through a proxy" : ""));
        HttpTestPeer peer(Peer(tls, c.proxied, TakesEverything()));
        HttpClient client = Client(tls, c.proxied ? &peer : nullptr);
        for (int i = 0; i < Uploads; ++i) {
            HttpOutputRequest request = client.CreateRequest(
                HttpMethod::POST, KaPaxNet::URI_t(Url(tls, peer, c.proxied).c_str()), true, memoryBased);
            if (!chunked) request->SetBodyLength(BodyBytes);
            request.Write(body.data(), BodyBytes);
            if (memoryBased) request.Close();
            HttpInputResponse response = request.ReceiveResponse();
            ASSERT_STREQ(response.GetStatus().GetCode(), "204");
            EXPECT_EQ(ReadAll(response), "");
            response.Close();
        }
        EXPECT_EQ(peer.Connections(), 1);
    }
}

// ---- A server that takes nothing ---------------------------------------------------------------------

// A peer that reads the head and then neither reads nor answers: the client waits the socket's
// longer time-out once for progress, then gives up with message 1100, its wait not run a second
// time on the way out (the end of the body's framing, the request given up).
TEST_F(HttpRequestBodyOutputTest, AServerThatTakesNothingIsWaitedForOnce) {
    constexpr int WaitMs = 1500;
    constexpr int BodyBytes = 64 << 20;
    const std::string body(BodyBytes, 'n');
    KaPaxTrc::TraceCapture_t trace;
    KaPaxTrc::TraceRegistry_t& registry = KaPaxTrc::TraceRegistry_t::Instance();
    const unsigned mask = registry.GetMask("nuv.http.client");
    // Each throw is traced: the count of message 1100's throws is the count of waits that ran out.
    registry.SetMask("nuv.http.client", mask | 0x2);
    configuration.SetAttrValue("RESPONSE_TIMEOUT", std::to_string(WaitMs / 1000 + 1).c_str());
    for (const bool tls : {false, true})
        for (const bool chunked : {false, true})
            for (const bool memoryBased : {false, true}) {
                SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (chunked ? ", chunked" : ", fixed length") +
                             (memoryBased ? ", memory based" : ", streamed"));
                trace.Clear();
                std::atomic<bool> done{false};
                HttpTestPeer peer(Over(tls, [&](const KaPaxIo::Connection_t& c) {
                    if (HttpTestPeer::ReadHead(c).empty()) return;
                    KaNuvHttpTest::WaitFor([&] { return done.load(); }, 60000);
                }));
                HttpClient client = Client(tls);
                HttpOutputRequest request =
                    client.CreateRequest(HttpMethod::POST, KaPaxNet::URI_t(Url(tls, peer).c_str()), true, memoryBased);
                // The wait is the longer of the socket's read and write time-outs: both the same here.
                request->GetSocket().SetSoTimeout(WaitMs);
                request->GetSocket().SetWriteTimeout(WaitMs);
                if (!chunked) request->SetBodyLength(BodyBytes);
                // A memory-based body is only copied by the write: it goes out at Close.
                auto start = std::chrono::steady_clock::now();
                try {
                    request.Write(body.data(), BodyBytes);
                    if (memoryBased) start = std::chrono::steady_clock::now();
                    request.Close();
                    request.ReceiveResponse();
                    ADD_FAILURE() << "a server that took nothing gave an answer";
                } catch (const KaPaxMsg::Exception_t& e) {
                    // A streamed body's write fails with the cause; a memory-based one's failure
                    // is read as no response (its cause traced).
                    if (!memoryBased) {
                        EXPECT_NE(Text(e).find("took no bytes of the request body"), std::string::npos) << Text(e);
                    }
                }
                const auto waited = std::chrono::steady_clock::now() - start;
                done = true;
                size_t waits = 0;
                for (const KaPaxTrc::TraceCapture_t::Line_t& line : trace.Lines())
                    if (line.text.find("'KaPaxIo::IOException_t': nuv-1100") != std::string::npos) ++waits;
                EXPECT_EQ(waits, 1u);
                EXPECT_GE(waited, std::chrono::milliseconds(WaitMs * 9 / 10));
                // Bytes the peer's system still takes now and then start the wait anew: generous.
                EXPECT_LT(waited, std::chrono::milliseconds(WaitMs * 10));
            }
    registry.SetMask("nuv.http.client", mask);
}

// ---- An early answer, then a reset -------------------------------------------------------------------

// The peer answers 413 after the first bytes of the body and closes at once with the rest of the
// body unread, so that the client's next bytes meet a reset: the answer that came before the reset
// is the caller's, over TLS as over plain sockets, every time.
TEST_F(HttpRequestBodyOutputTest, AnEarlyAnswerBeforeAResetReachesTheCaller) {
    constexpr int BodyBytes = 16 << 20;
    constexpr int Rounds = 12;
    const std::string body(BodyBytes, 'r');
    const std::string answer =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large";
    for (const bool tls : {false, true})
        for (const bool chunked : {false, true})
            for (const bool proxied : {false, true}) {
                SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (chunked ? ", chunked" : ", fixed length") +
                             (proxied ? ", through a proxy" : ""));
                HttpTestPeer peer(Peer(tls, proxied, [&](const KaPaxIo::Connection_t& c) {
                    if (HttpTestPeer::ReadHead(c).empty()) return;
                    HttpTestPeer::ReadExactly(c, 1000);
                    HttpTestPeer::Send(c, answer);
                    // Returning closes the connection with the body unread: a reset.
                }));
                HttpClient client = Client(tls, proxied ? &peer : nullptr);
                int answered = 0;
                for (int round = 0; round < Rounds; ++round) {
                    try {
                        HttpOutputRequest request =
                            client.CreateRequest(HttpMethod::POST, KaPaxNet::URI_t(Url(tls, peer, proxied).c_str()));
                        if (!chunked) request->SetBodyLength(BodyBytes);
                        request.Write(body.data(), BodyBytes);
                        HttpInputResponse response = request.ReceiveResponse();
                        if (std::string(response.GetStatus().GetCode()) == "413" && ReadAll(response) == "too large")
                            ++answered;
                        response.Close();
                    } catch (const KaPaxMsg::Exception_t& e) {
                        ADD_FAILURE() << "round " << round << ": " << Text(e);
                    }
                }
                EXPECT_EQ(answered, Rounds);
            }
}

}  // namespace
