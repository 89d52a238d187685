// Small exchanges on kept-alive connections take about a round trip, not a delayed-ACK
// wait: a request head and its body, or a response head and its body, written one after
// the other must not sit behind the peer's delayed acknowledgement (Nagle's rule). Each
// test takes the median time of a bounded run of exchanges, against a bound well under
// such a stall; a small memory-based request leaves in one segment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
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
using KaNuvHttpTest::StallFreeMedianMs;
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

// The median milliseconds of posts in `form`, after one that opens the connection.
double TimePosts(const HttpClient& client, const std::string& url, Form form) {
    EXPECT_EQ(Post(client, url, form), SmallBody()) << Name(form);
    return KaNuvHttpTest::MedianExchangeMs([&] { EXPECT_EQ(Post(client, url, form), SmallBody()) << Name(form); });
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
    response.Write(body.data(), static_cast<int>(body.size()));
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
        const double ms = TimePosts(client, peer.Url("/rpc"), form);
        EXPECT_LT(ms, StallFreeMedianMs) << Name(form) << ": an exchange took " << ms << " ms (median)";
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
        const double ms = TimePosts(client, url, form);
        EXPECT_LT(ms, StallFreeMedianMs) << Name(form) << ": an exchange took " << ms << " ms (median)";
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
        const double ms = TimePosts(client, url, form);
        EXPECT_LT(ms, StallFreeMedianMs) << Name(form) << ": an exchange took " << ms << " ms (median)";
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
    const std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(SmallBody().size()) + "\r\n\r\n" + SmallBody();
    auto exchange = [&] {
        ASSERT_TRUE(raw.Send(request));
        const std::string head = raw.ReadUntil("\r\n\r\n");
        ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_EQ(HttpTestPeer::Field(lower, "content-length"), std::to_string(SmallBody().size())) << head;
        EXPECT_EQ(raw.ReadBytes(SmallBody().size()), SmallBody());
    };
    exchange();
    const double ms = KaNuvHttpTest::MedianExchangeMs(exchange);
    EXPECT_LT(ms, StallFreeMedianMs) << "an exchange took " << ms << " ms (median)";
    EXPECT_EQ(loop.Requests(), KaNuvHttpTest::TimedExchanges + 1);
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
