// Small exchanges on kept-alive connections take about a round trip, not a delayed-ACK
// wait: a request head and its body, or a response head and its body, written one after
// the other must not sit behind the peer's delayed acknowledgement (Nagle's rule), which
// holds each such exchange back by at least 40 ms on Linux. Each test times its exchanges
// against a reference exchange on the same connection that leaves in a single write each
// way and so cannot stall: the two alternate, a loaded machine slows both alike, and the
// median of the differences shows a stall whatever the load. A small memory-based request
// leaves in one segment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ExchangeTiming.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/OwnSockets.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "platform/KaSec/TestPki.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpHeaderKey;
using KaNuvHttp::HttpInputRequest;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaNuvHttpTest::MedianExtraMs;
using KaNuvHttpTest::StallMs;
using KaNuvHttpTest::TimedPairs;
using KaNuvServerTest::ServeLoop;

namespace {

constexpr size_t BodyBytes = 200;

const std::string& SmallBody() {
    static const std::string body = [] {
        std::string text;
        while (text.size() < BodyBytes) text += "<arg>value</arg>";
        text.resize(BodyBytes);
        return text;
    }();
    return body;
}

enum class Form { Memory, FixedStream, Chunked };

const char* Name(Form form) {
    switch (form) {
        case Form::Memory: return "memory-based";
        case Form::FixedStream: return "streamed with a length";
        case Form::Chunked: return "streamed chunked";
    }
    return "";
}

// One POST of the small body in the given form; the answer's body.
std::string Post(const HttpClient& client, const std::string& url, Form form) {
    HttpOutputRequest::Options options;
    options.SetMemoryBased(form == Form::Memory);
    HttpOutputRequest request = client.CreateRequest(HttpMethod::POST, KaPaxNet::URI_t(url.c_str()), options);
    request.SetHeader(HttpHeaderKey::ContentType, "text/xml");
    if (form == Form::FixedStream) request.SetBodyLength(static_cast<int>(SmallBody().size()));
    request.Write(SmallBody().data(), static_cast<int>(SmallBody().size()));
    // A memory-based body goes out at Close; a streamed one is ended by ReceiveResponse.
    if (form == Form::Memory) request.Close();
    HttpInputResponse response = request.ReceiveResponse();
    std::string body;
    char buffer[4096];
    for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    response.Close();
    return body;
}

// A GET: its head leaves in one write and its answer is a head alone, so it cannot stall.
void Get(const HttpClient& client, const std::string& url) {
    HttpInputResponse response = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(url.c_str())).ReceiveResponse();
    char buffer[256];
    int n = 0;
    while ((n = response.Read(buffer, sizeof buffer)) >= 0) EXPECT_EQ(n, 0) << "a GET is answered without body";
    response.Close();
}

// How much longer posts in `form` take than GETs on the same connection (median
// milliseconds), after one post that opens the connection.
double ExtraMsOfPosts(const HttpClient& client, const std::string& url, Form form) {
    EXPECT_EQ(Post(client, url, form), SmallBody()) << Name(form);
    return MedianExtraMs([&] { EXPECT_EQ(Post(client, url, form), SmallBody()) << Name(form); },
                         [&] { Get(client, url); });
}

// Reads one request (fixed or chunked body) and answers its body back in a single write.
void EchoScript(KaPaxNet::Socket_t& socket, int) {
    for (;;) {
        const std::string head = HttpTestPeer::ReadHead(socket);
        if (head.empty()) return;
        std::string body;
        const std::string length = HttpTestPeer::Field(head, "content-length");
        if (!length.empty())
            body = HttpTestPeer::ReadExactly(socket, std::stoul(length));
        else if (HttpTestPeer::Field(head, "transfer-encoding") == "chunked")
            body = HttpTestPeer::ReadChunked(socket);
        HttpTestPeer::Send(socket, HttpTestPeer::Ok(body));
    }
}

// Reads the body and answers it back, head and body written by the response as it will.
void EchoBack(HttpInputRequest& request) {
    std::string body;
    char buffer[4096];
    for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
    response.SetBodyLength(static_cast<int>(body.size()));
    // An empty body (the reference exchange's) is the head alone.
    if (!body.empty()) response.Write(body.data(), static_cast<int>(body.size()));
    response.Close();
}

// As EchoBack, but the answer goes out in two flushed pieces, as from a handler that
// streams its answer: the second piece follows the first before any acknowledgement.
void EchoBackInPieces(HttpInputRequest& request) {
    std::string body;
    char buffer[4096];
    for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
    response.SetBodyLength(static_cast<int>(body.size()));
    if (body.empty()) {
        response.Close();
        return;
    }
    const int half = static_cast<int>(body.size() / 2);
    response.Write(body.data(), half);
    response.Flush();
    response.Write(body.data() + half, static_cast<int>(body.size()) - half);
    response.Close();
}

class SmallExchangeLatencyTest : public KaNuvHttpTest::ClientFixture {};

TEST_F(SmallExchangeLatencyTest, ClientPostsToAPlainPeerWithoutDelayedAckStalls) {
    HttpTestPeer peer(EchoScript);
    HttpClient client = MakeClient(false);
    for (Form form : {Form::Memory, Form::FixedStream, Form::Chunked}) {
        const double ms = ExtraMsOfPosts(client, peer.Url("/rpc"), form);
        EXPECT_LT(ms, StallMs / 2) << Name(form) << ": a post took " << ms << " ms longer than a GET (median)";
    }
    EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(SmallExchangeLatencyTest, SmallMemoryBasedRequestLeavesInOneSegment) {
    HttpTestPeer peer(EchoScript);
    HttpClient client = MakeClient(false);
    ASSERT_EQ(Post(client, peer.Url("/rpc"), Form::Memory), SmallBody());
    const int fd = KaNuvHttpTest::OwnSocketFd(-1, peer.Port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KaNuvHttpTest::NoDelayOf(fd), 1);
    for (int i = 0; i < 5; ++i) {
        const long before = KaNuvHttpTest::DataSegmentsOut(fd);
        ASSERT_EQ(Post(client, peer.Url("/rpc"), Form::Memory), SmallBody());
        EXPECT_EQ(KaNuvHttpTest::DataSegmentsOut(fd) - before, 1) << i;
    }
    EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(SmallExchangeLatencyTest, ClientPostsToTheServerWithoutDelayedAckStalls) {
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    ServeLoop loop(server, EchoBack);
    HttpClient client = MakeClient(false);
    const std::string url = KaNuvServerTest::Url(server.GetPort(), "/rpc");
    for (Form form : {Form::Memory, Form::FixedStream, Form::Chunked}) {
        const double ms = ExtraMsOfPosts(client, url, form);
        EXPECT_LT(ms, StallMs / 2) << Name(form) << ": a post took " << ms << " ms longer than a GET (median)";
    }
    EXPECT_EQ(loop.Connections(), 1);
}

TEST_F(SmallExchangeLatencyTest, ClientPostsToTheServerOverTlsWithoutDelayedAckStalls) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("server-node");
    spec.ipAddresses = {"127.0.0.1"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer({{"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
                                                                {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
                                                                {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}});
    ServeLoop loop(server, EchoBack);
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
    HttpClient client = MakeClient(false);
    const std::string url = KaNuvServerTest::Url(server.GetPort(), "/rpc", "https");
    for (Form form : {Form::Memory, Form::Chunked}) {
        const double ms = ExtraMsOfPosts(client, url, form);
        EXPECT_LT(ms, StallMs / 2) << Name(form) << ": a post took " << ms << " ms longer than a GET (median)";
    }
    EXPECT_EQ(loop.Connections(), 1);
}

TEST_F(SmallExchangeLatencyTest, ServerAnswersAPlainClientWithoutDelayedAckStalls) {
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    ServeLoop loop(server, EchoBackInPieces);
    KaNuvServerTest::RawClient raw(server.GetPort());
    ASSERT_TRUE(raw.Connected());
    // The client's own writes go out at once: only the server's writes are under test.
    const int one = 1;
    ::setsockopt(raw.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto post = [](const std::string& body) {
        return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto exchange = [&](const std::string& body) {
        ASSERT_TRUE(raw.Send(post(body)));
        const std::string head = raw.ReadUntil("\r\n\r\n");
        ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_EQ(HttpTestPeer::Field(lower, "content-length"), std::to_string(body.size())) << head;
        if (!body.empty()) {
            EXPECT_EQ(raw.ReadBytes(body.size()), body);
        }
    };
    exchange(SmallBody());
    // The reference: an empty body, answered by a head alone in one write.
    const double ms = MedianExtraMs([&] { exchange(SmallBody()); }, [&] { exchange(""); });
    EXPECT_LT(ms, StallMs / 2) << "an answer in pieces took " << ms << " ms longer than an empty one (median)";
    EXPECT_EQ(loop.Requests(), 2 * TimedPairs + 1);
}

TEST_F(SmallExchangeLatencyTest, AcceptedConnectionsSendSmallWritesAtOnce) {
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    KaNuvServerTest::RawClient raw(server.GetPort());
    ASSERT_TRUE(raw.Connected());
    KaNuvHttp::HttpServerConnection connection = server.AcceptConnection();
    EXPECT_TRUE(connection->GetSocket().GetTcpNoDelay());
    connection->Close();
}

}  // namespace
