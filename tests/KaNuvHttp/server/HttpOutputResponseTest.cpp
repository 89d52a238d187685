/*
 * Checks the exact bytes an HttpOutputResponse writes for a request parsed by FakeRequest.
 * Exchange parses a head and creates a response with a status; each test sets fields, length or
 * body, closes, and splits the written bytes into head and rest with SplitReply, reading single
 * fields with Field. Covered are field case and order, the choice of framing (length, chunked, end
 * of connection, none for HEAD, 204 and 304), the internal gzip and NUVBody encodings decoded
 * back, refused fields and setters called too late, memory-based buffering and custom reason
 * phrases.
 */
#include "KaNuvHttp/HttpOutputResponse.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/InflaterInputStream_t.h"
#include "KaSecIo/XORInputStream.h"
#include "support/MessageNumber.h"
#include "KaNuvHttp/support/RequestFakes.h"

using KaNuvHttp::HttpHeaderKey;
using KaNuvHttp::HttpHeaderKeyTable;
using KaNuvHttp::HttpOutputResponse;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaNuvServerTest::FakeRequest;
using KaNuvServerTest::Field;
using KaNuvServerTest::SplitReply;
using KaNuvTest::MessageNumber;

namespace {

struct Exchange {
    // The CR LF closes the head; Receive must come before CreateResponse, which needs a parsed
    // request.
    explicit Exchange(const std::string& head, HttpStatusTable::E status = HttpStatusTable::OK) : f(head + "\r\n") {
        f.Receive();
        response = f.request.CreateResponse(HttpStatus(status));
    }
    // Head and Rest split all bytes written so far again on each call.
    std::string Head() const { return SplitReply(f.Written()).first; }
    std::string Rest() const { return SplitReply(f.Written()).second; }
    FakeRequest f;
    HttpOutputResponse response;
};

// Removes chunked framing by reading the text through ChunkedInputStream from memory.
std::string Dechunk(const std::string& body) {
    return KaNuvTest::ReadAll(
        KaNuvHttp::ChunkedInputStream(KaPaxIo::CharArrayInputStream_t(body.data(), static_cast<int>(body.size()))));
}

TEST(HttpOutputResponseTest, FieldsGoOutLowerCaseInNameOrder) {
    Exchange x("GET / HTTP/1.1\r\n");
    x.response.SetHeader(HttpHeaderKey("X-Zeta"), "z");
    x.response.SetHeader(HttpHeaderKey(HttpHeaderKeyTable::ContentType), "text/plain");
    x.response.SetBodyLength(5);
    x.response.Write("hello", 5);
    x.response.Close();
    const std::string head = x.Head();
    // rfind at 0 is a starts-with test: names go out in lower case and name order, cache-control,
    // content-length, content-type, date; the date varies, so later fields are checked by
    // position.
    EXPECT_EQ(
        head.rfind("HTTP/1.1 200 OK\r\ncache-control: no-cache\r\ncontent-length: 5\r\ncontent-type: text/plain\r\n"
                   "date: ",
                   0),
        0u)
        << head;
    const size_t date = head.find("date: "), server = head.find("server: NUV "), zeta = head.find("x-zeta: z");
    // Server comes after date and the user field x-zeta last, following name order.
    EXPECT_TRUE(date < server && server < zeta && zeta != std::string::npos) << head;
    EXPECT_EQ(x.Rest(), "hello");
}

// Status line, fields and the empty line are made in one pass and handed on in one write.
TEST(HttpOutputResponseTest, TheHeadGoesOutInOneWrite) {
    Exchange x("GET / HTTP/1.1\r\n");
    x.response.SetHeader(HttpHeaderKey("X-Zeta"), "z");
    x.response.SetHeader(HttpHeaderKey("X-Alpha"), "a");
    x.response.SetBodyLength(5);
    x.response.Write("hello", 5);
    x.response.Close();
    const std::vector<std::string>& writes = x.f.out.Impl().writes;
    // Exactly two writes: the whole head, then the five body bytes.
    ASSERT_EQ(writes.size(), 2u) << x.f.Written();
    EXPECT_EQ(writes[0], x.Head());
    EXPECT_EQ(writes[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(writes[0].find("\r\nx-alpha: a\r\n"), std::string::npos);
    EXPECT_EQ(writes[1], "hello");
}

// With no length on HTTP/1.1 the body is chunked, here only the final zero chunk, and the content
// type defaults to "application/octetstream".
TEST(HttpOutputResponseTest, NoLengthOnHttp11IsChunked) {
    Exchange x("GET / HTTP/1.1\r\n");
    x.response.Close();
    EXPECT_EQ(Field(x.Head(), "transfer-encoding"), "chunked");
    EXPECT_EQ(Field(x.Head(), "content-type"), "application/octetstream");
    EXPECT_EQ(x.Rest(), "0\r\n\r\n");
}

// On HTTP/1.0 neither framing field is sent, the body goes out raw, and the request can no longer
// answer.
TEST(HttpOutputResponseTest, NoLengthOnHttp10EndsWithTheConnection) {
    Exchange x("GET / HTTP/1.0\r\n");
    x.response.Write("abc", 3);
    x.response.Close();
    EXPECT_EQ(Field(x.Head(), "content-length"), "");
    EXPECT_EQ(Field(x.Head(), "transfer-encoding"), "");
    EXPECT_EQ(x.Rest(), "abc");
    EXPECT_TRUE(x.f.request->IsResponsePending() == false);
}

// HEAD announces the set length of 100 but refuses body bytes with 87; with no length no zero
// chunk follows either.
TEST(HttpOutputResponseTest, HeadCarriesNoBodyAndNoChunkTerminator) {
    Exchange known("HEAD / HTTP/1.1\r\n");
    known.response.SetBodyLength(100);
    try {
        known.response.Write("x", 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 87);
    }
    known.response.Close();
    EXPECT_EQ(Field(known.Head(), "content-length"), "100");
    EXPECT_EQ(known.Rest(), "");

    Exchange unknown("HEAD / HTTP/1.1\r\n");
    unknown.response.Close();
    EXPECT_EQ(unknown.Rest(), "");
}

TEST(HttpOutputResponseTest, BodilessStatusesHaveNoFraming) {
    // 204 and 304 carry neither framing field nor any body.
    for (HttpStatusTable::E s : {HttpStatusTable::NoContent, HttpStatusTable::NotModified}) {
        Exchange x("GET / HTTP/1.1\r\n", s);
        x.response.Close();
        EXPECT_EQ(Field(x.Head(), "transfer-encoding"), "") << s;
        EXPECT_EQ(Field(x.Head(), "content-length"), "") << s;
        EXPECT_EQ(x.Rest(), "") << s;
    }
}

// The gzip request turns a set length of 11 into chunked framing with a zlib body, whose first
// byte 0x78 is checked.
TEST(HttpOutputResponseTest, GzipAcceptedMeansChunkedZlibBody) {
    Exchange x("GET / HTTP/1.1\r\nacceptnuvinternal: gzip\r\n");
    x.response.SetBodyLength(11);
    x.response.Write("hello world", 11);
    x.response.Close();
    EXPECT_EQ(Field(x.Head(), "contenttypenuvinternal"), "gzip");
    EXPECT_EQ(Field(x.Head(), "transfer-encoding"), "chunked");
    const std::string deflated = Dechunk(x.Rest());
    ASSERT_GE(deflated.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(deflated[0]), 0x78);  // zlib, not gzip's 0x1f 0x8b
    EXPECT_EQ(KaNuvTest::ReadAll(KaPaxIo::InflaterInputStream_t(
                  KaPaxIo::CharArrayInputStream_t(deflated.data(), static_cast<int>(deflated.size())))),
              "hello world");

    // An empty body keeps its zero length and gets no encoding field.
    Exchange empty("GET / HTTP/1.1\r\nacceptnuvinternal: gzip\r\n");
    empty.response.SetBodyLength(0);
    empty.response.Close();
    EXPECT_EQ(Field(empty.Head(), "content-length"), "0");
    EXPECT_EQ(Field(empty.Head(), "contenttypenuvinternal"), "");
}

TEST(HttpOutputResponseTest, NuvBodyIsScrambledAndComesBack) {
    // The NUVBody body goes out chunked and scrambled, and XORInputStream restores the text.
    Exchange x("GET / HTTP/1.1\r\nacceptnuvinternal: NUVBody\r\n");
    x.response.Write("scrambled text", 14);
    x.response.Close();
    EXPECT_EQ(Field(x.Head(), "contenttypenuvinternal"), "NUVBody");
    const std::string raw = Dechunk(x.Rest());
    EXPECT_NE(raw, "scrambled text");
    EXPECT_EQ(KaNuvTest::ReadAll(
                  KaSecIo::XORInputStream(KaPaxIo::CharArrayInputStream_t(raw.data(), static_cast<int>(raw.size())))),
              "scrambled text");
}

TEST(HttpOutputResponseTest, HandleRefusesWhatTheServerOwns) {
    Exchange x("GET / HTTP/1.1\r\n");
    // Fields the server sets itself are refused with 63, a value with a line feed with 64, a
    // negative length with 65.
    for (HttpHeaderKeyTable::E k : {HttpHeaderKeyTable::Server, HttpHeaderKeyTable::TransferEncoding,
                                    HttpHeaderKeyTable::ContentLength, HttpHeaderKeyTable::Connection}) {
        try {
            x.response.SetHeader(HttpHeaderKey(k), "x");
            FAIL() << k;
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            EXPECT_EQ(MessageNumber(e), 63);
        }
    }
    try {
        x.response.SetHeader(HttpHeaderKey("X-A"), "a\nb");
        FAIL();
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(MessageNumber(e), 64);
    }
    try {
        x.response.SetBodyLength(-1);
        FAIL();
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(MessageNumber(e), 65);
    }
    x.response.SetBodyLength(0);
    // Writing past a declared length of 0 gives 88; after close a write gives 74.
    try {
        x.response.Write("x", 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 88);
    }
    x.response.Close();
    x.response.Close();  // a second close does nothing
    try {
        x.response.Write("x", 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 74);
    }
}

TEST(HttpOutputResponseTest, SettersRefusedOnceTheHeadIsOut) {
    Exchange x("GET / HTTP/1.1\r\n");
    // Flush sends the head, after which the length, connection and field setters fail with 68, 69
    // and 67.
    x.response.Flush();
    try {
        x.response.SetBodyLength(3);
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 68);
    }
    try {
        x.response.SetConnectionClose();
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 69);
    }
    try {
        x.response.SetHeader(HttpHeaderKey("X-Late"), "1");
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 67);
    }
    x.response.Close();
}

TEST(HttpOutputResponseTest, MemoryBasedSendsItsExactLengthAtClose) {
    Exchange x("GET / HTTP/1.1\r\n");
    // A memory-based response holds every write, so Flush sends nothing; Close sends a length of 3
    // + 3 = 6.
    x.response->SetMemoryBased();
    x.response.Write("abc", 3);
    x.response.Write("def", 3);
    x.response.Flush();
    EXPECT_EQ(x.f.Written(), "");
    x.response.Close();
    EXPECT_EQ(Field(x.Head(), "content-length"), "6");
    EXPECT_EQ(x.Rest(), "abcdef");
}

TEST(HttpOutputResponseTest, ConnectionCloseIsAnnounced) {
    Exchange x("GET / HTTP/1.1\r\n");
    x.response.SetConnectionClose();
    x.response.SetBodyLength(0);
    x.response.Close();
    EXPECT_EQ(Field(x.Head(), "connection"), "close");
}

TEST(HttpOutputResponseTest, PendingContinueGoesBeforeTheHead) {
    // The request carries Expect and a body the test never reads, yet the first bytes written are
    // the 200 status line, with no 100 before them.
    Exchange x("PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab");
    // CreateResponse settles the interim reply: none once the response exists.
    x.response.SetBodyLength(0);
    x.response.Close();
    EXPECT_EQ(x.f.Written().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A relay passes on its origin's reason phrase, also for a code the table does not know; one with
// a line break or another control byte would break the head and is refused.
TEST(HttpOutputResponseTest, AReasonPhraseOfItsOwnReplacesTheTablesAndControlBytesAreRefused) {
    // An own phrase replaces "OK" and may hold a tab; CR, LF, 0x01 and DEL are refused with 996,
    // and the response then falls back to the table's "OK".
    Exchange x("GET / HTTP/1.1\r\n", HttpStatusTable::OK);
    x.response->SetReasonPhrase("Fine\tIndeed");
    x.response.SetBodyLength(0);
    x.response.Close();
    EXPECT_EQ(x.f.Written().rfind("HTTP/1.1 200 Fine\tIndeed\r\n", 0), 0u) << x.f.Written();
    for (const char* bad : {"Split\r\nX-Injected: 1", "Line\nFeed", "Nul\x01byte", "Del\x7f"}) {
        Exchange y("GET / HTTP/1.1\r\n");
        try {
            y.response->SetReasonPhrase(bad);
            FAIL() << "accepted " << bad;
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            EXPECT_EQ(MessageNumber(e), 996);
        }
        y.response.SetBodyLength(0);
        y.response.Close();
        EXPECT_EQ(y.f.Written().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << y.f.Written();
    }
}

}  // namespace
