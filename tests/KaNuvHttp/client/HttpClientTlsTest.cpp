/*
 * Drives the HTTP client against loopback test peers that speak TLS with a certificate from a test
 * PKI, which is created once for the whole suite. The test then checks what the client keeps from
 * the handshake and what it refuses. Each test builds a peer from a script that wraps the accepted
 * socket in a server-side TLS connection. It sets the CA file in the fixture's configuration
 * before MakeClient, then inspects the answer, the originator ID and the peer's connection count.
 * The secure-proxy tests share SecureProxy, which records every head it reads under a mutex so the
 * test can read them after its requests end.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/DefaultClientCredentials.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/TargetIDFailureException.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/TestPki.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaSecTest::TestPki;

namespace {

class HttpClientTlsTest : public KaNuvHttpTest::ClientFixture {
protected:
    // Issues the one node certificate that the plain TLS peers present; its name is what
    // GetOriginatorID is expected to return.
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        node = pki->Issue("core-node-1");
    }
    // The PKI lives across all tests of the suite and is dropped only once they have all run.
    static void TearDownTestSuite() { pki.reset(); }

    // A TLS peer answering every request with `answer` on each connection.
    static HttpTestPeer::Script Tls(std::string answer) {
        // answer is captured by value, so the script stays valid after Tls returns; the loop
        // serves requests until ReadHead yields an empty head.
        return [answer](KaPaxNet::Socket_t& s, int) {
            KaSecSsl::SslConnection::Options o;
            // Presents the suite's node certificate and key, which the client accepts only when
            // the test CA is configured.
            o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
            KaSecSsl::SslServerConnection ssl(s, o);
            while (!HttpTestPeer::ReadHead(ssl).empty()) HttpTestPeer::Send(ssl, answer);
        };
    }
    // A client whose proxy is `proxy`, spoken to over TLS; far.lab is a name that is proxied.
    HttpClient SecureProxyClient(const HttpTestPeer& proxy) {
        // far.lab resolves through the fixture's resolver, so the URLs need no real name lookup;
        // the proxy is what answers.
        resolver->AddHost("far.lab", "10.9.9.9");
        configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
        configuration.SetAttrValue("PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
        // With SSL the client speaks TLS to the proxy itself, which both secure-proxy tests depend
        // on.
        configuration.SetAttrValue("SECURE_PROXY_COMM", "SSL");
        // Every attribute is set before MakeClient, which builds the client from the
        // configuration.
        return MakeClient();
    }
    std::string Url(const HttpTestPeer& peer) { return "https://127.0.0.1:" + std::to_string(peer.Port()) + "/x"; }

    // Static so that SetUpTestSuite and the static Tls scripts can reach them; both are defined
    // out of class below.
    static std::unique_ptr<TestPki> pki;
    static TestPki::Node node;
};

std::unique_ptr<TestPki> HttpClientTlsTest::pki;
TestPki::Node HttpClientTlsTest::node;

// Three GETs on one client: each answer claims another sender in SenderID, yet the originator
// comes from the certificate, and one connection serves all three.
TEST_F(HttpClientTlsTest, WorksWithTheConfiguredCaAndKeepsTheCertificateId) {
    HttpTestPeer peer(Tls("HTTP/1.1 200 OK\r\nSenderID: someone-else\r\nContent-Length: 2\r\n\r\nok"));
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    HttpClient client = MakeClient();
    for (int i = 0; i < 3; ++i) {
        HttpInputResponse response =
            client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(Url(peer).c_str())).ReceiveResponse();
        EXPECT_EQ(ReadAll(response), "ok");
        // The certificate names the peer; a claimed sender does not replace it.
        EXPECT_STREQ(response.GetOriginatorID(), "core-node-1");
        EXPECT_TRUE(response.Authenticated());
        // Closing after the full read returns the connection to the pool, which lets the next
        // iteration reuse it.
        response.Close();
    }
    // One connection, and so one handshake, for all three requests.
    EXPECT_EQ(peer.Connections(), 1);
}

// A body closed unread over TLS is read away within the same bound of time as over plain sockets:
// a server that trickles an endless body holds the close no longer, and the next request goes out
// on a new connection.
TEST_F(HttpClientTlsTest, AnUnreadTrickledBodyIsGivenUpWithinTheReadAwayTime) {
    std::atomic<int> answers{0};
    std::atomic<bool> done{false};
    // The first request gets a 100 MB Content-Length with five body bytes and then one byte every
    // 20 ms; answers is shared across connections, so any later request gets ok at once.
    HttpTestPeer peer([&answers, &done](KaPaxNet::Socket_t& s, int) {
        KaSecSsl::SslConnection::Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        while (!HttpTestPeer::ReadHead(ssl).empty()) {
            if (answers++ > 0) {
                HttpTestPeer::Send(ssl, HttpTestPeer::Ok("ok"));
                continue;
            }
            HttpTestPeer::Send(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nfirst");
            // One byte at a time until the client goes (or the bound of the script's run, 20 s).
            for (int i = 0; i < 1000 && !done; ++i) {
                HttpTestPeer::Send(ssl, "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Ends this connection's script after the trickle, so this connection serves no second
            // request.
            return;
        }
    });
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    HttpClient client = MakeClient();
    HttpInputResponse response =
        client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(Url(peer).c_str())).ReceiveResponse();
    // Reads at most five bytes, so nearly all of the announced length is still unread when Close
    // runs.
    char first[5];
    ASSERT_GT(response.Read(first, sizeof first), 0);
    // Only Close is timed, including the read-away it starts.
    const auto start = std::chrono::steady_clock::now();
    response.Close();
    const auto closedInMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The read-away's time and some, far below the 20 s of a read that went on.
    EXPECT_LT(closedInMs, KaNuvHttp::HttpInputResponseImpl::ReadAwayMs + 4000);
    // Stops the trickle so the peer's script ends before its own bound.
    done = true;
    EXPECT_EQ(Get(client, Url(peer)), "ok");
    // Two connections: Close gave up the first, so the second request had to open a new one.
    EXPECT_EQ(peer.Connections(), 2);
}

// No CA file is set, so the peer's certificate cannot be verified; CreateRequest itself throws,
// and nothing is left in the pool.
TEST_F(HttpClientTlsTest, FailsWithoutTheCa) {
    HttpTestPeer peer(Tls(HttpTestPeer::Ok("ok")));
    HttpClient client = MakeClient();
    EXPECT_THROW(client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(Url(peer).c_str())), KaPaxMsg::Exception_t);
    EXPECT_EQ(client->GetPooledCount(), 0);
}

// SetTargetID takes a list, and the request is accepted only when some entry equals the
// certificate's name exactly.
TEST_F(HttpClientTlsTest, TargetIdListNeedsAnExactEntry) {
    HttpTestPeer peer(Tls(HttpTestPeer::Ok("ok")));
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    HttpClient client = MakeClient();
    auto make = [&](const char* list) {
        KaNuvHttp::HttpOutputRequest::Options options;
        options.SetTargetID(list);
        return client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(Url(peer).c_str()), options);
    };
    // The exact name is the second entry, after a comma and a blank.
    HttpOutputRequest good = make("other, core-node-1");
    HttpInputResponse response = good.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "ok");
    response.Close();
    EXPECT_EQ(client->GetPooledCount(), 1);
    // 'core-node' is a prefix of the name and 'core-node-10' extends it; neither list may pass,
    // and each must throw TargetIDFailureException carrying message 49.
    for (const char* list : {"core-node", "core-node-10 other"}) {
        try {
            make(list);
            // Reached only when make did not throw.
            ADD_FAILURE() << list;
        } catch (const KaNuvHttp::TargetIDFailureException& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 49);
        }
    }
}

// The secure peer answers 401 until it sees an Authorization header, then redirects to a plain
// peer that also challenges; the client follows the redirect but must not send the credentials
// there.
TEST_F(HttpClientTlsTest, NoCredentialsFollowARedirectFromHttpsToHttp) {
    std::atomic<int> plainHeads{0};
    std::atomic<int> plainAuthorizations{0};
    HttpTestPeer plain([&](KaPaxNet::Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            ++plainHeads;
            if (!HttpTestPeer::Field(head, "authorization").empty()) ++plainAuthorizations;
            HttpTestPeer::Send(
                s, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"lab\"\r\nContent-Length: 0\r\n\r\n");
        }
    });
    // Taken before the secure peer is built, so its script can capture the redirect target by
    // value.
    const std::string target = plain.Url("/y");
    HttpTestPeer secure([target](KaPaxNet::Socket_t& s, int) {
        KaSecSsl::SslConnection::Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        for (std::string head; !(head = HttpTestPeer::ReadHead(ssl)).empty();) {
            if (HttpTestPeer::Field(head, "authorization").empty())
                HttpTestPeer::Send(ssl,
                                   "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"lab\"\r\n"
                                   "Content-Length: 0\r\n\r\n");
            else
                HttpTestPeer::Send(ssl, "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    // Basic credentials for alice in realm lab, which match the realm both peers challenge with.
    KaNuvHttp::DefaultClientCredentials credentials;
    credentials.SetUserCredentials(
        "alice", "lab", KaNuvHttp::HttpCredentials::Basic,
        credentials.CreateCredentials(KaNuvHttp::HttpCredentials::Basic, "alice", "secret", "lab"));
    HttpClient client = MakeClient();
    client.SetClientCredentialsProvider(&credentials, 0);
    HttpOutputRequest request = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(Url(secure).c_str()));
    // The challenge of the plain target reaches the caller unanswered.
    EXPECT_EQ(std::atoi(request.ReceiveResponse().GetStatus().GetCode()), 401);
    // GetURI reports the URI after the redirect, so it equals the plain target.
    EXPECT_EQ(request.GetURI().ToString().Std(), target);
    // One head at the plain peer: its 401 was not retried with credentials.
    EXPECT_EQ(plainHeads.load(), 1);
    EXPECT_EQ(plainAuthorizations.load(), 0);
}

// A proxy spoken to over TLS (SECURE_PROXY_COMM): the CONNECT and everything after it
// travel in the one TLS session with the proxy, which answers the tunnelled requests itself.
HttpTestPeer::Script SecureProxy(const TestPki::Node& proxyNode, std::vector<std::string>& heads, std::mutex& mutex) {
    // Captures by reference, so proxyNode, heads and mutex must outlive the peer; each test
    // declares them before the peer for that reason.
    return [&proxyNode, &heads, &mutex](KaPaxNet::Socket_t& s, int) {
        KaSecSsl::SslConnection::Options o;
        o.SetOwnCertificate(proxyNode.certificateFile, proxyNode.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        for (std::string head; !(head = HttpTestPeer::ReadHead(ssl)).empty();) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                heads.push_back(head);
            }
            // rfind at position 0 tests the prefix: a CONNECT gets the tunnel answer, and any
            // other head gets ok with the body inside.
            HttpTestPeer::Send(ssl, head.rfind("CONNECT ", 0) == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                                                   : HttpTestPeer::Ok("inside"));
        }
    };
}

TEST_F(HttpClientTlsTest, SecureProxyCommunicationRunsTheTunnelInsideTheProxysTlsSession) {
    TestPki::NodeSpec spec("proxy-node");
    // The IP address in the certificate is what lets the name check pass for a proxy reached at
    // 127.0.0.1.
    spec.ipAddresses = {"127.0.0.1"};
    const TestPki::Node proxyNode = pki->Issue(spec);
    std::mutex mutex;
    std::vector<std::string> heads;
    HttpTestPeer proxy(SecureProxy(proxyNode, heads, mutex));
    HttpClient client = SecureProxyClient(proxy);
    // One https and one http target, both sent through the proxy.
    for (const char* url : {"https://far.lab:81/a", "http://far.lab:82/b"}) {
        HttpInputResponse response = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(url)).ReceiveResponse();
        EXPECT_EQ(ReadAll(response), "inside") << url;
        // The TLS peer is the proxy.
        EXPECT_STREQ(response.GetOriginatorID(), "proxy-node");
        response.Close();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Four heads, two for each URL; only the first CONNECT and both GETs are checked.
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "CONNECT far.lab:81 HTTP/1.1");
    // No second TLS layer: the proxy reads the tunnelled request as plain text.
    EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /a HTTP/1.1");
    EXPECT_EQ(heads[3].substr(0, heads[3].find("\r\n")), "GET /b HTTP/1.1");
}

TEST_F(HttpClientTlsTest, SecureProxyCommunicationChecksTheProxysNameInItsCertificate) {
    TestPki::NodeSpec spec("misnamed-proxy");
    spec.dnsNames = {"elsewhere.lab"};
    const TestPki::Node proxyNode = pki->Issue(spec);
    std::mutex mutex;
    std::vector<std::string> heads;
    HttpTestPeer proxy(SecureProxy(proxyNode, heads, mutex));
    HttpClient client = SecureProxyClient(proxy);
    EXPECT_THROW(client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t("https://far.lab:81/a")), KaPaxMsg::Exception_t);
    std::lock_guard<std::mutex> lock(mutex);
    // No head was read, so the refusal came in the TLS handshake, before any CONNECT.
    EXPECT_TRUE(heads.empty());
}

// A final answer while the body goes out over TLS: the server answers 413 after the first bytes
// and keeps the session open without reading on. The answer is the caller's, soon, where the write
// used to wait for the server until it closed.
TEST_F(HttpClientTlsTest, AFinalAnswerWhileTheBodyGoesOutReachesTheCaller) {
    // 16 MB, far beyond the 1000 bytes the peer reads, so the write cannot finish while the peer
    // has stopped reading.
    constexpr int BodyBytes = 16 * 1024 * 1024;
    const std::string body(BodyBytes, 'b');
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    configuration.SetAttrValue("CONTENT_ENCODING", "none");
    // Covers a request with a set body length and, under the chunked trace, one sent without
    // SetBodyLength.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "fixed length");
        std::atomic<bool> done{false};
        HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
            KaSecSsl::SslConnection::Options o;
            o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
            KaSecSsl::SslServerConnection ssl(s, o);
            // Ends without answering when no head arrives.
            if (HttpTestPeer::ReadHead(ssl).empty()) return;
            HttpTestPeer::ReadExactly(ssl, 1000);
            HttpTestPeer::Send(ssl, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large");
            // Keeps the session open without reading, for up to 30 s or until the test sets done.
            KaNuvHttpTest::WaitFor([&] { return done.load(); }, 30000);
        });
        HttpClient client = MakeClient();
        const auto start = std::chrono::steady_clock::now();
        try {
            HttpOutputRequest request = client.CreateRequest(HttpMethod::POST, KaPaxNet::URI_t(Url(peer).c_str()));
            if (!chunked) request->SetBodyLength(BodyBytes);
            request.Write(body.data(), BodyBytes);
            HttpInputResponse response = request.ReceiveResponse();
            EXPECT_STREQ(response.GetStatus().GetCode(), "413");
            EXPECT_EQ(ReadAll(response), "too large");
            response.Close();
        } catch (const KaPaxMsg::Exception_t& e) {
            ADD_FAILURE() << e.GetMessageList().Format().Std();
        }
        // 8 s is far below the 30 s the peer would hold the session.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        // After the 413 with the body not fully sent, the connection is not pooled.
        EXPECT_EQ(client->GetPooledCount(), 0);
        // Set before the peer goes out of scope at the end of the iteration, so its script stops
        // waiting.
        done = true;
    }
}

}  // namespace
