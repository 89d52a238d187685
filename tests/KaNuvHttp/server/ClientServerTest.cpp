// The client of this library against the server of this library over loopback:
// body encodings in both directions, keep-alive across bodiless answers and
// 100-continue, connections marked to close, and the same exchange over TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvHttp/support/WireTap.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "KaSecIo/XORInputStream.h"
#include "platform/KaSec/TestPki.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpHeaderKey;
using KaNuvHttp::HttpInputRequest;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttp::HttpOutputResponse;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaNuvServerTest::ServeLoop;
using KaNuvServerTest::WireTap;

namespace {

// Also the largest body sent; at 1048576 bytes it spans many of the 50000-byte writes in Send and
// the 65536-byte writes in Handle.
constexpr int MiB = 1024 * 1024;

// Deterministic for a given seed, so a test can rebuild what the handler sends: the handler always
// uses seed 7, and the tests call RandomBytes(N, 7) to get the expected answer.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator() & 0xff);
    return out;
}

// Bodies are compared by digest so that a mismatch prints 64 hex characters instead of megabytes.
// Each byte becomes two lowercase digits, high half first: 0xa5 gives "a5".
std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

// The zlib-format stream `data` inflated to exactly `expectedSize` bytes, or "<not zlib>".
std::string Uncompress(const std::string& data, size_t expectedSize) {
    // The output buffer is sized to exactly the expected length. If the inflated stream is longer,
    // uncompress fails; if it is shorter, the size check catches it. Either way the marker string
    // is returned, so the digest comparison fails instead of throwing.
    std::string out(expectedSize, '\0');
    uLongf size = static_cast<uLongf>(expectedSize);
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                              static_cast<uLong>(data.size()));
    if (rc != Z_OK || size != expectedSize) return "<not zlib>";
    return out;
}

std::string XorDecode(const std::string& data) {
    // Reads the encoded wire body back through XORInputStream until Read reports end with a
    // negative count, giving the plain bytes.
    KaSecIo::XORInputStream decoded(KaPaxIo::CharArrayInputStream_t(data.data(), static_cast<int>(data.size())));
    std::string plain;
    char buffer[16384];
    for (int n; (n = decoded.Read(buffer, sizeof buffer)) >= 0;) plain.append(buffer, static_cast<size_t>(n));
    return plain;
}

std::string Lower(std::string text) {
    // Each char goes through unsigned char, because std::tolower is undefined for negative values
    // other than EOF, and random bytes produce such values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A field's value in a head, its name matched without regard to case; "" when absent.
std::string FieldOf(const std::string& head, const std::string& name) {
    // The search runs on a lowered copy of the same length, so its offsets still index the
    // original head, and the value is cut from the original with its case kept. The leading "\r\n"
    // means only a name at the start of a line matches, never text inside the status line. Only
    // the first occurrence counts.
    const std::string lower = Lower(head);
    size_t at = lower.find("\r\n" + Lower(name) + ":");
    if (at == std::string::npos) return std::string();
    // Skips the CRLF, the name and the colon. For "\r\nContent-Length: 5\r\n" with the
    // 14-character name, at moves 17 past the CR onto the space, the loop skips the space, and the
    // value is "5".
    at += name.size() + 3;
    while (at < head.size() && head[at] == ' ') ++at;
    return head.substr(at, head.find("\r\n", at) - at);
}

// One message as it crossed the wire: its head and its body with the framing removed.
struct WireMessage {
    std::string head;
    std::string body;
};

// The message at `at` in `raw`; moves `at` past it. Interim answers and answers to HEAD
// have no body; otherwise a chunked or fixed-length body is taken off.
WireMessage NextMessage(const std::string& raw, size_t& at, bool bodiless = false) {
    WireMessage m;
    // The head is taken through its blank line, and the body starts right after it.
    const size_t end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos) throw std::runtime_error("no complete head on the wire");
    m.head = raw.substr(at, end + 4 - at);
    at = end + 4;
    // The caller passes bodiless for answers to HEAD, which can carry a length without any body
    // bytes; a 100 interim answer is recognised from its first 12 characters.
    if (bodiless || m.head.compare(0, 12, "HTTP/1.1 100") == 0) return m;
    if (Lower(FieldOf(m.head, "transfer-encoding")) == "chunked") {
        for (;;) {
            const size_t lineEnd = raw.find("\r\n", at);
            if (lineEnd == std::string::npos) throw std::runtime_error("chunk size line cut off");
            // The size line is hexadecimal. std::stoul stops at the first non-hex character, so
            // any extension after the size is ignored.
            const size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
            at = lineEnd + 2;
            if (size == 0) {
                // The trailer, up to its empty line.
                while (raw.compare(at, 2, "\r\n") != 0) at = raw.find("\r\n", at) + 2;
                at += 2;
                return m;
            }
            m.body += raw.substr(at, size);
            // Steps over the chunk data and the CRLF that ends it.
            at += size + 2;
        }
    }
    // With neither chunking nor a length (as for 204 or 304), the body stays empty and at stays at
    // the end of the head.
    const std::string length = FieldOf(m.head, "content-length");
    if (!length.empty()) {
        const size_t n = std::stoul(length);
        m.body = raw.substr(at, n);
        at += n;
    }
    return m;
}

// What the handlers saw of one request.
struct Seen {
    std::string method;
    std::string path;
    std::string bodySha;
    size_t bodySize = 0;
    // Set when the handler sees either an internal field or an Expect header; the tests require it
    // to stay false.
    bool markerVisible = false;
};

// Whether a header set shows a field the library keeps to itself.
template <class Message>
bool ShowsMarker(Message& message) {
    // Looks for the internal fields both through GetHeader and by walking the listed names in
    // lower case, so a field that shows up either way is caught.
    static const char* const markers[] = {"contenttypenuvinternal", "acceptnuvinternal"};
    for (const char* m : markers) {
        if (message.GetHeader(HttpHeaderKey(m)) != nullptr) return true;
    }
    for (int i = 0; i < message.GetHeaderCount(); ++i) {
        const std::string name = Lower(message.GetHeaderKey(i).GetName());
        if (name == "contenttypenuvinternal" || name == "acceptnuvinternal") return true;
    }
    return false;
}

class ClientServerTest : public KaNuvHttpTest::ClientFixture {
protected:
    void TearDown() override {
        // The loop's handler calls back into this fixture, so it is destroyed before the base
        // class tears down.
        loop.reset();
        KaNuvHttpTest::ClientFixture::TearDown();
    }
    void Start(std::vector<std::pair<std::string, std::string>> settings = {}) {
        server = KaNuvServerTest::MakeServer(std::move(settings));
        // The port is taken before the loop starts; tests that tap the wire put the WireTap on
        // this port and send to tap.Port() instead.
        serverPort = server.GetPort();
        loop = std::make_unique<ServeLoop>(server, [this](HttpInputRequest& request) { Handle(request); });
    }
    // Paths: "/204" and "/304" answer without a body; "/bytes/N" answers N random bytes
    // (for HEAD only their length); "/close" echoes and ends the connection; any other
    // path echoes the request body.
    void Handle(HttpInputRequest& request) {
        std::string body;
        char buffer[16384];
        // The whole body is drained until Read returns a negative count before any answer is made.
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
        const std::string path = request.GetURI().GetPath().Std();
        {
            // The handler runs on the serve loop's side while the test reads Requests(), so seen
            // is only touched under seenMutex.
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(Seen{request.GetMethod().GetName(), path, Sha256Hex(body), body.size(),
                                ShowsMarker(request) || request.GetHeader(HttpHeaderKey("expect")) != nullptr});
        }
        if (path == "/204" || path == "/304") {
            // 204 and 304 are closed without a body length or a write, so no body goes out.
            request
                .CreateResponse(HttpStatus(path == "/204" ? HttpStatusTable::NoContent : HttpStatusTable::NotModified))
                .Close();
            return;
        }
        // substr(7) skips "/bytes/", so "/bytes/10" answers RandomBytes(10, 7).
        const std::string answer = path.rfind("/bytes/", 0) == 0 ? RandomBytes(std::stoul(path.substr(7)), 7) : body;
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        if (path == "/close") response.SetConnectionClose();
        // The length is set even for HEAD, so its head still states it; only the writes are
        // skipped.
        response.SetBodyLength(static_cast<int>(answer.size()));
        if (!(request.GetMethod() == KaNuvHttp::HttpMethodTable::HEAD)) {
            // Written in 65536-byte pieces: a 1 MiB answer becomes 16 writes.
            for (size_t at = 0; at < answer.size(); at += 65536) {
                const size_t n = std::min<size_t>(65536, answer.size() - at);
                response.Write(answer.data() + at, static_cast<int>(n));
            }
        }
        response.Close();
    }
    std::vector<Seen> Requests() {
        std::lock_guard<std::mutex> lock(seenMutex);
        // A copy is returned, so the caller can walk it without holding the lock.
        return seen;
    }
    static std::string Url(int port, const std::string& path, const char* scheme = "http") {
        return KaNuvServerTest::Url(port, path, scheme);
    }
    // Sends `body` (in pieces, so that the stream sees several writes) and returns the response.
    static HttpInputResponse Send(const HttpClient& client, HttpMethod method, const std::string& url,
                                  const std::string& body, const char* accept = nullptr) {
        HttpOutputRequest request = client.CreateRequest(method, KaPaxNet::URI_t(url.c_str()));
        if (accept) request.SetHeader(HttpHeaderKey("acceptnuvinternal"), accept);
        // A 1048576-byte body goes out as 20 writes of 50000 bytes and one of 48576. An empty body
        // gets no write at all before ReceiveResponse.
        for (size_t at = 0; at < body.size(); at += 50000) {
            const size_t n = std::min<size_t>(50000, body.size() - at);
            request.Write(body.data() + at, static_cast<int>(n));
        }
        return request.ReceiveResponse();
    }

    KaNuvHttp::HttpServer server;
    int serverPort = 0;
    std::unique_ptr<ServeLoop> loop;
    std::mutex seenMutex;
    std::vector<Seen> seen;
};

// Encodings of bodies in both directions.

struct EncodingCase {
    const char* setting;  // CONTENT_ENCODING of the client
    const char* marker;   // its name on the wire
    size_t size;
};

// Lets gtest print a case as, for example, "gzip_8192".
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.marker << "_" << c.size; }

class ClientServerEncodingTest : public ClientServerTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(ClientServerEncodingTest, RequestAndResponseBodiesArriveWholeAndEncodedOnTheWire) {
    const EncodingCase c = GetParam();
    Start();
    // The tap sits between client and server and records the bytes of each connection in both
    // directions; the client is pointed at tap.Port().
    WireTap tap(serverPort);
    // Set in the configuration before MakeClient creates the client.
    configuration.SetAttrValue("CONTENT_ENCODING", c.setting);
    HttpClient client = MakeClient(true);
    // The seed is the size plus one, so each size gets its own payload.
    const std::string payload = RandomBytes(c.size, static_cast<unsigned>(c.size) + 1);
    HttpInputResponse response = Send(client, HttpMethod::POST, Url(tap.Port(), "/echo"), payload);
    EXPECT_STREQ(response.GetStatus().GetCode(), "200");
    EXPECT_FALSE(ShowsMarker(response));
    const std::string answer = ReadAll(response);
    response.Close();
    EXPECT_EQ(answer.size(), c.size);
    EXPECT_EQ(Sha256Hex(answer), Sha256Hex(payload));
    const std::vector<Seen> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bodySize, c.size);
    EXPECT_EQ(requests[0].bodySha, Sha256Hex(payload));
    EXPECT_FALSE(requests[0].markerVisible);

    // The wire: both bodies in the named encoding, none for an empty body.
    ASSERT_EQ(tap.Connections(), 1);
    // Sent holds what the client wrote, received what the server wrote back, both on the single
    // connection.
    const std::string sent = tap.Sent(0), received = tap.Received(0);
    size_t at = 0;
    const WireMessage request = NextMessage(sent, at);
    at = 0;
    WireMessage reply = NextMessage(received, at);
    // An interim 100 answer may come before the real one; it is skipped.
    if (reply.head.compare(0, 12, "HTTP/1.1 100") == 0) reply = NextMessage(received, at);
    if (c.size == 0) {
        // A request closed without a write has an empty body, sent as such and unencoded.
        EXPECT_EQ(FieldOf(request.head, "contenttypenuvinternal"), "");
        EXPECT_EQ(FieldOf(request.head, "content-length"), "0");
    } else {
        EXPECT_EQ(FieldOf(request.head, "contenttypenuvinternal"), c.marker);
    }
    const bool gzip = std::string(c.marker) == "gzip";
    if (gzip && c.size > 0) {
        // The gzip setting goes out labelled deflate, and its body must inflate as a zlib stream
        // to exactly the payload.
        EXPECT_EQ(FieldOf(request.head, "content-encoding"), "deflate");
        EXPECT_EQ(Sha256Hex(Uncompress(request.body, c.size)), Sha256Hex(payload));
    } else if (c.size > 0) {
        EXPECT_EQ(Sha256Hex(XorDecode(request.body)), Sha256Hex(payload));
    }
    if (c.size == 0) {
        // An answer known to be empty goes without an encoding.
        EXPECT_EQ(FieldOf(reply.head, "contenttypenuvinternal"), "");
        EXPECT_EQ(FieldOf(reply.head, "content-length"), "0");
        return;
    }
    EXPECT_EQ(FieldOf(reply.head, "contenttypenuvinternal"), c.marker);
    // The encoded answer must go chunked, even though the handler set a body length.
    EXPECT_EQ(Lower(FieldOf(reply.head, "transfer-encoding")), "chunked");
    if (gzip) {
        EXPECT_EQ(Sha256Hex(Uncompress(reply.body, c.size)), Sha256Hex(payload));
    } else {
        EXPECT_EQ(Sha256Hex(XorDecode(reply.body)), Sha256Hex(payload));
        // Only from 8 bytes on must the encoded wire bodies differ from the plain payload.
        if (c.size >= 8) {
            EXPECT_NE(request.body, payload);
            EXPECT_NE(reply.body, payload);
        }
    }
}

std::vector<EncodingCase> EncodingCases() {
    std::vector<EncodingCase> cases;
    // Empty, one byte, either side of 8192, and 1 MiB, each with both encodings: ten cases.
    for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{MiB}}) {
        cases.push_back({"GZIP", "gzip", size});
        cases.push_back({"XOR", "NUVBody", size});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Encodings, ClientServerEncodingTest, ::testing::ValuesIn(EncodingCases()),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) {
                             return std::string(info.param.marker) + "_" + std::to_string(info.param.size);
                         });

// A request without a body that accepts an encoding gets its answer in it.
TEST_F(ClientServerTest, AcceptedEncodingShapesTheAnswerToABodilessRequest) {
    Start();
    WireTap tap(serverPort);
    HttpClient client = MakeClient(true);
    // Seed 7 matches what the handler sends for "/bytes/N".
    const std::string expected = RandomBytes(MiB, 7);
    int exchanges = 0;
    for (const char* accept : {"gzip", "NUVBody"}) {
        SCOPED_TRACE(accept);
        HttpInputResponse response =
            Send(client, HttpMethod::GET, Url(tap.Port(), "/bytes/" + std::to_string(MiB)), "", accept);
        EXPECT_FALSE(ShowsMarker(response));
        EXPECT_EQ(Sha256Hex(ReadAll(response)), Sha256Hex(expected));
        response.Close();
        // Both exchanges share one connection, so the second answer sits behind the first in the
        // same received stream.
        ASSERT_EQ(tap.Connections(), 1);
        const std::string received = tap.Received(0);
        size_t at = 0;
        WireMessage reply = NextMessage(received, at);
        // Skips the answers of the earlier exchanges on this connection.
        for (int skip = 0; skip < exchanges; ++skip) reply = NextMessage(received, at);
        EXPECT_EQ(FieldOf(reply.head, "contenttypenuvinternal"), accept);
        const std::string decoded =
            std::string(accept) == "gzip" ? Uncompress(reply.body, expected.size()) : XorDecode(reply.body);
        EXPECT_EQ(Sha256Hex(decoded), Sha256Hex(expected));
        ++exchanges;
    }
    for (const Seen& s : Requests()) EXPECT_FALSE(s.markerVisible) << s.path;
}

// Keep-alive.

TEST_F(ClientServerTest, BodilessAnswersAndContinueKeepOneConnectionUsable) {
    Start();
    WireTap tap(serverPort);
    HttpClient client = MakeClient(true);
    const std::string body = RandomBytes(20000, 3);
    auto exchange = [&](HttpMethod method, const std::string& path, const std::string& sent, const char* status,
                        const std::string& expected) {
        SCOPED_TRACE(path);
        HttpInputResponse response = Send(client, method, Url(tap.Port(), path), sent);
        EXPECT_STREQ(response.GetStatus().GetCode(), status);
        EXPECT_EQ(Sha256Hex(ReadAll(response)), Sha256Hex(expected));
        response.Close();
    };
    // Seven exchanges on one connection: the answers to HEAD, 204 and 304 carry no body, and the
    // two 20000-byte POSTs go through 100-continue; a later request only works if each of these
    // left the connection at a clean boundary.
    exchange(HttpMethod::GET, "/bytes/10", "", "200", RandomBytes(10, 7));
    exchange(HttpMethod::HEAD, "/bytes/5", "", "200", "");
    exchange(HttpMethod::POST, "/echo", body, "200", body);
    exchange(HttpMethod::GET, "/204", "", "204", "");
    exchange(HttpMethod::POST, "/echo", body, "200", body);
    exchange(HttpMethod::GET, "/304", "", "304", "");
    exchange(HttpMethod::GET, "/bytes/3", "", "200", RandomBytes(3, 7));
    EXPECT_EQ(loop->Connections(), 1);
    EXPECT_EQ(loop->Requests(), 7);
    ASSERT_EQ(tap.Connections(), 1);
    // The bodies went after the server's 100 Continue; the handler never saw the expectation.
    const std::string sent = tap.Sent(0), received = tap.Received(0);
    size_t at = 0;
    int expectations = 0;
    // Walks the seven requests on the wire; only the two POSTs carry "Expect: 100-continue".
    for (int i = 0; i < 7; ++i) {
        const WireMessage m = NextMessage(sent, at);
        if (FieldOf(m.head, "expect") == "100-continue") ++expectations;
    }
    EXPECT_EQ(expectations, 2);
    // Nothing is left after the seven requests, so every body went out exactly as framed.
    EXPECT_EQ(at, sent.size());
    int interim = 0;
    // Counts each "HTTP/1.1 100 Continue" line in the received bytes; there must be two, one for
    // each POST.
    for (size_t from = received.find("HTTP/1.1 100 Continue\r\n"); from != std::string::npos;
         from = received.find("HTTP/1.1 100 Continue\r\n", from + 1))
        ++interim;
    EXPECT_EQ(interim, 2);
    for (const Seen& s : Requests()) EXPECT_FALSE(s.markerVisible) << s.path;
}

TEST_F(ClientServerTest, AnswerMarkedToCloseMakesTheClientOpenANewConnection) {
    Start();
    HttpClient client = MakeClient(true);
    auto post = [&](const std::string& path) {
        HttpInputResponse response = Send(client, HttpMethod::POST, Url(serverPort, path), "abc");
        std::string answer = ReadAll(response);
        const std::string connection =
            response.GetHeader(HttpHeaderKey("Connection")) ? response.GetHeader(HttpHeaderKey("Connection")) : "";
        response.Close();
        return answer + "|" + Lower(connection);
    };
    EXPECT_EQ(post("/a"), "abc|");
    EXPECT_EQ(post("/close"), "abc|close");
    // After an answer marked to close, the client keeps no pooled connection.
    EXPECT_EQ(client->GetPooledCount(), 0);
    EXPECT_EQ(post("/b"), "abc|");
    EXPECT_EQ(post("/c"), "abc|");
    // The close forced a second connection; "/b" and "/c" share it, and it is pooled again
    // afterwards.
    EXPECT_EQ(loop->Connections(), 2);
    EXPECT_EQ(loop->Requests(), 4);
    EXPECT_EQ(client->GetPooledCount(), 1);
}

// TLS.

TEST_F(ClientServerTest, EncodedBodiesAndKeepAliveOverTls) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("server-node");
    spec.ipAddresses = {"127.0.0.1"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    Start({{"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
           {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
           {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}});
    // The client trusts the same test CA that issued the server's certificate.
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
    HttpClient client = MakeClient(true);
    const std::string payload = RandomBytes(MiB, 11);
    for (int i = 0; i < 3; ++i) {
        HttpInputResponse response = Send(client, HttpMethod::POST, Url(serverPort, "/echo", "https"), payload);
        EXPECT_TRUE(response.Authenticated());
        // The originator is the name the certificate was issued for.
        EXPECT_STREQ(response.GetOriginatorID(), "server-node");
        EXPECT_FALSE(ShowsMarker(response));
        EXPECT_EQ(Sha256Hex(ReadAll(response)), Sha256Hex(payload));
        response.Close();
    }
    // All three 1 MiB exchanges over TLS reuse a single connection.
    EXPECT_EQ(loop->Connections(), 1);
    for (const Seen& s : Requests()) {
        EXPECT_EQ(s.bodySha, Sha256Hex(payload));
        EXPECT_FALSE(s.markerVisible);
    }
}

}  // namespace

namespace {

// A relay: a front server forwards each request to the back server (the fixture's) through the
// outgoing request it files with the incoming one, and answers with what came back.
TEST_F(ClientServerTest, ForwardRequestRelaysToTheBackServer) {
    Start();
    HttpClient client = MakeClient(true);
    // The trace mask is raised to 9 here and put back at 615, so the SetForwardRequest line is
    // captured without leaving the change behind.
    const unsigned mask = KaPaxTrc::TraceRegistry_t::Instance().GetMask("nuv.http.server");
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http.server", 9);
    KaPaxTrc::TraceCapture_t trace;
    std::mutex checks;
    std::vector<std::string> failures;
    // Checks made in the relay handler are recorded under a mutex and compared on the test thread
    // at 616.
    auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        std::lock_guard<std::mutex> lock(checks);
        failures.push_back(what);
    };
    KaNuvHttp::HttpServer front = KaNuvServerTest::MakeServer();
    ServeLoop relay(front, [&](HttpInputRequest& request) {
        // The implementation pointer gives access to the forward request, which the public request
        // type does not expose.
        KaNuvHttp::HttpInputRequestImpl* incoming = request.operator->();
        check(incoming->GetForwardRequest().IsNull(), "a forward request before one was set");
        HttpOutputRequest out = client.CreateRequest(
            request.GetMethod(), KaPaxNet::URI_t(Url(serverPort, request.GetURI().GetPath().Std()).c_str()));
        incoming->SetForwardRequest(out);
        HttpOutputRequest forward = incoming->GetForwardRequest();
        check(forward == out, "the forward request is not the one set");
        char buffer[4096];
        // The incoming body is copied into the forward request piece by piece until Read returns a
        // negative count.
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) forward.Write(buffer, n);
        HttpInputResponse answer = forward.ReceiveResponse();
        const std::string body = ReadAll(answer);
        answer.Close();
        HttpOutputResponse response = request.CreateResponse(answer.GetStatus());
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
        // Done must clear the forward request; this is checked right after.
        incoming->Done();
        check(incoming->GetForwardRequest().IsNull(), "Done kept the forward request");
    });
    const std::string body = RandomBytes(30000, 11);
    // A second client, separate from the one the relay uses, sends to the front server.
    HttpInputResponse response = Send(MakeClient(true), HttpMethod::POST, Url(front.GetPort(), "/relayed"), body);
    EXPECT_STREQ(response.GetStatus().GetCode(), "200");
    EXPECT_EQ(Sha256Hex(ReadAll(response)), Sha256Hex(body));
    response.Close();
    // The relay is stopped before the results are read, so the handler has finished and all
    // failures are in.
    relay.Stop();
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http.server", mask);
    EXPECT_EQ(failures, std::vector<std::string>());
    // The back server saw exactly one request, on the relayed path.
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].path, "/relayed");
    int traced = 0;
    for (const auto& line : trace.Lines())
        if (line.text.rfind("HttpInputRequestImpl::SetForwardRequest(): http://127.0.0.1:", 0) == 0) ++traced;
    EXPECT_EQ(traced, 1);
}

}  // namespace
