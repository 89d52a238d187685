/*
 * Exercises the HTTP server's connection handling end to end over real sockets. Each fixture
 * builds a server with MakeServer, runs it in a ServeLoop with the Serve handler, and talks to it
 * with RawClient or by running curl and openssl. The base fixture covers keep-alive, HTTP/1.0,
 * 100-continue, chunked uploads, size bounds, and the many malformed heads and framings that must
 * get 400 and a closed connection, with nothing after them read as a request. AuthenticationTest
 * adds a DefaultServerCredentials provider and rebuilds Digest nonces and responses from the
 * server's private nonce value, so challenges can be checked byte for byte. SslOnOnePortTest
 * issues certificates from a test PKI and checks TLS and plain HTTP on one port, session
 * resumption and core-ID admission. Loop counters, failures and log counts are read only after the
 * loop is stopped, and a server is restarted by resetting the loop before calling Start again.
 */
#include "KaNuvHttp/HttpServerConnection.h"
#include <gtest/gtest.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvHttp/DefaultServerCredentials.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/InflaterInputStream_t.h"
#include "support/MessageNumber.h"
#include "KaNuvHttp/support/NginxServer.h"
#include "KaNuvHttp/support/RequestFakes.h"
#include "platform/KaSec/TestPki.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "support/StreamFakes.h"

using KaNuvHttp::DefaultServerCredentials;
using KaNuvHttp::Encode;
using KaNuvHttp::HttpCredentials;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpMethodTable;
using KaNuvHttp::HttpServer;
using KaNuvServerTest::Have;
using KaNuvServerTest::LogCapture;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;
using KaNuvServerTest::ServeLoop;
using KaNuvServerTest::Url;

using namespace std::string_literals;

namespace {

// HEAD gets a response without length or body; everything else the echo.
void Serve(KaNuvHttp::HttpInputRequest& request) {
    // The HEAD reply is created and closed without writing a body or a length, so nothing may
    // follow its head on the wire. HeadWithoutLengthLeavesNoStrayBytes checks that the next reply
    // starts right there.
    if (request.GetMethod() == HttpMethodTable::HEAD) {
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK)).Close();
        return;
    }
    // Every other method goes to the echo handler. Tests match its reply as one line of method,
    // path and body length, followed by the body itself, for example "POST /up 1048576\n" and then
    // the uploaded bytes.
    KaNuvServerTest::EchoHandler(request);
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Each search restarts one byte after the last hit, so overlapping matches count: Count("aaa",
    // "aa") is 2. The tests use it to require exactly one 100 Continue line in curl's verbose
    // output.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Returns MD5Encode's text form as a std::string. The nonce, opaque and Digest response helpers
// below chain it, feeding one digest's text into the next hash.
std::string Md5(const std::string& text) { return Encode::MD5Encode(text.c_str()).ToStdString(); }

// Fixture for tests that run a live server. Start builds the server and its serving loop, and the
// helpers below open client connections against the stored port, so a test must call Start, or set
// server, port and loop itself, before using them.
class HttpServerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip applies to every test of this fixture and of the fixtures derived from it,
        // including tests that only use RawClient.
        if (!Have("curl")) GTEST_SKIP() << "curl is missing (scripts/install-deps.sh installs it)";
    }
    // Replaces any server and loop already held. The port is read from the new server before the
    // loop starts serving, so helpers can connect at once. readTimeoutMs defaults to 0; only
    // ShortReadTimeOutsResumeTheHalfReadRequest passes 50.
    void Start(std::vector<std::pair<std::string, std::string>> settings = {}, int readTimeoutMs = 0) {
        server = MakeServer(std::move(settings));
        port = server.GetPort();
        loop = std::make_unique<ServeLoop>(server, Serve, readTimeoutMs);
    }
    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = KaNuvHttpTest::TestRoot() + "/" + name;
        // Binary mode keeps the payload bytes unchanged. The temporary stream is flushed and
        // closed at the end of this statement, so the file is complete before curl reads it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // What the refused client sees: no reply, then the end of the connection.
    void ExpectSilentClose(const std::string& request) {
        // Each call opens its own connection, so connections from earlier steps of a test don't
        // interfere.
        RawClient client(port);
        client.Send(request);
        bool closed = false;
        // An empty string with closed set means the server sent nothing at all, not even a status
        // line, before it ended the connection.
        EXPECT_EQ(client.ReadAll(&closed), "");
        EXPECT_TRUE(closed);
    }
    // Whether a served connection ended with a failure whose text holds `text`.
    bool Ended(const std::string& text) {
        // Stopping the loop first lets every connection finish and record its failure. Ended must
        // therefore come after a test's last exchange, because the loop no longer serves once it
        // has run.
        loop->Stop();
        for (const auto& f : loop->Failures()) {
            // A substring match: callers pass a fragment such as a bound ("2048") or a phrase of
            // the failure text.
            if (f.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string Exchange(const std::string& request, bool* closed = nullptr) {
        // Sends the whole request in one go on a fresh connection and returns everything read
        // back. closed, when given, reports whether the server ended the connection.
        RawClient client(port);
        client.Send(request);
        return client.ReadAll(closed);
    }

    // A head answered 400 and the end of the connection; the request behind it is never taken.
    void ExpectBadRequestAndClose(const std::string& head) {
        bool closed = false;
        // The trailing request carries a Host, so it would be served if the server read past the
        // bad head. Any "smuggled" text in the reply means that it was.
        const std::string reply = Exchange(head + "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n", &closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << head << reply;
        // Header names in the server's replies are lower case, so the lower-case form is searched.
        EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << head;
        EXPECT_TRUE(closed) << head;
    }

    // Configuration keys the server reads. Tests set them before Start, and in
    // VerifiedPeerIdAndOwnIdAsSender while serving, to change enforcement and the node's own core
    // ID.
    KaNuvServerTest::ConfigKeys keys;
    // Captures log entries, so tests can count them by message number.
    LogCapture log;
    HttpServer server;
    int port = 0;
    // Members are destroyed in reverse order, so the loop goes before the server it serves.
    std::unique_ptr<ServeLoop> loop;
};

TEST_F(HttpServerConnectionTest, KeepAliveServesTwoUrlsOnOneConnection) {
    Start();
    // curl fetches both URLs in one run and reuses its connection when the server keeps it alive.
    auto r = KaNuvServerTest::Run({"curl", "-sv", Url(port, "/one"), Url(port, "/two")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("GET /one 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GET /two 0\n"), std::string::npos) << r.out;
    loop->Stop();
    // One accepted connection for two requests proves keep-alive. r.err holds curl's verbose
    // connection notes for the failure message.
    EXPECT_EQ(loop->Connections(), 1) << r.err;
    EXPECT_EQ(loop->Requests(), 2);
}

TEST_F(HttpServerConnectionTest, Http10GetsAnHttp11ReplyAndAClose) {
    Start();
    auto r = KaNuvServerTest::Run({"curl", "-si", "--http1.0", Url(port, "/old")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Even an HTTP/1.0 client gets a status line that says HTTP/1.1.
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    bool closed = false;
    // The keep-alive field of an HTTP/1.0 request is not honoured: the server still closes after
    // the reply.
    const std::string reply = Exchange("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", &closed);
    EXPECT_NE(reply.find("GET /x 0\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerConnectionTest, ExpectContinueWithOneMebibyte) {
    Start();
    // 1 << 20 is 1048576 bytes, the length the echo line must report.
    const std::string body = KaNuvTest::Pattern(1 << 20);
    const std::string file = WriteFile("upload.bin", body);
    auto r = KaNuvServerTest::Run(
        {"curl", "-sv", "-H", "Expect: 100-continue", "--data-binary", "@" + file, Url(port, "/up")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Exactly one interim 100 Continue appears in curl's verbose log, so the server must not send
    // it twice.
    EXPECT_EQ(Count(r.err, "HTTP/1.1 100 Continue"), 1) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "POST /up 1048576");
    // Everything after the echo's first line must equal the uploaded bytes.
    EXPECT_TRUE(r.out.size() > 20 && r.out.substr(r.out.find('\n') + 1) == body);
}

TEST_F(HttpServerConnectionTest, ChunkedUploadArrivesWhole) {
    Start();
    // curl sends the 100000 pattern bytes as chunks. The echo line must report the decoded total
    // of 100000, not the size of any single chunk.
    const std::string body = KaNuvTest::Pattern(100000, 7);
    const std::string file = WriteFile("chunked.bin", body);
    auto r = KaNuvServerTest::Run(
        {"curl", "-s", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, Url(port, "/c")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "POST /c 100000\n" + body);
}

TEST_F(HttpServerConnectionTest, HeadWithoutLengthLeavesNoStrayBytes) {
    Start();
    // --next starts a second transfer in the same curl run, so the GET follows the HEAD, on the
    // same connection when curl reuses it.
    auto r = KaNuvServerTest::Run({"curl", "-sv", "-I", Url(port, "/h"), "--next", "-s", Url(port, "/after")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GET /after 0\n"), std::string::npos) << r.out;
    // On one connection the request after the HEAD finds its reply first on the wire.
    const std::string both =
        Exchange("HEAD /h HTTP/1.1\r\nHost: a\r\n\r\nGET /g HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // Searching from offset 1 skips the HEAD's own status line at offset 0 and finds the GET's.
    const size_t second = both.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << both;
    // The four bytes right after the HEAD reply's blank line must start the next status line. Any
    // body bytes sent for the HEAD would push it back.
    EXPECT_EQ(both.substr(both.find("\r\n\r\n") + 4, 4), "HTTP") << both;
    EXPECT_NE(both.find("GET /g 0\n"), std::string::npos);
}

TEST_F(HttpServerConnectionTest, RequestLineBoundIs2048BytesWithTheLineEnd) {
    Start();
    // The path is "/" plus 2032 'p's, 2033 bytes. With "GET " (4), " HTTP/1.1" (9) and CRLF (2),
    // the request line is exactly 2048 bytes and is served. The refused request adds one more 'p',
    // making 2049.
    const std::string path = "/" + std::string(2046 - 14, 'p');
    const std::string ok = Exchange("GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK", 0), 0u) << ok.substr(0, 100);
    ExpectSilentClose("GET " + path + "p HTTP/1.1\r\n\r\n");
    // The failure text names the bound.
    EXPECT_TRUE(Ended("2048"));
}

TEST_F(HttpServerConnectionTest, OversizedHeaderBlockIsDroppedWithoutReply) {
    Start();
    // A field value of 9 * 1024 = 9216 bytes alone exceeds the 8192 bound the failure text must
    // name. No error status is sent; the connection just ends.
    ExpectSilentClose("GET / HTTP/1.1\r\nX-Big: " + std::string(9 * 1024, 'x') + "\r\n\r\n");
    EXPECT_TRUE(Ended("8192"));
}

TEST_F(HttpServerConnectionTest, UnknownVersionGets505AndAClose) {
    Start();
    bool closed = false;
    // HTTP/2.0 in a request line is an unknown version to this reader.
    const std::string reply = Exchange("GET / HTTP/2.0\r\n\r\n", &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 505 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Ended("invalid client request"));
}

// An HTTP/1.1 request must name its host; HTTP/1.0 needs none.
TEST_F(HttpServerConnectionTest, Http11WithoutHostGets400AndAClose) {
    Start();
    // Four refused heads: no Host, an empty Host, a POST with a body and no Host, and a request
    // line in lower case. Each gets 400 and a close.
    for (const char* head : {"GET /x HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1\r\nHost:\r\n\r\n",
                             "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", "get /x http/1.1\r\n\r\n"}) {
        ExpectBadRequestAndClose(head);
    }
    // HTTP/1.0 without Host is served, and so is an HTTP/1.1 request that names one.
    const std::string old = Exchange("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_NE(old.find("GET /x 0\n"), std::string::npos) << old;
    const std::string named = Exchange("GET /y HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(named.find("GET /y 0\n"), std::string::npos) << named;
    EXPECT_TRUE(Ended("no Host field"));
}

// A request names one host: a second Host line gets 400 and the end of the connection even when it
// repeats the first, whatever the version or method (a tunnel's CONNECT too).
TEST_F(HttpServerConnectionTest, RepeatedHostGets400AndAClose) {
    Start();
    // A repeat counts in any letter case, with an empty second value, after other fields, and in
    // HTTP/1.0.
    for (const char* head :
         {"GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "GET /x HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n",
          "GET /x HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", "GET /x HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
          "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nHost: a\r\n\r\nok",
          "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nHost: a:443\r\n\r\n"}) {
        ExpectBadRequestAndClose(head);
    }
    // A single Host is still served. Each refusal above was on its own connection.
    const std::string one = Exchange("GET /y HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(one.find("GET /y 0\n"), std::string::npos) << one;
}

TEST_F(HttpServerConnectionTest, UnknownExpectationGets417) {
    Start();
    bool closed = false;
    // Only 100-continue is an expectation the server knows. Any other token gets 417, the
    // connection ends, and the failure text quotes the token.
    const std::string reply = Exchange("GET / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\n\r\n", &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 417 ", 0), 0u) << reply;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Ended("expectation 'foo'"));
}

TEST_F(HttpServerConnectionTest, SmugglingAttemptsGet400AndAClose) {
    Start();
    // Each head is ambiguous about where its body ends or where its path points. The cases are a
    // length beside chunked coding, two different lengths, a negative or non-numeric length, a
    // transfer coding other than chunked, and paths whose dot segments climb above the root, in
    // origin and in absolute form.
    for (const char* head : {
             "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
             "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
             "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -4\r\n\r\n",
             "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: four\r\n\r\n",
             "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
             "GET /a/../../x HTTP/1.1\r\nHost: a\r\n\r\n",
             "GET http://x/files/../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
         }) {
        bool closed = false;
        // The appended request has no Host. It is there only to show whether the server read past
        // the refused head.
        const std::string reply = Exchange(std::string(head) + "GET /smuggled HTTP/1.1\r\n\r\n", &closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << head << reply;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << head;
        EXPECT_TRUE(closed) << head;
    }
}

// Chunked bodies whose trailer two readers take apart differently: a CR at a line's start that ends
// no line (before a NUL, a CR or another byte), a NUL or another control byte than a tab in a
// trailer line, a trailer line ended by a bare LF. Read as lines they would hide what follows.
const std::string BadTrailerBodies[] = {
    "2\r\nok\r\n0\r\n\r\0"s,
    "2\r\nok\r\n0\r\n\r\r\n\r\n",
    "2\r\nok\r\n0\r\n\rX: 1\r\n\r\n",
    "2\r\nok\r\n0\r\nX: a\0b\r\n\r\n"s,
    "2\r\nok\r\n0\r\nX: a\x01z\r\n\r\n",
    "2\r\nok\r\n0\r\nX: 1\n\r\n",
};

// The head that each malformed trailer body is appended to in BadFramings.
const std::string ChunkedPost = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

// Framing that two readers take apart differently: an empty length or transfer coding (beside the
// other field or alone), a chunk-size line ended by a bare LF or holding another control byte, a
// chunk's data followed by other bytes than CRLF, a malformed trailer.
const std::string BadFramings[] = {
    "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\nabc",
    "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length:\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding:\r\n\r\nabc",
    "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2;\nxx\r\n0\r\n\r\n",
    "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\nxx\r\n0\r\n\r\n",
    "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2;a\x01\r\nxx\r\n0\r\n\r\n",
    "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n",
    ChunkedPost + BadTrailerBodies[0],
    ChunkedPost + BadTrailerBodies[1],
    ChunkedPost + BadTrailerBodies[2],
    ChunkedPost + BadTrailerBodies[3],
    ChunkedPost + BadTrailerBodies[4],
    ChunkedPost + BadTrailerBodies[5],
};

// The reader answers such framing with 400 and ends the connection; the request behind it is never
// taken (an empty length taken for no body would answer the POST, then "abcGET").
TEST_F(HttpServerConnectionTest, EmptyFramingFieldsAndBadChunkLinesGet400AndAClose) {
    Start();
    // Each entry runs through the same check. The list is shared with the TLS test further down.
    for (const std::string& head : BadFramings) ExpectBadRequestAndClose(head);
}

// A body the handler leaves unread is read away after its answer: a bare LF in a chunk-size line
// there, or a malformed trailer, ends the connection, and the request behind it is not taken.
TEST_F(HttpServerConnectionTest, AReadAwayBodyWithABareLfInAChunkLineEndsTheConnection) {
    Start();
    // Three broken chunk bodies join the shared trailers: a bare LF after a chunk extension, a
    // bare LF after the size, and chunk data followed by a bare LF instead of CRLF.
    std::vector<std::string> bodies = {"2;\nxx\r\n0\r\n\r\n", "2\nxx\r\n0\r\n\r\n", "5\r\nhello\n0\r\n\r\n"};
    bodies.insert(bodies.end(), std::begin(BadTrailerBodies), std::end(BadTrailerBodies));
    for (const std::string& body : bodies) {
        bool closed = false;
        // Serve answers HEAD without reading the body, so the 200 goes out first. The server then
        // reads the chunked body away, and that is where each framing error is met.
        const std::string reply = Exchange("HEAD /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                               std::string(body) + "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
                                           &closed);
        // The 200 was already sent when the error was found, so the reply starts with it and the
        // connection ends after it.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << body << reply;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << body << reply;
        EXPECT_TRUE(closed) << body;
    }
}

// Heads that cut a C string short, or that other servers read differently: 400 and the end of
// the connection, as nginx answers them; nothing after them is taken for a request.
TEST_F(HttpServerConnectionTest, MalformedHeadsGet400AndACloseAsNginxAnswersThem) {
    Start();
    std::unique_ptr<KaNuvHttpTest::NginxServer> nginx;
    // nginx is compared only when its binary exists; otherwise only this server's answers are
    // checked.
    if (std::filesystem::exists(KaNuvHttpTest::Nginx)) nginx = std::make_unique<KaNuvHttpTest::NginxServer>();
    // The s suffix keeps the embedded NUL in the first head; a plain literal would end the string
    // before "/../". The other heads use a tab as separator, control bytes in the path, a CR
    // inside the line, a repeated chunked coding, folded length and coding values, and a Host
    // holding a path.
    const std::string heads[] = {
        "GET /files/index.html\0/../../outside.txt HTTP/1.1\r\nHost: a\r\n\r\n"s,
        "GET\t/x HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /\x01x HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /\x7fx HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /x HTTP/1.1\rX\r\nHost: a\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 2\r\n\r\nok",
        "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a/admin\r\n\r\n",
    };
    for (const std::string& head : heads) {
        bool closed = false;
        const std::string reply = Exchange(head + "GET /smuggled HTTP/1.1\r\n\r\n", &closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << head << reply;
        EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << head;
        EXPECT_TRUE(closed) << head;
        // The started check covers an nginx that failed to come up. Only nginx's status line is
        // read and compared.
        if (nginx && nginx->started) {
            RawClient other(nginx->plainPort);
            other.Send(head);
            const std::string answer = other.ReadUntil("\r\n");
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << "nginx: " << head << answer;
        }
    }
    loop->Stop();
    // No head, and no request behind one, reached the handler.
    EXPECT_EQ(loop->Requests(), 0);
}

// The Host field becomes the URI's host and port, never its path, query or user information.
TEST_F(HttpServerConnectionTest, HostThatIsNotHostAndPortGets400) {
    Start();
    // The five values are a query and fragment, user information, a non-numeric port, a space, and
    // an unclosed IPv6 bracket. None is a host with an optional port.
    for (const char* host : {"a?admin=1#", "localhost:80@evil", "a:8x", "a b", "[::1"}) {
        bool closed = false;
        const std::string reply = Exchange(
            "GET /x HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", &closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << host << reply;
        EXPECT_TRUE(closed) << host;
    }
    // A bracketed IPv6 literal with a port is a valid host, so this request is served.
    const std::string served = Exchange("GET /x HTTP/1.1\r\nHost: [::1]:81\r\nConnection: close\r\n\r\n");
    EXPECT_NE(served.find("GET /x 0\n"), std::string::npos) << served;
    EXPECT_TRUE(Ended("Host field"));
}

// "100 Continue" is an interim answer: no length (nginx sends exactly these bytes too).
TEST_F(HttpServerConnectionTest, ContinueIsABareInterimAnswer) {
    Start();
    RawClient client(port);
    client.Send("POST /up HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The expected bytes are only the status line and the blank line, with no header fields.
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    // The body goes out only after the interim answer, as from a client that waits for it.
    client.Send("ok");
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // Reading stops at the echoed body, which must directly follow the echo line.
    EXPECT_EQ(client.ReadUntil("ok"), "POST /up 2\nok");
}

TEST_F(HttpServerConnectionTest, ShortReadTimeOutsResumeTheHalfReadRequest) {
    // Reads time out after 50 here, and the request is split across several sends.
    Start({}, 50);
    RawClient client(port);
    client.Send("GET /slow/pa");
    // The test fails unless the loop reports a resumed read within five seconds, so the later
    // sends arrive after at least one time-out.
    ASSERT_TRUE(loop->WaitResumed(std::chrono::seconds(5)));
    // The split falls inside the path and inside a field value, yet the echo must show the whole
    // path /slow/path.
    client.Send("th HTTP/1.1\r\nHost: h\r\nX-A: ");
    client.Send("1\r\nConnection: close\r\n\r\n");
    const std::string reply = client.ReadAll();
    EXPECT_NE(reply.find("GET /slow/path 0\n"), std::string::npos) << reply;
}

TEST_F(HttpServerConnectionTest, UnansweredRequestGetsThe500) {
    server = MakeServer();
    port = server.GetPort();
    // The handler creates no response at all.
    loop = std::make_unique<ServeLoop>(server, [](KaNuvHttp::HttpInputRequest&) {});
    bool closed = false;
    const std::string reply = Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", &closed);
    // The server supplies this exact reply itself, including the letter case of the reason phrase,
    // and closes the connection.
    EXPECT_EQ(reply, "HTTP/1.1 500 Internal Server error\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerConnectionTest, AccessLogNamesPeerMethodAndStatus) {
    // Access logging is switched on in the creating configuration. One entry numbered 85 must
    // follow the single request, and the log must show its path.
    Start({{"LOG_SERVER_ACCESS", "true"}});
    Exchange("GET /logged HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    loop->Stop();
    EXPECT_EQ(log.Count(85), 1) << log.All();
    EXPECT_NE(log.All().find("/logged"), std::string::npos);
}

TEST_F(HttpServerConnectionTest, RemoteEnforcementServesTheLocalHost) {
    // REMOTE enforcement in the nuv.http namespace, with an empty bind address, still serves plain
    // HTTP from the local host. Entry 89, which EnforcementFromHttpNamespaceRefusesPlainSilently
    // counts when plain HTTP is refused, must not appear.
    keys.Set("nuv.http", "ENFORCE_SERVER_SSL", "REMOTE");
    Start({{"SERVER_BIND_ADDR", ""}});
    EXPECT_EQ(KaNuvServerTest::Run({"curl", "-s", Url(port, "/local")}).out, "GET /local 0\n");
    EXPECT_EQ(log.Count(89), 0);
}

TEST_F(HttpServerConnectionTest, ClosedConnectionRefusesFurtherRequests) {
    server = MakeServer();
    port = server.GetPort();
    RawClient client(port);
    // No ServeLoop runs here; the test accepts the client's connection itself so it can inspect
    // it.
    KaNuvHttp::HttpServerConnection connection = server.AcceptConnection();
    // A plain local connection with no originator: an empty ID, and not authenticated.
    EXPECT_STREQ(connection.GetOriginatorID(), "");
    EXPECT_FALSE(connection.Authenticated());
    EXPECT_TRUE(connection.IsLocal());
    // After Close, ReceiveRequest must throw IOException_t with message number 95 rather than
    // read. FAIL marks the case where it returns instead.
    connection.Close();
    try {
        connection.ReceiveRequest(false);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 95);
    }
}

TEST_F(HttpServerConnectionTest, GzipBodiesGoBothWays) {
    Start();
    // The 13 bytes sent as the compressed body, matching Content-Length 13.
    const std::string zlibHello("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
    // The contenttypenuvinternal field set to gzip marks the body; the reply must carry the same
    // field back.
    const std::string reply = Exchange(
        "POST /z HTTP/1.1\r\nHost: a\r\ncontenttypenuvinternal: gzip\r\nContent-Length: 13\r\nConnection: "
        "close\r\n\r\n" +
        zlibHello);
    const auto [head, body] = KaNuvServerTest::SplitReply(reply);
    EXPECT_NE(head.find("\r\ncontenttypenuvinternal: gzip\r\n"), std::string::npos) << head;
    // The reply body is chunked, so it is unchunked first and then inflated. The result must be
    // the echo of the request body, which the echo line gives as five bytes long.
    const std::string deflated = KaNuvTest::ReadAll(
        KaNuvHttp::ChunkedInputStream(KaPaxIo::CharArrayInputStream_t(body.data(), static_cast<int>(body.size()))));
    EXPECT_EQ(KaNuvTest::ReadAll(KaPaxIo::InflaterInputStream_t(
                  KaPaxIo::CharArrayInputStream_t(deflated.data(), static_cast<int>(deflated.size())))),
              "POST /z 5\nhello");
}

// Authentication.

class AuthenticationTest : public HttpServerConnectionTest {
protected:
    // Protects three GET path prefixes, each with its own realm, and leaves /open/ unprotected;
    // any other path has no realm. The tests show /basic/ answered with a Basic challenge,
    // /digest/ with Digest, and /both/ with both.
    void SetUp() override {
        HttpServerConnectionTest::SetUp();
        credentials.SetTargetRealm(HttpMethod(HttpMethodTable::GET), KaPaxNet::URI_t("/basic/"), 1, "realmB");
        credentials.SetTargetRealm(HttpMethod(HttpMethodTable::GET), KaPaxNet::URI_t("/digest/"), 2, "realmD");
        credentials.SetTargetRealm(HttpMethod(HttpMethodTable::GET), KaPaxNet::URI_t("/both/"), 3, "realmX");
        credentials.SetUnprotectedTarget(HttpMethod(HttpMethodTable::GET), KaPaxNet::URI_t("/open/"));
        // The store keeps one credential a user and realm: Basic in one realm, Digest in the others.
        credentials.SetUserCredentials("user", "realmB", HttpCredentials::Basic,
                                       credentials.CreateCredentials(HttpCredentials::Basic, "user", "pw", "realmB"));
        for (const char* realm : {"realmD", "realmX"}) {
            credentials.SetUserCredentials("user", realm, HttpCredentials::Digest,
                                           credentials.CreateCredentials(HttpCredentials::Digest, "user", "pw", realm));
        }
    }
    // Like Start, but installs the credentials provider before the loop serves, so the very first
    // request is checked.
    void StartProtected(std::vector<std::pair<std::string, std::string>> settings = {}) {
        server = MakeServer(std::move(settings));
        server.SetServerCredentialsProvider(&credentials);
        port = server.GetPort();
        loop = std::make_unique<ServeLoop>(server, Serve);
    }
    // The server's private nonce value, hashed. Nonce and Opaque both depend on it, so they match
    // only the running server instance.
    std::string Secret() const { return Md5(server->GetConfigObject()->GetNoncePrivateValue().ToStdString()); }
    // Rebuilds the nonce the server issues for a realm at second t: Base64 of "t:" followed by MD5
    // of "t:secret:realm". A nonce built for a time outside the timeout is well formed but stale.
    std::string Nonce(const std::string& realm, long long t) const {
        const std::string stamp = std::to_string(t);
        return Encode::Base64Encode((stamp + ":" + Md5(stamp + ":" + Secret() + ":" + realm)).c_str()).ToStdString();
    }
    // Base64 of "realm:secret". It doesn't depend on time, so one value serves any nonce of that
    // realm.
    std::string Opaque(const std::string& realm) const {
        return Encode::Base64Encode((realm + ":" + Secret()).c_str()).ToStdString();
    }
    // Builds the field a Digest client computes with qop=auth: HA1 = MD5(user:realm:pw), HA2 =
    // MD5(GET:uri), and response = MD5(HA1:nonce:00000001:cnonce:auth:HA2). The nonce count is
    // fixed at 00000001, so sending the same header twice repeats a count.
    std::string DigestHeader(const std::string& realm, const std::string& nonce, const std::string& uri,
                             const std::string& cnonce) const {
        const std::string ha1 = Md5("user:" + realm + ":pw");
        const std::string response = Md5(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + Md5("GET:" + uri));
        return "Authorization: Digest username=\"user\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
               uri + "\", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\", response=\"" + response + "\", opaque=\"" +
               Opaque(realm) + "\"\r\n";
    }

    // Configured in SetUp before any server uses it.
    DefaultServerCredentials credentials;
};

TEST_F(AuthenticationTest, CurlBasicAndDigestAuthenticate) {
    StartProtected();
    auto basic = KaNuvServerTest::Run({"curl", "-s", "--basic", "-u", "user:pw", Url(port, "/basic/a")});
    EXPECT_EQ(basic.out, "GET /basic/a 0\n") << basic.err;
    auto digest = KaNuvServerTest::Run({"curl", "-s", "--digest", "-u", "user:pw", Url(port, "/digest/a")});
    EXPECT_EQ(digest.out, "GET /digest/a 0\n") << digest.err;
    auto wrong = KaNuvServerTest::Run(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--basic", "-u", "user:no", Url(port, "/basic/a")});
    EXPECT_EQ(wrong.out, "401");
    // The wrong password is the only request here that adds entry 98.
    EXPECT_EQ(log.Count(98), 1) << log.All();
    auto open = KaNuvServerTest::Run({"curl", "-s", Url(port, "/open/x")});
    EXPECT_EQ(open.out, "GET /open/x 0\n");
}

TEST_F(AuthenticationTest, ChallengesAreByteExact) {
    StartProtected();
    // Without credentials, /basic/ gets a Basic challenge naming its realm, with the field name in
    // lower case.
    const std::string basic = Exchange("GET /basic/a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(basic.find("\r\nwww-authenticate: Basic realm=\"realmB\"\r\n"), std::string::npos) << basic;
    EXPECT_EQ(log.Count(98), 0);  // missing credentials are no wrong ones
    // The nonce embeds the server's clock in seconds, which isn't known here exactly. Every second
    // from before to after is therefore tried, and one of them must produce the exact field.
    const long long before = std::time(nullptr);
    const std::string both = Exchange("GET /both/a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const long long after = std::time(nullptr);
    bool matched = false;
    for (long long t = before; t <= after; ++t) {
        // For /both/, one field offers Basic and then Digest with realm, qop, nonce and opaque, in
        // that order.
        const std::string expected = "\r\nwww-authenticate: Basic, Digest realm=\"realmX\", qop=\"auth\", nonce=\"" +
                                     Nonce("realmX", t) + "\", opaque=\"" + Opaque("realmX") + "\"\r\n";
        matched = matched || both.find(expected) != std::string::npos;
    }
    EXPECT_TRUE(matched) << both;
}

TEST_F(AuthenticationTest, NoRealmIs403WithMessage97) {
    StartProtected();
    // /private/ lies under no configured realm, so it gets 403 and entry 97 is logged once.
    const std::string reply = Exchange("GET /private/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 403 ", 0), 0u) << reply;
    EXPECT_EQ(log.Count(97), 1);
    // The normalised path decides the realm: a detour through another path finds it.
    const std::string detour = Exchange("GET /open/../basic/a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(detour.rfind("HTTP/1.1 401 ", 0), 0u) << detour;
}

TEST_F(AuthenticationTest, OldFutureAndReplayedNoncesAreStale) {
    // Time stamps 120 seconds in the past and 120 in the future both lie beyond a NONCE_TIMEOUT of
    // 30, so both get 401 with stale="true".
    StartProtected({{"NONCE_TIMEOUT", "30"}});
    const long long now = std::time(nullptr);
    for (long long t : {now - 120, now + 120}) {
        const std::string reply =
            Exchange("GET /digest/a HTTP/1.1\r\nHost: a\r\n" +
                     DigestHeader("realmD", Nonce("realmD", t), "/digest/a", "c1") + "Connection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
        EXPECT_NE(reply.find("stale=\"true\""), std::string::npos) << reply;
    }
    // A current nonce with a fresh cnonce is accepted once. The identical header sent again, with
    // the same nonce and count, is refused.
    const std::string valid = DigestHeader("realmD", Nonce("realmD", now), "/digest/a", "c2");
    const std::string first = Exchange("GET /digest/a HTTP/1.1\r\nHost: a\r\n" + valid + "Connection: close\r\n\r\n");
    EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
    const std::string replay = Exchange("GET /digest/a HTTP/1.1\r\nHost: a\r\n" + valid + "Connection: close\r\n\r\n");
    EXPECT_EQ(replay.rfind("HTTP/1.1 401 ", 0), 0u) << replay;
    // An answer for another path or realm is wrong, not stale.
    const std::string otherUri =
        Exchange("GET /digest/a HTTP/1.1\r\nHost: a\r\n" +
                 DigestHeader("realmD", Nonce("realmD", now), "/digest/b", "c3") + "Connection: close\r\n\r\n");
    // The response hashes /digest/b while the request is for /digest/a. That gives a plain 401
    // with no stale flag, because the nonce itself is current.
    EXPECT_EQ(otherUri.rfind("HTTP/1.1 401 ", 0), 0u) << otherUri;
    EXPECT_EQ(otherUri.find("stale"), std::string::npos);
}

TEST_F(AuthenticationTest, BasicAnswerToDigestOnlyGetsAFreshChallenge) {
    StartProtected();
    // Base64 of "user:pw": a Basic answer for a path that only accepts Digest.
    const std::string token = Encode::Base64Encode("user:pw").ToStdString();
    const std::string reply = Exchange("GET /digest/a HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " + token +
                                       "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u);
    EXPECT_NE(reply.find("www-authenticate: Digest realm=\"realmD\""), std::string::npos) << reply;
    // A Basic answer is not a stale Digest answer, so the new challenge carries no stale flag.
    EXPECT_EQ(reply.find("stale"), std::string::npos);
}

// A refusal leaves the kept-alive connection serving: the Digest answer to the challenge, a
// request to an open path, and one after a 403 or after a refused request with a body.
TEST_F(AuthenticationTest, TheConnectionServesOnAfterARefusal) {
    StartProtected();
    RawClient client(port);
    // The first request comes without credentials. The nonce is then taken from the server's own
    // challenge rather than rebuilt.
    client.Send("GET /digest/a HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string challenge = client.ReadUntil("\r\n\r\n");
    ASSERT_EQ(challenge.rfind("HTTP/1.1 401 ", 0), 0u) << challenge;
    // 7 is the length of nonce=", so from points at the nonce's first character, and the value
    // ends at the next quote.
    const size_t from = challenge.find("nonce=\"") + 7;
    const std::string nonce = challenge.substr(from, challenge.find('"', from) - from);
    // DigestHeader ends with CRLF, so the extra CRLF ends the head.
    client.Send("GET /digest/a HTTP/1.1\r\nHost: h\r\n" + DigestHeader("realmD", nonce, "/digest/a", "k1") + "\r\n");
    const std::string answered = client.ReadUntil("GET /digest/a 0\n");
    EXPECT_EQ(answered.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answered;

    client.Send("GET /basic/a HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 401 ", 0), 0u);
    client.Send("GET /open/x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(client.ReadUntil("GET /open/x 0\n").find("GET /open/x 0\n"), std::string::npos);
    client.Send("GET /private/x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 403 ", 0), 0u);
    // A refused request with an 11-byte body. The server must read the body away so that the next
    // request starts at the right byte.
    client.Send("GET /basic/a HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world");
    EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 401 ", 0), 0u);
    client.Send("GET /open/y HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string last = client.ReadAll(&closed);
    EXPECT_NE(last.find("GET /open/y 0\n"), std::string::npos) << last;
    EXPECT_TRUE(closed);
    loop->Stop();
    EXPECT_EQ(loop->Connections(), 1);
    // One connection served throughout. Only the three requests that reached the handler are
    // counted, not the 401s and the 403.
    EXPECT_EQ(loop->Requests(), 3);
}

TEST_F(AuthenticationTest, RefusalOfAHeldBackBodyClosesTheConnection) {
    StartProtected();
    bool closed = false;
    // With 100-continue the client holds the body back. The refusal is sent instead of 100
    // Continue, and the connection ends rather than waiting for the five body bytes.
    const std::string reply =
        Exchange("GET /basic/a HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed);
}

// After a refusal, a chunked body that keeps coming is read past only within the connection's bounds,
// which then ends: nothing the client sends after them is read, as body or as request.
TEST_F(AuthenticationTest, RefusedChunkedBodyThatKeepsComingEndsTheConnection) {
    StartProtected();
    // 64 << 20 is 67108864 bytes, the most the client will send.
    constexpr long long Most = 64LL << 20;
    RawClient client(port, 20000);
    ASSERT_TRUE(client.Send("GET /basic/a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Each piece is one chunk of 0x10000 = 65536 bytes, its size written in hex as "10000", 65545
    // bytes with its lines. The server must end the connection before the client has sent Most.
    const KaNuvServerTest::EndlessSend sent =
        KaNuvServerTest::SendUntilTheEnd(client, "10000\r\n" + std::string(0x10000, 'c') + "\r\n", Most);
    EXPECT_TRUE(sent.ended) << sent.sent << " bytes sent and read away";
    EXPECT_LT(sent.sent, Most);
    // The refusal is still the answer the client reads.
    EXPECT_EQ(sent.answer.rfind("HTTP/1.1 401 ", 0), 0u) << sent.answer;
}

// The body of a refused request is read away: a bare LF in a chunk-size line there, or a malformed
// trailer, ends the connection after the refusal, and the request behind it is not taken.
TEST_F(AuthenticationTest, ARefusedBodyWithABareLfInAChunkLineEndsTheConnection) {
    StartProtected();
    // The same bad bodies as in the HEAD test, but read away after a 401 instead of a 200.
    std::vector<std::string> bodies = {"2;\nxx\r\n0\r\n\r\n", "2\nxx\r\n0\r\n\r\n"};
    bodies.insert(bodies.end(), std::begin(BadTrailerBodies), std::end(BadTrailerBodies));
    for (const std::string& body : bodies) {
        bool closed = false;
        const std::string reply = Exchange("GET /basic/a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                               std::string(body) + "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
                                           &closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << body << reply;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << body << reply;
        EXPECT_TRUE(closed) << body;
    }
}

TEST_F(AuthenticationTest, Http10RefusalClosesTheConnection) {
    StartProtected();
    bool closed = false;
    // An HTTP/1.0 refusal is closed, and the failure text names the version.
    const std::string reply = Exchange("GET /basic/a HTTP/1.0\r\n\r\n", &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Ended("HTTP version 1.0"));
}

// SSL and plain HTTP on one port.

class SslOnOnePortTest : public HttpServerConnectionTest {
protected:
    void SetUp() override {
        HttpServerConnectionTest::SetUp();
        if (!Have("openssl")) GTEST_SKIP() << "openssl is missing";
        KaSecTest::TestPki::NodeSpec spec("server-node");
        spec.ipAddresses = {"127.0.0.1"};
        serverNode = pki.Issue(spec);
        clientNode = pki.Issue("client-node");
    }
    // Adds the server's certificate, key and CA file to the given settings. The same CA file lets
    // curl and openssl verify the server.
    void StartSsl(std::vector<std::pair<std::string, std::string>> settings = {}) {
        settings.emplace_back("SSL_OWN_CERTIFICATE_FILENAME", serverNode.certificateFile);
        settings.emplace_back("SSL_PRIVATE_KEY_FILENAME", serverNode.keyFile);
        settings.emplace_back("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile());
        Start(settings);
    }
    // Runs curl over https and trusts only the test CA. Any extra options go before the URL.
    KaNuvServerTest::ProcessResult Curl(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"curl", "-s", "--cacert", pki.GetCaFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Url(port, path, "https"));
        return KaNuvServerTest::Run(args);
    }

    KaSecTest::TestPki pki;
    // ASessionOfOtherSettingsIsNotResumed reassigns it to restart the server with another
    // certificate.
    KaSecTest::TestPki::Node serverNode;
    KaSecTest::TestPki::Node clientNode;
};

TEST_F(SslOnOnePortTest, CurlOpensslAndPlainShareThePort) {
    StartSsl();
    auto tls = Curl("/secure");
    EXPECT_EQ(tls.out, "GET /secure 0\n") << tls.err;
    // Plain HTTP on the same port right after a TLS request.
    auto plain = KaNuvServerTest::Run({"curl", "-s", Url(port, "/plain")});
    EXPECT_EQ(plain.out, "GET /plain 0\n");
    // s_client sends the request from its input, and -verify_return_error makes a failed
    // verification end the run.
    auto sclient = KaNuvServerTest::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                         "-CAfile", pki.GetCaFile(), "-verify_return_error", "-quiet"},
                                        30000, "GET /via-openssl HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(sclient.out.find("HTTP/1.1 200 OK"), std::string::npos) << sclient.err;
    EXPECT_NE(sclient.out.find("GET /via-openssl 0\n"), std::string::npos);
}

// Over TLS as in plain: framing two readers take apart differently gets 400 and the end of the
// connection, and the request behind it is never taken.
TEST_F(SslOnOnePortTest, EmptyFramingFieldsAndBadChunkLinesGet400AndACloseOverTls) {
    StartSsl();
    // Each bad framing, with the request behind it, goes over one TLS connection. timedOut means
    // the server left that connection open.
    for (const std::string& head : BadFramings) {
        auto r = KaNuvServerTest::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                       "-CAfile", pki.GetCaFile(), "-verify_return_error", "-quiet"},
                                      30000, head + "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(r.out.rfind("HTTP/1.1 400 ", 0), 0u) << head << r.out << r.err;
        EXPECT_EQ(r.out.find("smuggled"), std::string::npos) << head << r.out;
        EXPECT_FALSE(r.timedOut) << "the connection stayed open after: " << head;
    }
}

// Sessions resume: `openssl s_client -reconnect` connects six times, and the five after the first
// resume the first one's session. (Its reconnections leave before a TLS 1.3 ticket is read, with any
// server: TLS 1.2 here; the tests below resume TLS 1.3 sessions.)
TEST_F(SslOnOnePortTest, OpensslReconnectResumesTheSession) {
    StartSsl();
    // Empty input. Each of the six connections reports New or Reused, and five Reused lines must
    // appear.
    auto r = KaNuvServerTest::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                   pki.GetCaFile(), "-verify_return_error", "-reconnect", "-tls1_2"},
                                  30000, "");
    size_t reused = 0;
    // Counts the lines that start with "Reused, " in the output.
    for (size_t at = r.out.find("\nReused, "); at != std::string::npos; at = r.out.find("\nReused, ", at + 1)) ++reused;
    EXPECT_EQ(reused, 5u) << r.out << r.err;
}

// A resumed session brings the client's certificate along: the accepted core IDs are checked on
// it as after a full handshake, both ways.
TEST_F(SslOnOnePortTest, AcceptedCoreIdsCheckTheClientOfAResumedSession) {
    // The session file written by the first connection and read by the later ones.
    const std::string session = KaNuvHttpTest::TestRoot() + "/client-node.session";
    const std::string request = "GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // -ign_eof keeps s_client reading after the request is sent, so the reply is captured.
    const auto connect = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-CAfile",
                                         pki.GetCaFile(),
                                         "-verify_return_error",
                                         "-ign_eof"};
        args.insert(args.end(), extra.begin(), extra.end());
        return KaNuvServerTest::Run(args, 30000, request);
    };
    StartSsl({{"ACCEPT_KACOREIDS", "client-node"}});
    // A full handshake with the client certificate, saving the session to the file.
    auto full = connect({"-cert", clientNode.certificateFile, "-key", clientNode.keyFile, "-sess_out", session});
    ASSERT_NE(full.out.find("GET /again 0\n"), std::string::npos) << full.out << full.err;

    // The same settings again, as a restarted server has them: the session resumes, without a
    // certificate sent, and its client is admitted by the core ID of the certificate it had.
    loop.reset();
    // Start builds a fresh server from the same settings. Resetting the loop first stops the old
    // server serving.
    StartSsl({{"ACCEPT_KACOREIDS", "client-node"}});
    auto admitted = connect({"-sess_in", session});
    EXPECT_NE(admitted.out.find("\nReused, "), std::string::npos) << admitted.out;
    EXPECT_NE(admitted.out.find("GET /again 0\n"), std::string::npos) << admitted.out << admitted.err;
    // No entry 92 is logged, because the resumed client was admitted.
    EXPECT_EQ(log.Count(92), 0) << log.All();

    // Once that core ID is no longer accepted, the resumed session is refused as a new one would be.
    loop.reset();
    StartSsl({{"ACCEPT_KACOREIDS", "someone-else"}});
    auto refused = connect({"-sess_in", session});
    EXPECT_NE(refused.out.find("\nReused, "), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("GET /again 0\n"), std::string::npos) << refused.out;
    // Entry 92 is logged once for the refusal, although the session still resumed at the TLS
    // level.
    EXPECT_EQ(log.Count(92), 1) << log.All();
}

// A session never crosses settings: offered to a server with another certificate, it gets a full
// handshake, and the request is served.
TEST_F(SslOnOnePortTest, ASessionOfOtherSettingsIsNotResumed) {
    const std::string session = KaNuvHttpTest::TestRoot() + "/other-settings.session";
    const std::string request = "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const auto connect = [&](const std::string& option) {
        return KaNuvServerTest::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                     pki.GetCaFile(), "-verify_return_error", "-ign_eof", option, session},
                                    30000, request);
    };
    StartSsl();
    // Saves the session from the first server.
    ASSERT_NE(connect("-sess_out").out.find("GET /other 0\n"), std::string::npos);
    loop.reset();
    KaSecTest::TestPki::NodeSpec spec("second-server-node");
    spec.ipAddresses = {"127.0.0.1"};
    // A new certificate for the same address, so the restarted server has other settings.
    serverNode = pki.Issue(spec);
    StartSsl();
    auto other = connect("-sess_in");
    // The offered session isn't resumed: a full handshake takes place and the request is still
    // served.
    EXPECT_NE(other.out.find("\nNew, "), std::string::npos) << other.out;
    EXPECT_EQ(other.out.find("\nReused, "), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("GET /other 0\n"), std::string::npos) << other.out << other.err;
}

TEST_F(SslOnOnePortTest, EnforcementFromHttpNamespaceRefusesPlainSilently) {
    // With ALL in the nuv.http namespace, a plain request gets no reply and the connection just
    // ends. Entry 89 is logged once, and TLS is still served.
    keys.Set("nuv.http", "ENFORCE_SERVER_SSL", "ALL");
    StartSsl();
    ExpectSilentClose("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(log.Count(89), 1) << log.All();
    EXPECT_EQ(Curl("/ok").out, "GET /ok 0\n");
}

TEST_F(SslOnOnePortTest, EnforcementInTheCreatingConfigurationIsIgnored) {
    // The same setting among the server's own settings has no effect, so plain HTTP is served.
    StartSsl({{"ENFORCE_SERVER_SSL", "ALL"}});
    EXPECT_EQ(KaNuvServerTest::Run({"curl", "-s", Url(port, "/plain")}).out, "GET /plain 0\n");
}

TEST_F(SslOnOnePortTest, AcceptedCoreIdsCheckTheVerifiedPeer) {
    // Only someone-else is accepted, so the verified client-node certificate is refused and entry
    // 92 logged. After a restart that accepts client-node, the same certificate is served.
    StartSsl({{"ACCEPT_KACOREIDS", "someone-else"}});
    auto refused = Curl("/x", {"--cert", clientNode.certificateFile, "--key", clientNode.keyFile});
    EXPECT_NE(refused.out, "GET /x 0\n");
    EXPECT_EQ(log.Count(92), 1) << log.All();
    loop.reset();
    StartSsl({{"ACCEPT_KACOREIDS", "client-node"}});
    auto admitted = Curl("/x", {"--cert", clientNode.certificateFile, "--key", clientNode.keyFile});
    EXPECT_EQ(admitted.out, "GET /x 0\n") << admitted.err;
}

TEST_F(SslOnOnePortTest, StalledHandshakeIsCutAfterItsTimeOut) {
    StartSsl({{"SSL_HANDSHAKE_TIMEOUT", "300"}});
    RawClient client(port, 10000);
    // Eleven bytes that start a handshake the client never finishes.
    client.Send(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    // The server must cut the connection well within five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    loop->Stop();  // the time limit closes the socket before the failure is logged
    EXPECT_EQ(log.Count(90), 1) << log.All();
}

TEST_F(SslOnOnePortTest, HandshakeFailuresAreLoggedOnlyWhenAsked) {
    // The same stalled handshake, started with six bytes, but with LOG_SSL_WARNING false: the
    // connection is cut and no entry 90 is logged.
    StartSsl({{"SSL_HANDSHAKE_TIMEOUT", "300"}, {"LOG_SSL_WARNING", "false"}});
    RawClient client(port, 10000);
    client.Send(std::string("\x16\x03\x01\x00\xc8\x01", 6));
    bool closed = false;
    client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    loop->Stop();
    EXPECT_EQ(log.Count(90), 0) << log.All();
}

TEST_F(SslOnOnePortTest, VerifiedPeerIdAndOwnIdAsSender) {
    server = MakeServer({{"SSL_OWN_CERTIFICATE_FILENAME", serverNode.certificateFile},
                         {"SSL_PRIVATE_KEY_FILENAME", serverNode.keyFile},
                         {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}},
                        "");
    port = server.GetPort();
    // The handler writes back the originator ID, whether it was verified, and whether the
    // connection is authenticated.
    loop = std::make_unique<ServeLoop>(server, [](KaNuvHttp::HttpInputRequest& request) {
        const std::string text = std::string(request.GetOriginatorID()) + " " +
                                 (request->IsOriginatorVerified() ? "verified" : "claimed") + " " +
                                 (request.Authenticated() ? "ssl" : "plain");
        auto response = request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.Write(text.data(), static_cast<int>(text.size()));
        response.Close();
    });
    // With a client certificate, the verified ID wins over the forged SenderID field, and the
    // reply names the server's own ID in its senderid field.
    auto withCert = Curl(
        "/id", {"-i", "--cert", clientNode.certificateFile, "--key", clientNode.keyFile, "-H", "SenderID: forged"});
    EXPECT_NE(withCert.out.find("client-node verified ssl"), std::string::npos) << withCert.out << withCert.err;
    EXPECT_NE(withCert.out.find("senderid: server-node"), std::string::npos) << withCert.out;
    EXPECT_EQ(server->GetSenderID(), "server-node");
    // Over plain HTTP the SenderID field is taken as a claimed ID.
    auto plain = KaNuvServerTest::Run({"curl", "-s", "-H", "SenderID: claimed-node", Url(port, "/id")});
    EXPECT_EQ(plain.out, "claimed-node claimed plain");
    // A peer with this node's own core ID speaks for another sender: its "SenderID" counts.
    keys.Set("sec.core", "CORE_ID", "client-node");
    // The own core ID now equals the client's, so its SenderID field is used, reported as claimed
    // even over TLS.
    auto own =
        Curl("/id", {"--cert", clientNode.certificateFile, "--key", clientNode.keyFile, "-H", "SenderID: relayed"});
    EXPECT_EQ(own.out, "relayed claimed ssl") << own.err;
}

}  // namespace

// A connection in reverse-channel mode stays open when closed and is closed again once it leaves
// that mode: the server counts it out once, so MAX_CONNECTIONS keeps its meaning.
TEST(HttpServerConnectionCountTest, AConnectionLeavesTheServersCountOnce) {
    // No loop runs: the connection is built straight from the server with an empty Connection_t
    // and a null third argument.
    HttpServer server = MakeServer();
    const int before = server->GetOpenConnectionNumber();
    {
        KaNuvHttp::HttpServerConnection connection =
            KaNuvHttp::HttpServerConnectionImpl::New(server, KaPaxIo::Connection_t(), nullptr);
        // Creating a connection adds one to the server's open count.
        EXPECT_EQ(server->GetOpenConnectionNumber(), before + 1);
        connection->SetRcMode(true);
        // In rc mode Close leaves the connection open but counts it out of the server once; the
        // second Close doesn't count it out again.
        connection->Close();
        connection->Close();
        EXPECT_EQ(server->GetOpenConnectionNumber(), before);
        connection->SetRcMode(false);
        // After leaving rc mode, two more Close calls close the connection without counting it out
        // a second time.
        connection->Close();
        connection->Close();
        EXPECT_EQ(server->GetOpenConnectionNumber(), before);
    }
    // Destroying the connection at the end of the block also leaves the count unchanged.
    EXPECT_EQ(server->GetOpenConnectionNumber(), before);
}
