/*
 * Drives the client against an in-process scripted peer, which records what the client sends. The
 * first test checks a fixed-length GET: the request line, the Host, Content-Length, Expect and
 * targetid fields, and reuse of one pooled connection. The second test checks a 5000-byte chunked
 * POST answered by a chunked 201 response.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

class HttpClientTest : public KaNuvHttpTest::ClientFixture {};

TEST_F(HttpClientTest, GetReadsFixedLengthBodyAndReusesConnection) {
    std::atomic<int> requests{0};
    std::string firstHead;
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (;;) {
            std::string head = HttpTestPeer::ReadHead(s);
            if (head.empty()) return;
            // Post-increment records only the first request's head.
            if (requests++ == 0) firstHead = head;
            HttpTestPeer::Send(s, HttpTestPeer::Ok("hello"));
        }
    });
    HttpClient client = MakeClient();
    int status = 0;
    EXPECT_EQ(Get(client, peer.Url("/a/b?x=1"), &status), "hello");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Get(client, peer.Url("/a/b")), "hello");
    EXPECT_EQ(peer.Connections(), 1);
    // The request line must keep the query string of the URL.
    EXPECT_EQ(firstHead.substr(0, firstHead.find("\r\n")), "GET /a/b?x=1 HTTP/1.1");
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "content-length"), "0");
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "expect"), "");
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "host"), "127.0.0.1:" + std::to_string(peer.Port()));
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "targetid"), "unknown");
    EXPECT_EQ(client->GetPooledCount(), 1);
}

TEST_F(HttpClientTest, ChunkedPostToOtherServerIsNotEncoded) {
    std::string head, body, raw;
    HttpTestPeer peer([&](Socket_t& s, int) {
        head = HttpTestPeer::ReadHead(s);
        body = HttpTestPeer::ReadChunked(s, &raw);
        HttpTestPeer::Send(s, "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        // Keeps the peer's socket open until the client closes or sends again.
        HttpTestPeer::ReadHead(s);
    });
    HttpClient client = MakeClient(false);
    HttpOutputRequest request = client.CreateRequest(HttpMethod::POST, KaPaxNet::URI_t(peer.Url("/post").c_str()));
    std::string payload(5000, 'x');
    // A write with no declared length makes the client send the body chunked.
    request.Write(payload.data(), static_cast<int>(payload.size()));
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(std::atoi(response.GetStatus().GetCode()), 201);
    EXPECT_EQ(ReadAll(response), "abc");
    response.Close();
    EXPECT_EQ(body, payload);
    EXPECT_EQ(HttpTestPeer::Field(head, "transfer-encoding"), "chunked");
    // No internal content-type field is added for this peer, and no Expect is sent.
    EXPECT_EQ(HttpTestPeer::Field(head, "contenttypenuvinternal"), "");
    EXPECT_EQ(HttpTestPeer::Field(head, "expect"), "");
}

}  // namespace
