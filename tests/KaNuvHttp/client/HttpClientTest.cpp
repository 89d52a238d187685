/*
 * Runs the HTTP client against scripted loopback peers and checks what each side saw. The checks
 * cover request framing, body encodings, connection pooling and reuse, sending a request again
 * after a pooled connection died, timeouts, error message numbers and the effect of configuration
 * changes. Each test builds an HttpTestPeer whose script runs once for every accepted connection,
 * and a client from the fixture's MakeClient. It then compares what the peer captured with what
 * the client reports: pooled connection count, pool key count and thread counts. The parameterized
 * suites send answers split at every byte, so that the parser's result cannot depend on how bytes
 * arrive. State written by a peer script runs on the peer's side, so it is held in atomics or in
 * captured strings that the test reads after the exchange they belong to.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/HttpException.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/NUVCBUnavailableException.h"
#include "KaNuvHttp/ProxyUnavailableException.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/InflateZlib.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaSecIo/XORInputStream.h"
#include "support/CaseName.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

// Adds to the shared client fixture a request shortcut and two thread counters that read the
// process's entries under /proc/self/task, so these tests assume Linux.
class HttpClientTest : public KaNuvHttpTest::ClientFixture {
protected:
    // Leaves CreateRequest's remaining arguments at their defaults. Tests that need other flags,
    // such as keeping two requests open at once or buffering the body in memory, call
    // CreateRequest directly.
    HttpOutputRequest Request(const HttpClient& client, const std::string& url, HttpMethod method = HttpMethod::GET) {
        return client.CreateRequest(method, KaPaxNet::URI_t(url.c_str()));
    }
    // Answers every request on every connection with `answer`.
    static HttpTestPeer::Script Always(std::string answer) {
        // Captures the answer by value so the script outlives this call. The loop ends when
        // ReadHead returns empty, that is, when the client has closed the connection. Every
        // request gets the same bytes whatever its method or path, so the answer must frame its
        // own body for the connection to stay usable.
        return [answer](Socket_t& s, int) {
            while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, answer);
        };
    }
    // Counts one entry per thread of this process, peer threads included. A comparison against an
    // earlier count therefore only holds once the peer's threads have ended as well.
    static int ThreadCount() {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    }
    // Threads whose name the system keeps as the first 15 bytes of `name`.
    static int ThreadsNamed(const std::string& name) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(e.path() / "comm");
            std::string line;
            if (std::getline(comm, line) && line == name.substr(0, 15)) ++n;
        }
        return n;
    }
};

// Returns the raw 32-byte digest. Large payloads are compared by digest, so a mismatch does not
// print tens of kilobytes.
std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

using KaNuvHttpTest::InflateZlib;

// Two GETs on one keep-alive connection. The first one's head is kept to check every field the
// client wrote itself.
TEST_F(HttpClientTest, GetReadsFixedLengthBodyAndReusesConnection) {
    std::atomic<int> requests{0};
    std::string firstHead;
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (;;) {
            std::string head = HttpTestPeer::ReadHead(s);
            if (head.empty()) return;
            // `requests` is atomic, so only the very first head is stored, even if the script ran
            // on more than one connection.
            if (requests++ == 0) firstHead = head;
            HttpTestPeer::Send(s, HttpTestPeer::Ok("hello"));
        }
    });
    // Made with true, like the tests whose peer stands for a server of this library; the fields
    // checked below must still carry no body settings.
    HttpClient client = MakeClient(true);
    int status = 0;
    EXPECT_EQ(Get(client, peer.Url("/a/b?x=1"), &status), "hello");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Get(client, peer.Url("/a/b")), "hello");
    // One connection for two requests: the first response was read to its end and its connection
    // was reused.
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(firstHead.substr(0, firstHead.find("\r\n")), "GET /a/b?x=1 HTTP/1.1");
    // Whatever NUV_SERVER says, a GET carries an empty body and asks for nothing.
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "content-length"), "0");
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "expect"), "");
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "contenttypenuvinternal"), "");
    // The Host field carries the loopback address and the peer's port, as the URL from peer.Url
    // names them.
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "host"), "127.0.0.1:" + std::to_string(peer.Port()));
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "targetid"), "unknown");
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "cache-control"), "no-cache");
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "targeturi"), peer.Url("/a/b?x=1"));
    EXPECT_EQ(HttpTestPeer::Field(firstHead, "user-agent").substr(0, 4), "NUV ");
    // After the second response has been read completely, its connection sits in the pool as the
    // only entry.
    EXPECT_EQ(client->GetPooledCount(), 1);
}

// With no length set, a 50000-byte body must go chunked. Since the client was made with false, it
// must carry neither the internal content-type field nor an expectation.
TEST_F(HttpClientTest, ChunkedPostToOtherServerIsNotEncoded) {
    std::string head, body;
    HttpTestPeer peer([&](Socket_t& s, int) {
        head = HttpTestPeer::ReadHead(s);
        body = HttpTestPeer::ReadChunked(s);
        HttpTestPeer::Send(s, "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        // This trailing ReadHead keeps the socket open until the client closes it. The answer is
        // then framed only by its chunks, not by the end of the connection. Most scripts below end
        // the same way.
        HttpTestPeer::ReadHead(s);
    });
    HttpClient client = MakeClient(false);
    HttpOutputRequest request = Request(client, peer.Url("/post"), HttpMethod::POST);
    std::string payload(50000, 'x');
    // SetBodyLength is never called, so the client cannot announce a length and must frame the
    // body in chunks.
    request.Write(payload.data(), static_cast<int>(payload.size()));
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(std::atoi(response.GetStatus().GetCode()), 201);
    EXPECT_EQ(ReadAll(response), "abc");
    response.Close();
    // `body` was filled by the peer before it answered, so it is complete once the response has
    // been read.
    EXPECT_EQ(body, payload);
    EXPECT_EQ(HttpTestPeer::Field(head, "transfer-encoding"), "chunked");
    EXPECT_EQ(HttpTestPeer::Field(head, "contenttypenuvinternal"), "");
    EXPECT_EQ(HttpTestPeer::Field(head, "expect"), "");
}

// Setting the length before the first Write makes the request announce Content-Length instead of
// chunking.
TEST_F(HttpClientTest, KnownLengthPostToOtherServerAnnouncesIt) {
    std::string head, body;
    HttpTestPeer peer([&](Socket_t& s, int) {
        head = HttpTestPeer::ReadHead(s);
        // Exactly the announced 10 bytes are read, so extra or missing bytes would show up as a
        // mismatch or a hang.
        body = HttpTestPeer::ReadExactly(s, 10);
        HttpTestPeer::Send(s, HttpTestPeer::Ok(""));
        HttpTestPeer::ReadHead(s);
    });
    HttpClient client = MakeClient(false);
    HttpOutputRequest request = Request(client, peer.Url("/p"), HttpMethod::POST);
    request.SetBodyLength(10);
    request.Write("0123456789", 10);
    HttpInputResponse response = request.ReceiveResponse();
    response.Close();
    EXPECT_EQ(HttpTestPeer::Field(head, "content-length"), "10");
    EXPECT_EQ(body, "0123456789");
}

// The peer sends 100 Continue only if the client asked for it. The `continued` flag then proves
// that the expectation went out before the body.
TEST_F(HttpClientTest, BodyToServerOfThisLibraryTravelsChunkedAndDeflatedAfterContinue) {
    std::string head, raw;
    std::atomic<bool> continued{false};
    HttpTestPeer peer([&](Socket_t& s, int) {
        head = HttpTestPeer::ReadHead(s);
        if (HttpTestPeer::Field(head, "expect") == "100-continue") {
            continued = true;
            HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        // The body arrives chunked and holds zlib data, which is inflated and checked at the end.
        raw = HttpTestPeer::ReadChunked(s);
        // A further interim answer before the final one is skipped.
        HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n" + HttpTestPeer::Ok("done"));
        HttpTestPeer::ReadHead(s);
    });
    HttpClient client = MakeClient(true);
    std::string payload;
    // Builds a compressible but varied payload: i=1 adds "919,", i=2 adds "838," (15838 % 1000),
    // and so on for 20000 numbers.
    for (int i = 0; i < 20000; ++i) payload += std::to_string(i * 7919 % 1000) + ",";
    HttpOutputRequest request = Request(client, peer.Url("/nuv"), HttpMethod::POST);
    // Writes in 3000-byte pieces, so the body reaches the encoder in many calls and not in one.
    for (size_t at = 0; at < payload.size(); at += 3000) {
        std::string piece = payload.substr(at, 3000);
        request.Write(piece.data(), static_cast<int>(piece.size()));
    }
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "done");
    response.Close();
    EXPECT_TRUE(continued.load());
    EXPECT_EQ(HttpTestPeer::Field(head, "transfer-encoding"), "chunked");
    EXPECT_EQ(HttpTestPeer::Field(head, "contenttypenuvinternal"), "gzip");
    EXPECT_EQ(HttpTestPeer::Field(head, "content-encoding"), "deflate");
    // `raw` is the body with its chunk framing removed. Inflating it has to give back the payload
    // bit for bit.
    EXPECT_EQ(Sha256(InflateZlib(raw)), Sha256(payload));
}

TEST_F(HttpClientTest, XorEncodedBodyAndDeflatedResponseBody) {
    std::string head, raw;
    std::string payload(3000, 'q');
    // The answer's body in zlib's format, as servers of this library send "gzip".
    std::string answerBody = "inflated answer";
    // compressBound gives the largest size compress may need. The buffer is cut to the real size
    // once compress has stored it in `size`.
    uLongf size = compressBound(static_cast<uLong>(answerBody.size()));
    std::string deflated(size, '\0');
    compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(answerBody.data()),
             static_cast<uLong>(answerBody.size()));
    deflated.resize(size);
    HttpTestPeer peer([&](Socket_t& s, int) {
        head = HttpTestPeer::ReadHead(s);
        // The peer sends 100 Continue without looking at the head, so the client sees the interim
        // answer before writing the body.
        HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
        raw = HttpTestPeer::ReadChunked(s);
        HttpTestPeer::Send(s, HttpTestPeer::Ok(deflated, "contenttypenuvinternal: gzip\r\n"));
        HttpTestPeer::ReadHead(s);
    });
    // With CONTENT_ENCODING set to XOR, the request body is encoded and labelled "NUVBody" in the
    // internal content-type field.
    configuration.SetAttrValue("CONTENT_ENCODING", "XOR");
    HttpClient client = MakeClient(true);
    HttpOutputRequest request = Request(client, peer.Url("/x"), HttpMethod::POST);
    request.Write(payload.data(), static_cast<int>(payload.size()));
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), answerBody);
    // The client takes the internal content-type field off the answer once it has inflated the
    // body, so callers see only the plain body.
    EXPECT_EQ(response.GetHeader(KaNuvHttp::HttpHeaderKey("contenttypenuvinternal")), nullptr);
    response.Close();
    EXPECT_EQ(HttpTestPeer::Field(head, "contenttypenuvinternal"), "NUVBody");
    // Decodes the captured bytes with the same stream type, reading until Read reports the end
    // with a negative count.
    KaSecIo::XORInputStream decoded(KaPaxIo::CharArrayInputStream_t(raw.data(), static_cast<int>(raw.size())));
    std::string plain;
    char buffer[1024];
    for (int n; (n = decoded.Read(buffer, sizeof buffer)) >= 0;) plain.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(plain, payload);
    // Makes sure the encoding really changed the bytes; otherwise the decode check above would
    // pass trivially.
    EXPECT_NE(raw, payload);
}

// With DISABLE_EXPECT_100 set, the peer reads the chunked body straight after the head without
// sending 100 Continue, and the head must carry no Expect field.
TEST_F(HttpClientTest, DisabledExpectSendsNoExpectation) {
    std::string head;
    HttpTestPeer peer([&](Socket_t& s, int) {
        head = HttpTestPeer::ReadHead(s);
        HttpTestPeer::ReadChunked(s);
        HttpTestPeer::Send(s, HttpTestPeer::Ok(""));
        HttpTestPeer::ReadHead(s);
    });
    configuration.SetAttrValue("DISABLE_EXPECT_100", "true");
    HttpClient client = MakeClient(true);
    HttpOutputRequest request = Request(client, peer.Url("/nuv"), HttpMethod::POST);
    request.Write("abc", 3);
    request.ReceiveResponse().Close();
    EXPECT_EQ(HttpTestPeer::Field(head, "expect"), "");
}

// The coding name arrives in upper case, so it has to be matched without regard to case. The
// chunks of sizes 5 and 6 join to "hello world".
TEST_F(HttpClientTest, ChunkedResponseIsDecoded) {
    HttpTestPeer peer(
        Always("HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "hello world");
    // A second answer on the same connection proves that the client consumed the final zero-size
    // chunk and its blank line.
    EXPECT_EQ(Get(client, peer.Url()), "hello world");
    EXPECT_EQ(peer.Connections(), 1);
}

// The answer has neither a length nor chunks, so its body runs until the peer shuts down its
// output. A connection read to its end cannot be reused.
TEST_F(HttpClientTest, BodyDelimitedByCloseIsReadAndItsConnectionNotPooled) {
    HttpTestPeer peer([](Socket_t& s, int) {
        HttpTestPeer::ReadHead(s);
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
        s.ShutdownOutput();
        HttpTestPeer::ReadHead(s);
    });
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "until the end");
    // Pooling a connection whose peer has ended its output would hand the next request a dead
    // socket, so the pool stays empty.
    EXPECT_EQ(client->GetPooledCount(), 0);
    EXPECT_EQ(Get(client, peer.Url()), "until the end");
    EXPECT_EQ(peer.Connections(), 2);
}

// Each connection gets one answer, which has a Content-Length and no Connection: close. The script
// then returns, so every connection the client pooled is already gone when it is taken again.
TEST_F(HttpClientTest, PeerThatClosesIdleConnectionsGetsTheNextRequestOnAFreshOne) {
    HttpTestPeer peer([](Socket_t& s, int) {
        HttpTestPeer::ReadHead(s);
        HttpTestPeer::Send(s, HttpTestPeer::Ok("one"));
        // Keeps nothing alive, without saying so.
    });
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "one");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(client, peer.Url()), "one");
    // Four requests, four connections: no request was lost to a pooled connection the peer had
    // ended.
    EXPECT_EQ(peer.Connections(), 4);
}

// Connection 0 answers once, then takes the next request and leaves without answering. The second
// GET has to be sent again on a new connection.
TEST_F(HttpClientTest, DeadPooledConnectionIsReplacedAndTheRequestSentAgain) {
    HttpTestPeer peer([](Socket_t& s, int connection) {
        HttpTestPeer::ReadHead(s);
        HttpTestPeer::Send(s, HttpTestPeer::Ok("first"));
        if (connection == 0) {
            // Reads the next request and goes away without an answer.
            HttpTestPeer::ReadHead(s);
            return;
        }
        HttpTestPeer::ReadHead(s);
    });
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "first");
    EXPECT_EQ(Get(client, peer.Url()), "first");
    EXPECT_EQ(peer.Connections(), 2);
    // The retry flag records that a request was sent again after its pooled connection failed.
    EXPECT_TRUE(client->GetRetryFlag());
}

TEST_F(HttpClientTest, ARequestSentAgainGoesOutOnANewConnectionNotOnAnotherPooledOne) {
    // Connections 0 and 1 each answer once, then take the next request and go away without an
    // answer: both look alive in the pool until they are used.
    HttpTestPeer peer([](Socket_t& s, int connection) {
        for (int n = 0;; ++n) {
            if (HttpTestPeer::ReadHead(s).empty()) return;
            if (connection < 2 && n == 1) return;
            HttpTestPeer::Send(s, HttpTestPeer::Ok("c" + std::to_string(connection)));
        }
    });
    HttpClient client = MakeClient();
    const KaPaxNet::URI_t uri(peer.Url().c_str());
    // Both requests are open at the same time, so the second one cannot reuse the first one's
    // connection. The pool then ends up with connections 0 and 1.
    HttpOutputRequest first = client.CreateRequest(HttpMethod::GET, uri, false);
    HttpInputResponse firstResponse = first.ReceiveResponse();
    HttpOutputRequest second = client.CreateRequest(HttpMethod::GET, uri, false);
    HttpInputResponse secondResponse = second.ReceiveResponse();
    // Each answer names the connection that carried it, which shows the two requests went out on
    // different connections.
    EXPECT_EQ(ReadAll(firstResponse), "c0");
    EXPECT_EQ(ReadAll(secondResponse), "c1");
    firstResponse.Close();
    secondResponse.Close();
    // Both connections are pooled and look alive, yet each one will drop the next request it gets.
    EXPECT_EQ(client->GetPooledCount(), 2);
    // The pooled connection dies under the request; the request sent again must not meet the
    // same fate on the other pooled one, as it gets no further chance.
    EXPECT_EQ(Get(client, peer.Url()), "c2");
    EXPECT_EQ(peer.Connections(), 3);
}

// With a one-second response timeout, the wait is expected to land between 900 ms and 5 s.
TEST_F(HttpClientTest, PeerThatNeverAnswersTimesOutWithoutLeaks) {
    configuration.SetAttrValue("RESPONSE_TIMEOUT", "1");
    std::atomic<bool> clientWentAway{false};
    HttpTestPeer peer([&](Socket_t& s, int) {
        HttpTestPeer::ReadHead(s);
        // Silent until the client closes.
        clientWentAway = HttpTestPeer::ReadHead(s).empty();
    });
    // A client is made and dropped before the baseline count, so the baseline is taken after a
    // client has existed once.
    MakeClient();
    const int threadsBefore = ThreadCount();
    {
        HttpClient client = MakeClient();
        const auto start = std::chrono::steady_clock::now();
        {
            HttpOutputRequest request = Request(client, peer.Url());
            // The timeout ends the wait with an InterruptedIOException and not with an answer.
            EXPECT_THROW(request.ReceiveResponse(), KaPaxIo::InterruptedIOException_t);
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(900));
        EXPECT_LT(waited, std::chrono::seconds(5));
        // A connection whose answer never came is not put back into the pool.
        EXPECT_EQ(client->GetPooledCount(), 0);
    }
    // The peer's second ReadHead returns empty only once the client has closed the socket, so the
    // timed-out connection was really shut.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return clientWentAway.load(); }, 30000));
    // Only the peer's own threads came and went: the client left none behind.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ThreadCount() <= threadsBefore; }, 30000));
}

// The HEAD answer announces 1000 bytes, the 204 announces 5 and the 304 says chunked, yet none of
// them may have a body. All three then fit on one connection.
TEST_F(HttpClientTest, AnswersWithoutBodyReadNoBody) {
    HttpTestPeer peer([](Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            if (head.rfind("HEAD", 0) == 0)
                HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            else if (head.find("/nocontent") != std::string::npos)
                HttpTestPeer::Send(s, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n");
            else
                HttpTestPeer::Send(s, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n");
        }
    });
    HttpClient client = MakeClient();
    HttpOutputRequest head = Request(client, peer.Url("/h"), HttpMethod::HEAD);
    HttpInputResponse response = head.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "");
    response.Close();
    int status = 0;
    EXPECT_EQ(Get(client, peer.Url("/nocontent"), &status), "");
    EXPECT_EQ(status, 204);
    EXPECT_EQ(Get(client, peer.Url("/other"), &status), "");
    EXPECT_EQ(status, 304);
    // Had the client read a body after any of these answers, it would have waited for bytes that
    // never come or mis-framed the next answer, and a second connection would show.
    EXPECT_EQ(peer.Connections(), 1);
}

// Connection 0 answers as HTTP/1.0 without keep-alive, and connection 1 sends Connection: close.
// Either way the connection ends with the answer.
TEST_F(HttpClientTest, ResponsesThatEndTheConnectionAreNotPooled) {
    HttpTestPeer peer([](Socket_t& s, int connection) {
        HttpTestPeer::ReadHead(s);
        HttpTestPeer::Send(s, connection == 0 ? "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nv0"
                                              : "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nv1");
        HttpTestPeer::ReadHead(s);
    });
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "v0");
    EXPECT_EQ(client->GetPooledCount(), 0);
    EXPECT_EQ(Get(client, peer.Url()), "v1");
    EXPECT_EQ(client->GetPooledCount(), 0);
    EXPECT_EQ(peer.Connections(), 2);
}

// The SenderID field of the answer becomes the originator id, and the value is still there after
// Close.
TEST_F(HttpClientTest, SenderIdOfPlainResponseNamesThePeer) {
    HttpTestPeer peer(Always("HTTP/1.1 200 OK\r\nSenderID: node7\r\nContent-Length: 0\r\n\r\n"));
    HttpClient client = MakeClient();
    HttpInputResponse response = Request(client, peer.Url()).ReceiveResponse();
    EXPECT_STREQ(response.GetOriginatorID(), "node7");
    response.Close();
    EXPECT_STREQ(response.GetOriginatorID(), "node7");
}

// A 403 fails ReceiveResponse. A second call does not throw again: it returns the refused response
// so that its status can be read.
TEST_F(HttpClientTest, ForbiddenFailsAndTheRefusedResponseStaysReadable) {
    HttpTestPeer peer(Always("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url());
    EXPECT_THROW(request.ReceiveResponse(), KaNuvHttp::AuthorizationExceptionAfterConnectionShutdownAndDelete);
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(std::atoi(response.GetStatus().GetCode()), 403);
    // The refused exchange is shut down, so the pool stays empty.
    EXPECT_EQ(client->GetPooledCount(), 0);
}

// Any path other than /elsewhere and /locked gets a 302 to /elsewhere, so the GET on the root ends
// with "there" and status 200.
TEST_F(HttpClientTest, RedirectsAreFollowedAndAChallengeWithoutProviderIsRefused) {
    HttpTestPeer peer([](Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            if (head.rfind("GET /elsewhere ", 0) == 0)
                HttpTestPeer::Send(s, HttpTestPeer::Ok("there"));
            else if (head.rfind("GET /locked ", 0) == 0)
                HttpTestPeer::Send(
                    s, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n");
            else
                HttpTestPeer::Send(s, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
        }
    });
    HttpClient client = MakeClient();
    int status = 0;
    EXPECT_EQ(Get(client, peer.Url(), &status), "there");
    EXPECT_EQ(status, 200);
    HttpOutputRequest request = Request(client, peer.Url("/locked"));
    try {
        request.ReceiveResponse();
        FAIL() << "a challenge without a credentials provider was not refused";
    } catch (const KaNuvHttp::AuthorizationExceptionAfterConnectionShutdownAndDelete& e) {
        // Message number 423 comes with a text naming the Unauthorized status, because the client
        // has no credentials provider to answer the challenge.
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 423);
        EXPECT_NE(std::string(e.GetMessageList().Format().Std()).find("HttpStatus::Unauthorized. The maximum"),
                  std::string::npos);
    }
    // As with the 403, the refused 401 response can still be fetched after the exception.
    EXPECT_EQ(std::atoi(request.ReceiveResponse().GetStatus().GetCode()), 401);
}

// Requests with the last argument true hold the body in memory. Asking for the response before
// Close is an IllegalStateError, and Close sends the request.
TEST_F(HttpClientTest, MemoryBasedRequestSendsAtCloseAndGivesTheConnectionBackOnce) {
    std::string body;
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            std::string length = HttpTestPeer::Field(head, "content-length");
            // The peer reads exactly the announced length, so the in-memory body must go out with
            // Content-Length 6 for "abcdef".
            body = HttpTestPeer::ReadExactly(s, static_cast<size_t>(std::atoi(length.c_str())));
            HttpTestPeer::Send(s, HttpTestPeer::Ok("echo:" + body));
        }
    });
    HttpClient client = MakeClient(false);
    for (int i = 0; i < 3; ++i) {
        HttpOutputRequest request =
            client.CreateRequest(HttpMethod::PUT, KaPaxNet::URI_t(peer.Url("/m").c_str()), true, true);
        request.Write("abc", 3);
        request.Write("def", 3);
        EXPECT_THROW(request.ReceiveResponse(), KaPaxMsg::IllegalStateError_t);
        request.Close();
        HttpInputResponse response = request.ReceiveResponse();
        // The body is in memory: the connection is back in the pool before Close.
        EXPECT_EQ(client->GetPooledCount(), 1);
        EXPECT_EQ(ReadAll(response), "echo:abcdef");
        response.Close();
        EXPECT_EQ(client->GetPooledCount(), 1);
    }
    // Three rounds, one connection: each response gives its connection back once, so the count
    // never goes above one.
    EXPECT_EQ(peer.Connections(), 1);
}

// With a proxy configured, the loopback peer is still reached directly.
TEST_F(HttpClientTest, ConfiguredProxyIsNotBypassedButLoopbackIsNeverProxied) {
    HttpTestPeer peer(Always(HttpTestPeer::Ok("direct")));
    configuration.SetAttrValue("PROXY", "proxy.lab:8080");
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url()), "direct");
    // far.lab resolves through the test resolver. The request must still go to the proxy, and the
    // proxy's own name does not resolve.
    resolver->AddHost("far.lab", "10.9.9.9");
    try {
        // The failure shows up at CreateRequest, so the connection is made while the request is
        // created.
        Request(client, "http://far.lab:81/");
        FAIL() << "a configured proxy was bypassed";
    } catch (const KaNuvHttp::ProxyUnavailableException& e) {
        // The proxy's name does not resolve.
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 41);
    }
}

TEST_F(HttpClientTest, RefusalAtTheBrokerPortGivesMessage42) {
    int closedPort;
    {
        // Binding to port 0 and closing again leaves a port number that nothing listens on once
        // the probe is gone.
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        closedPort = probe.GetLocalPort();
    }
    KaPaxConfig::ConfigUpdate_t update;
    // The closed port is configured as nuv.cb's SERVER_PORT, so a refusal there is reported as
    // message 42.
    update.SetAttr("nuv.cb", "SERVER_PORT", std::to_string(closedPort).c_str());
    update.Apply(false);
    HttpClient client = MakeClient();
    try {
        Request(client, "http://127.0.0.1:" + std::to_string(closedPort) + "/");
        FAIL() << "no refusal";
    } catch (const KaNuvHttp::NUVCBUnavailableException& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 42);
    }
    // Once the setting is removed, the same refusal surfaces as a plain
    // ConnectionRefusedException. Removing it also keeps it from reaching later tests.
    KaPaxConfig::ConfigUpdate_t undo;
    undo.RemoveAttr("nuv.cb", "SERVER_PORT");
    undo.Apply(false);
    EXPECT_THROW(Request(client, "http://127.0.0.1:" + std::to_string(closedPort) + "/"),
                 KaPaxNet::ConnectionRefusedException_t);
}

// A changed CONNECTION_TIMEOUT leaves the pool as it is, while a changed CLIENT_BIND_ADDR closes
// the idle connection. The next GET then needs a second connection.
TEST_F(HttpClientTest, ChangeOfAConnectionSettingClosesIdleConnections) {
    HttpTestPeer peer(Always(HttpTestPeer::Ok("x")));
    HttpClient client = MakeClient();
    Get(client, peer.Url());
    ASSERT_EQ(client->GetPooledCount(), 1);
    SetHttpKey("CONNECTION_TIMEOUT", "100");
    EXPECT_EQ(client->GetPooledCount(), 1);
    SetHttpKey("CLIENT_BIND_ADDR", "127.0.0.1");
    EXPECT_EQ(client->GetPooledCount(), 0);
    Get(client, peer.Url());
    EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(HttpClientTest, IdleThreadClosesIdleConnectionsAndEndsAfterTheLastHandle) {
    HttpTestPeer peer(Always(HttpTestPeer::Ok("x")));
    // Two seconds: a loaded machine may stall between the request and the look at the pool.
    configuration.SetAttrValue("AUTO_CONNECTION_CLOSE_INTERVAL", "2");
    // Idle threads of clients that earlier tests dropped end within an interval or so.
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return ThreadsNamed("HttpIdleConnectionCloseThread") == 0; }, 30000));
    // Zero, because the wait above has made sure no idle thread from an earlier client is left.
    const int idleThreadsBefore = 0;
    {
        HttpClient client = MakeClient();
        // The idle thread starts with the first request, not when the client is made.
        EXPECT_FALSE(client->HasIdleThread());
        Get(client, peer.Url());
        EXPECT_TRUE(client->HasIdleThread());
        EXPECT_EQ(client->GetPooledCount(), 1);
        // The thread names itself once it runs.
        EXPECT_TRUE(KaNuvHttpTest::WaitFor(
            [&] { return ThreadsNamed("HttpIdleConnectionCloseThread") == idleThreadsBefore + 1; }, 30000));
        // With a two-second interval, the idle thread closes the pooled connection without any
        // call from the test.
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return client->GetPooledCount() == 0; }, 30000));
    }
    // The idle thread goes about one interval after the last handle.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor(
        [&] { return ThreadsNamed("HttpIdleConnectionCloseThread") == idleThreadsBefore; }, 30000));
}

// The sender id comes from the sec.core CORE_ID setting when one is set, otherwise from the
// client's constructor argument. The value "UNKNOWN" counts as no setting, and a client made
// without an id sends an empty field.
TEST_F(HttpClientTest, SenderIdIsTheOwnCoreId) {
    std::mutex mutex;
    std::string head;
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (std::string h; !(h = HttpTestPeer::ReadHead(s)).empty();) {
            {
                // The peer writes `head` while `senderOf` reads it, so both sides take the mutex.
                std::lock_guard<std::mutex> lock(mutex);
                head = h;
            }
            HttpTestPeer::Send(s, HttpTestPeer::Ok(""));
        }
    });
    auto senderOf = [&](const HttpClient& client) {
        Get(client, peer.Url());
        std::lock_guard<std::mutex> lock(mutex);
        return HttpTestPeer::Field(head, "senderid");
    };
    // Each call builds a temporary client on the fixture's configuration, so no connection is
    // shared between cases.
    EXPECT_EQ(senderOf(HttpClient(configuration)), "");
    EXPECT_EQ(senderOf(HttpClient(configuration, "core-b")), "core-b");
    KaPaxConfig::ConfigUpdate_t update;
    update.SetAttr("sec.core", "CORE_ID", "core-a");
    update.Apply(false);
    // CORE_ID wins over the id given to the constructor.
    EXPECT_EQ(senderOf(HttpClient(configuration, "core-b")), "core-a");
    update.SetAttr("sec.core", "CORE_ID", "UNKNOWN");
    update.Apply(false);
    EXPECT_EQ(senderOf(HttpClient(configuration)), "");
    // Removes CORE_ID so later tests see the setting unset.
    KaPaxConfig::ConfigUpdate_t undo;
    undo.RemoveAttr("sec.core", "CORE_ID");
    undo.Apply(false);
}

// The peer closes right after reading the head, so the POST gets no answer.
TEST_F(HttpClientTest, RequestWhoseConnectionBrokeReportsItAgainWithoutTouchingIt) {
    HttpTestPeer peer([](Socket_t& s, int) {
        HttpTestPeer::ReadHead(s);
        s.Close();
    });
    HttpClient client = MakeClient(false);
    HttpOutputRequest request = Request(client, peer.Url(), HttpMethod::POST);
    request.SetBodyLength(4);
    request.Write("abcd", 4);
    EXPECT_THROW(request.ReceiveResponse(), KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete);
    // The second call reports the same failure again without touching the connection that was
    // already shut down.
    EXPECT_THROW(request.ReceiveResponse(), KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete);
    // No answer came, so the server id keeps the value "unknown".
    EXPECT_STREQ(request.GetServerID(), "unknown");
}

TEST_F(HttpClientTest, ClosingOperationsAndTheDumpOfThePool) {
    HttpTestPeer peer(Always(HttpTestPeer::Ok("x")));
    HttpTestPeer other(Always(HttpTestPeer::Ok("y")));
    HttpClient client = MakeClient();
    // Three idle connections to one server: three requests open at once.
    {
        std::vector<HttpInputResponse> open;
        for (int i = 0; i < 3; ++i)
            open.push_back(
                client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url().c_str()), false).ReceiveResponse());
        for (auto& r : open) {
            ReadAll(r);
            r.Close();
        }
    }
    Get(client, other.Url());
    EXPECT_EQ(client->GetPooledCount(), 4);
    EXPECT_EQ(client->GetPoolKeyCount(), 2);
    KaPaxIo::CharArrayOutputStream_t text;
    client->DumpConnections(text, false);
    // The dump writes host and port joined by a dot, padded to a fixed column. For port 40000,
    // "127.0.0.1.40000" has 15 characters and gets 24 - 14 = 10 spaces, 25 in all, before the
    // target core id "unknown".
    const std::string hostPort = "127.0.0.1." + std::to_string(peer.Port());
    const std::string line =
        "          non-SSL  " + hostPort + std::string(24 - (hostPort.size() - 1), ' ') + "unknown\n";
    EXPECT_NE(text.ToCharArray().ToStdString().find(line), std::string::npos) << text.ToCharArray().ToStdString();
    KaPaxIo::CharArrayOutputStream_t html;
    client->DumpConnections(html, true);
    EXPECT_NE(html.ToCharArray().ToStdString().find("Target Core ID"), std::string::npos);
    client->CloseUnusedConnections(false);
    EXPECT_EQ(client->GetPooledCount(), 2);
    // Closing by port removes the only connection to `other` and with it that pool key.
    client->CloseConnections(other.Port());
    EXPECT_EQ(client->GetPooledCount(), 1);
    EXPECT_EQ(client->GetPoolKeyCount(), 1);
    // The handle's own CloseUnusedConnections, called without an argument, empties what is left of
    // the pool.
    client.CloseUnusedConnections();
    EXPECT_EQ(client->GetPooledCount(), 0);
}

// A default-made handle has no client behind it. Calls on it throw IllegalStateError number 16,
// with a text naming the member, and operator-> gives null.
TEST_F(HttpClientTest, EmptyHandleNamesTheMember) {
    HttpClient client;
    try {
        client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t("http://127.0.0.1:1/"));
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 16);
        EXPECT_NE(e.GetMessageList().Format().Std().find("HttpClient::CreateRequest()"), std::string::npos);
    }
    EXPECT_THROW(client.CloseUnusedConnections(), KaPaxMsg::IllegalStateError_t);
    EXPECT_EQ(client.operator->(), nullptr);
    // A default-made request handle refuses calls in the same way.
    EXPECT_THROW(HttpOutputRequest().SetBodyLength(1), KaPaxMsg::IllegalStateError_t);
}

TEST_F(HttpClientTest, EmptyHandleNamesEveryReverseChannelMember) {
    HttpClient client;
    const KaPaxNet::URI_t uri("http://127.0.0.1:1/");
    // Overloads share a name, so the same text is expected for each of them.
    const std::pair<const char*, std::function<void()>> members[] = {
        {"HttpClient::CreateReverseChannel()",
         [&] { client.CreateReverseChannel(uri, KaPaxArray::CharArray_t("1"), KaNuvHttp::HttpServer()); }},
        {"HttpClient::AddReverseChannel()",
         [&] { client.AddReverseChannel(KaNuvHttp::HttpServerConnection(), KaNuvHttp::RcOptions()); }},
        {"HttpClient::SetServerUri()", [&] { client.SetServerUri(uri); }},
        {"HttpClient::GetServerUri()", [&] { client.GetServerUri(); }},
        {"HttpClient::GetConnectionObject()", [&] { client.GetConnectionObject(uri, KaNuvHttp::RcOptions()); }},
        {"HttpClient::InReversePool()", [&] { client.InReversePool(uri, KaNuvHttp::RcOptions()); }},
        {"HttpClient::CreateReverseChannel()",
         [&] { client.CreateReverseChannel(&uri, 1, KaNuvHttp::HttpServer(), KaNuvHttp::RcOptions()); }},
        {"HttpClient::InReversePool()", [&] { client.InReversePool(uri, KaPaxStr::String_t("core")); }},
        {"HttpClient::IsSimilarConnectionPresent()",
         [&] {
             KaPaxNet::URI_t found;
             client.IsSimilarConnectionPresent(uri, KaNuvHttp::RcOptions(), found);
         }},
        {"HttpClient::GetTargetServerUri()", [&] { client.GetTargetServerUri(uri, KaNuvHttp::RcOptions()); }},
        {"HttpClient::GetAdminConnectionObject()",
         [&] { client.GetAdminConnectionObject(uri, KaNuvHttp::RcOptions()); }},
        {"HttpClient::CreateRcRequest()",
         [&] { client.CreateRcRequest(HttpMethod::GET, uri, HttpOutputRequest::Options()); }},
    };
    // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining members when one call does
    // not throw.
    for (const auto& [name, call] : members) {
        try {
            call();
            ADD_FAILURE() << name;
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 16) << name;
            // The text must contain "in <member>." so that each message names the member that was
            // called.
            EXPECT_NE(e.GetMessageList().Format().Std().find(std::string("in ") + name + "."), std::string::npos)
                << e.GetMessageList().Format().Std();
        }
    }
}

// Both handles share one client, and that client's configuration is not set up for a server of
// this library.
TEST_F(HttpClientTest, GlobalClientIsSharedAndMadeAgainAfterBeingEmptied) {
    HttpClient a = HttpClient::GetGlobalClient();
    HttpClient b = HttpClient::GetGlobalClient();
    EXPECT_EQ(a.operator->(), b.operator->());
    EXPECT_FALSE(a->GetConfig().GetNuvServer());
    // Setting an empty handle drops the shared client, so the next GetGlobalClient makes a new
    // one.
    HttpClient::SetGlobalClient(HttpClient());
    HttpClient c = HttpClient::GetGlobalClient();
    EXPECT_NE(c.operator->(), a.operator->());
    // Leaves the global client empty again so that later tests start fresh.
    HttpClient::SetGlobalClient(HttpClient());
}

// Fields the request writes itself are refused with message 63. A value holding a line break is
// refused as well, since it would start a new field.
TEST_F(HttpClientTest, HandleRefusesFieldsTheRequestWritesItself) {
    HttpTestPeer peer(Always(HttpTestPeer::Ok("")));
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url());
    for (const char* name : {"Transfer-Encoding", "User-Agent", "Host", "Connection", "Content-Length", "Expect"}) {
        try {
            request.SetHeader(KaNuvHttp::HttpHeaderKey(name), "");
            ADD_FAILURE() << name;
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 63);
        }
    }
    EXPECT_THROW(request.SetHeader(KaNuvHttp::HttpHeaderKey("X-A"), "a\r\nb"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(request.SetBodyLength(-1), KaPaxMsg::IllegalArgumentError_t);
    // Once the response has been received, the body is closed, so Write and Flush fail with
    // IOException.
    request.ReceiveResponse().Close();
    EXPECT_THROW(request.Write("x", 1), KaPaxIo::IOException_t);
    EXPECT_THROW(request.Flush(), KaPaxIo::IOException_t);
}

TEST_F(HttpClientTest, TargetIdListMatchesWholeEntriesOnly) {
    // Entries in the list may be separated by spaces, commas or semicolons, and only a whole entry
    // matches.
    EXPECT_TRUE(KaNuvHttp::HttpClientImpl::TargetIdMatches("node1 node7", "node7"));
    EXPECT_TRUE(KaNuvHttp::HttpClientImpl::TargetIdMatches("node1,node7;node9", "node9"));
    EXPECT_FALSE(KaNuvHttp::HttpClientImpl::TargetIdMatches("node7", "node"));
    EXPECT_FALSE(KaNuvHttp::HttpClientImpl::TargetIdMatches("node", "node7"));
    // "unknown" never matches, not even itself, and neither does an empty wanted id.
    EXPECT_FALSE(KaNuvHttp::HttpClientImpl::TargetIdMatches("unknown", "unknown"));
    EXPECT_FALSE(KaNuvHttp::HttpClientImpl::TargetIdMatches("a", ""));
}

// Answers that fail the response with an HttpException, each sent split at every byte.
struct Malformed {
    const char* name;
    std::string answer;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class MalformedResponseTest : public HttpClientTest, public ::testing::WithParamInterface<Malformed> {
protected:
    // Answers each request with the case's answer split at one byte, each byte in turn, and has
    // `check` judge the exchange of that split.
    void AtEverySplit(const std::function<void(HttpOutputRequest& request, size_t at)>& check) {
        // A copy, so the peer's script does not reach into the test parameter from its own thread.
        const std::string answer = GetParam().answer;
        // Atomic because the test thread stores the split while the peer reads it for each new
        // connection.
        std::atomic<size_t> split{1};
        HttpTestPeer peer([&](Socket_t& s, int) {
            HttpTestPeer::ReadHead(s);
            HttpTestPeer::SendSplit(s, answer, split.load());
            HttpTestPeer::ReadHead(s);
        });
        HttpClient client = MakeClient();
        // Each split point lies strictly inside the answer. Every failing answer ends its
        // connection, so each request gets a new connection that sends the answer with the split
        // just stored.
        for (size_t at = 1; at < answer.size(); ++at) {
            split = at;
            HttpOutputRequest request = Request(client, peer.Url());
            check(request, at);
            // A failed answer never leaves its connection in the pool.
            EXPECT_EQ(client->GetPooledCount(), 0);
        }
    }
};

TEST_P(MalformedResponseTest, FailsWithHttpExceptionAtEverySplit) {
    AtEverySplit([](HttpOutputRequest& request, size_t at) {
        EXPECT_THROW(request.ReceiveResponse(), KaNuvHttp::HttpException) << "split at " << at;
    });
}

// Each case is named after `name`, so a failure shows which framing was refused. In
// LengthOverflow, 99999999999 is beyond the largest 32-bit int, 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Responses, MalformedResponseTest,
    ::testing::Values(Malformed{"LengthAndChunked",
                                "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
                      Malformed{"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
                      Malformed{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n"},
                      Malformed{"SignedLength", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc"},
                      Malformed{"LengthList", "HTTP/1.1 200 OK\r\nContent-Length: 3,3\r\n\r\nabc"},
                      Malformed{"LengthNotNumeric", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc"},
                      Malformed{"LengthOverflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
                      Malformed{"UnknownCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
                      // An empty framing field is no absent one: taken for none, the body would
                      // run to the end of the connection over the answers behind it.
                      Malformed{"EmptyLength", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc"},
                      Malformed{"BlankLength", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nabc"},
                      Malformed{"EmptyLengthAndChunked",
                                "HTTP/1.1 200 OK\r\nContent-Length:\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
                      Malformed{"LengthAndEmptyCoding",
                                "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding:\r\n\r\nabc"},
                      Malformed{"EmptyCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\nabc"},
                      Malformed{"StatusCode", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
                      Malformed{"StatusCodeBelow100", "HTTP/1.1 099 Early\r\nContent-Length: 0\r\n\r\n"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// An empty framing field is refused as a length that is no number is (nuv-922), or as framing that
// conflicts (nuv-921, beside a length) or is not understood (nuv-923). The connection goes with the
// answer: the answer behind it is read neither as this one's body nor as the next one.
TEST_F(HttpClientTest, EmptyFramingFieldsAreRefusedWithTheirMessages) {
    // `refused` is the message number the case's first answer must fail with.
    struct Case {
        const char* fields;
        int refused;
    };
    for (const Case& c :
         {Case{"Content-Length:", 922}, Case{"Content-Length: \t ", 922},
          Case{"Content-Length:\r\nTransfer-Encoding: chunked", 922}, Case{"Content-Length: 5\r\nContent-Length:", 922},
          Case{"Content-Length: 2\r\nTransfer-Encoding:", 921}, Case{"Transfer-Encoding:", 923},
          Case{"Transfer-Encoding: chunked\r\nTransfer-Encoding:", 923}}) {
        // Labels any failure in this round with the fields under test.
        SCOPED_TRACE(c.fields);
        // Sent in the same write as the first answer. Loose framing could then read "ok" plus this
        // answer as the body, or deliver it as the next request's answer.
        const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
        // The first connection's answers carry the case's fields, later connections' are plain.
        HttpTestPeer peer([&](Socket_t& s, int connection) {
            // Only connection 0 gets the case's fields; every later connection answers with a body
            // of length 2, "ok".
            const std::string fields = connection == 0 ? c.fields : "Content-Length: 2";
            while (!HttpTestPeer::ReadHead(s).empty())
                HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\n" + fields + "\r\n\r\nok" + second);
        });
        HttpClient client = MakeClient();
        try {
            HttpInputResponse response = Request(client, peer.Url()).ReceiveResponse();
            ADD_FAILURE() << "delivered, with the body '" << ReadAll(response) << "'";
        } catch (const KaNuvHttp::HttpException& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), c.refused) << e.GetMessageList().Format().Std();
        }
        // The refused connection is closed, so the pool is empty afterwards.
        EXPECT_EQ(client->GetPooledCount(), 0);
        HttpInputResponse next = Request(client, peer.Url()).ReceiveResponse();
        EXPECT_EQ(ReadAll(next), "ok") << "a new connection's first answer";
        // The next request opened a second connection and read "ok" as that connection's first
        // answer, so nothing left behind on connection 0 was taken for it.
        EXPECT_EQ(peer.Connections(), 2);
    }
}

// A status line that is not HTTP/1.x is no answer at all, wherever it is split: on the connection
// opened for the request the exchange ends with message 73 alone.
class UnreadableStatusLineTest : public MalformedResponseTest {};

// A status line that is not HTTP/1.x fails with message 73 through the IO exception type, not the
// HttpException of the framing cases.
TEST_P(UnreadableStatusLineTest, EndsWithMessage73AtEverySplit) {
    AtEverySplit([](HttpOutputRequest& request, size_t at) {
        try {
            request.ReceiveResponse();
            ADD_FAILURE() << "delivered, split at " << at;
        } catch (const KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 73) << "split at " << at;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Responses, UnreadableStatusLineTest,
                         ::testing::Values(Malformed{"Version", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
                                           Malformed{"LowerCaseVersion",
                                                     "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}),
                         [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// A valid answer with a blank line before the status line, doubled spaces in the status line, a
// chunk extension and an extra field, sent split at every byte.
TEST_F(HttpClientTest, ValidChunkedResponseIsReadAtEverySplit) {
    const std::string answer =
        "\r\nHTTP/1.1  200  Fine  and  well\r\nTransfer-Encoding: chunked\r\nX-A: "
        "1\r\n\r\n4\r\nabcd\r\n2;x=y\r\nef\r\n0\r\n\r\n";
    std::atomic<size_t> split{1};
    HttpTestPeer peer([&](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::SendSplit(s, answer, split.load());
    });
    HttpClient client = MakeClient();
    for (size_t at = 1; at < answer.size(); ++at) {
        split = at;
        HttpInputResponse response = Request(client, peer.Url()).ReceiveResponse();
        // The status message keeps its inner double spaces; only the separators after the code are
        // dropped.
        EXPECT_STREQ(response.GetStatusMessage(), "Fine  and  well") << at;
        EXPECT_EQ(ReadAll(response), "abcdef") << at;
        response.Close();
    }
    // Every round read its answer through the final chunk, so all rounds ran on one connection.
    EXPECT_EQ(peer.Connections(), 1);
}

}  // namespace
