/*
 * Feeds raw request bytes to a FakeRequest, calls Receive to parse the head, and then checks the
 * parsed method, URI, fields and body, or the thrown exception and its message number. Many tests
 * repeat one request once per offset, sending it a byte at a time with a time-out injected at that
 * offset, so parsing must resume anywhere and give the same result. A refusal is checked for its
 * exception, for whether the request can still create an answer (IsResponsePending) and for what
 * was already written. The last tests cover the replies a request drives itself: 100 Continue,
 * forced pre-responses, the 500 for a dropped request and the one-response rule.
 */
#include "KaNuvHttp/HttpInputRequest.h"
#include <gtest/gtest.h>
#include <zlib.h>
#include <string>
#include <vector>
#include "KaNuvHttp/BadRequestException.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaSecIo/XOROutputStream.h"
#include "support/MessageNumber.h"
#include "KaNuvHttp/support/RequestFakes.h"

using KaNuvHttp::HttpHeaderKey;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaNuvServerTest::FakeRequest;
using KaNuvTest::CutAt;
using KaNuvTest::EveryByte;
using KaNuvTest::FaultAt;
using KaNuvTest::MessageNumber;
using KaNuvTest::Piece;
using KaNuvTest::TimeOut;

using namespace std::string_literals;

namespace {

// Reads the request's body to its end through the shared ReadAll helper, so each test calls it at
// most once per request.
std::string Body(KaNuvHttp::HttpInputRequest& r) { return KaNuvTest::ReadAll(r); }

// "hello" as zlib writes it at its default level.
const std::string ZlibHello("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);

// The leading CR LF and blanks come before the request line; the Host value "h:81" must reach the
// full URI while the original URI keeps the target without its leading slash.
TEST(HttpInputRequestTest, RequestLineAndHeaderResumeAfterATimeOutAtEveryByte) {
    const std::string text =
        "\r\n  GET /a/b?q=1 HTTP/1.1\r\nHost: h:81\r\nUser-Agent: t\r\nContent-Length: 3\r\n\r\nxyz";
    // The body "xyz" is the last three bytes, so stopping three short keeps every injected
    // time-out inside the head, where Receive meets it; that is why exactly one time-out is
    // asserted.
    for (size_t cut = 0; cut < text.size() - 3; ++cut) {
        FakeRequest f(FaultAt(CutAt(text, EveryByte(text.size())), cut, TimeOut()));
        f.Receive();
        ASSERT_EQ(f.timeOuts, 1) << cut;
        EXPECT_STREQ(f.request.GetMethod().GetName(), "GET") << cut;
        EXPECT_EQ(f.request.GetURI().ToString(), KaPaxStr::String_t("http://h:81/a/b?q=1")) << cut;
        EXPECT_EQ(f.request->GetOrgURI().ToString(), KaPaxStr::String_t("a/b?q=1")) << cut;
        EXPECT_STREQ(f.request.GetProtocolVersion(), "HTTP/1.1") << cut;
        EXPECT_EQ(Body(f.request), "xyz") << cut;
    }
}

// The chunks of 3 and 2 bytes and the final 0 chunk must join to "abcde" wherever the stream is
// split into two reads.
TEST(HttpInputRequestTest, ChunkedBodyArrivesWholeAtEveryCut) {
    const std::string text = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    // Starting at 1 keeps both pieces non-empty; the cuts fall inside sizes, data and the CR LFs
    // alike.
    for (size_t cut = 1; cut < text.size(); ++cut) {
        FakeRequest f(CutAt(text, {cut}));
        f.Receive();
        EXPECT_EQ(Body(f.request), "abcde") << cut;
    }
}

TEST(HttpInputRequestTest, RequestLineLimitCountsLineEnds) {
    // "GET /" (5) plus " HTTP/1.1" (9) is 14 fixed bytes, so the line is exactly 2046 bytes, 2048
    // with CR LF; the failing line is one 'a' longer, 2049 with its line end.
    const std::string ok = "GET /" + std::string(2046 - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(ok.size(), 2046u);
    FakeRequest pass(ok + "\r\n\r\n");
    pass.Receive();
    EXPECT_TRUE(pass.request->IsResponsePending());

    // The same line one byte longer must be refused with message 51.
    FakeRequest fail("GET /" + std::string(2047 - 14, 'a') + " HTTP/1.1\r\n\r\n");
    try {
        fail.Receive();
        FAIL() << "no failure";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 51);
    }
    // An over-long line gets no answer at all: nothing is written, the output is closed, and no
    // response can be created any more, unlike the framing refusals further down.
    EXPECT_EQ(fail.Written(), "");
    EXPECT_GE(fail.out.Impl().closes, 1);
    EXPECT_FALSE(fail.request->IsResponsePending());
}

// End of stream before any byte gives message 52; end of stream partway through the request line
// gives 53.
TEST(HttpInputRequestTest, EndsOfStreamBeforeAndInsideTheLine) {
    FakeRequest empty("");
    try {
        empty.Receive();
        FAIL();
    } catch (const KaPaxIo::EOFException_t& e) {
        EXPECT_EQ(MessageNumber(e), 52);
    }
    FakeRequest cut("GET / HTT");
    try {
        cut.Receive();
        FAIL();
    } catch (const KaPaxIo::EOFException_t& e) {
        EXPECT_EQ(MessageNumber(e), 53);
    }
}

TEST(HttpInputRequestTest, VersionsOtherThan10And11AreProtocolErrors) {
    // A newer version, a missing version and a token that is no version each raise
    // ProtocolException, yet leave a response possible.
    for (const char* line : {"GET / HTTP/2.0\r\n\r\n", "GET /\r\n\r\n", "GET / FOO\r\n\r\n"}) {
        FakeRequest f(line);
        EXPECT_THROW(f.Receive(), KaNuvHttp::ProtocolException) << line;
        EXPECT_TRUE(f.request->IsResponsePending()) << line;  // the 505 can still be created
    }
    // The version is matched without regard to case, and the method name is kept exactly as sent.
    FakeRequest lower("get / http/1.0\r\n\r\n");
    lower.Receive();
    EXPECT_STREQ(lower.request.GetMethod().GetName(), "get");
}

// The name becomes the test name in the suite; head is a request head lacking only its closing
// empty line.
struct Refusal {
    const char* name;
    const char* head;
};

class SmugglingTest : public ::testing::TestWithParam<Refusal> {};

// Each head must be refused with BadRequestException, message 940 or 941, and must still be
// answerable.
TEST_P(SmugglingTest, AmbiguousFramingIsRefused) {
    // The appended CR LF supplies the empty line that ends the head.
    FakeRequest f(std::string(GetParam().head) + "\r\n");
    try {
        f.Receive();
        FAIL() << "accepted";
    } catch (const KaNuvHttp::BadRequestException& e) {
        EXPECT_TRUE(MessageNumber(e) == 940 || MessageNumber(e) == 941) << e.what();
    }
    EXPECT_TRUE(f.request->IsResponsePending());
}

// Cases: conflicting, negative, textual, huge, folded, empty or blank Content-Length, also with
// Transfer-Encoding; any coding other than one chunked, repeated in one field, in two fields or in
// different case; and targets climbing above the root, directly, escaped as %2e%2e or in absolute
// form, where a ".." in the query does not hide the one in the path.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmugglingTest,
    ::testing::Values(
        Refusal{"LengthAndChunked", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
        Refusal{"ZeroLengthAndChunked", "POST / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
        Refusal{"TwoLengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n"},
        Refusal{"NegativeLength", "POST / HTTP/1.1\r\nContent-Length: -1\r\n"},
        Refusal{"TextLength", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n"},
        Refusal{"HugeLength", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n"},
        Refusal{"OtherCoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n"},
        Refusal{"ChunkedTwice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n"},
        Refusal{"ChunkedFieldTwice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        Refusal{"ChunkedFieldTwiceApart",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\ntransfer-encoding: chunked\r\n"},
        Refusal{"FoldedLength", "POST / HTTP/1.1\r\nContent-Length:\r\n 5\r\n"},
        Refusal{"FoldedLengthValue", "POST / HTTP/1.1\r\nContent-Length: 5\r\n \r\n"},
        Refusal{"FoldedCoding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\tchunked\r\n"},
        Refusal{"EmptyLength", "POST / HTTP/1.1\r\nContent-Length:\r\n"},
        Refusal{"BlankLength", "POST / HTTP/1.1\r\nContent-Length:  \r\n"},
        Refusal{"EmptyLengthAndChunked", "POST / HTTP/1.1\r\nContent-Length:\r\nTransfer-Encoding: chunked\r\n"},
        Refusal{"EmptyCodingAndLength", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding:\r\n"},
        Refusal{"EmptyCoding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n"},
        Refusal{"AboveTheRoot", "GET /a/../../x HTTP/1.1\r\n"},
        Refusal{"EscapedAboveTheRoot", "GET /%2e%2e/x HTTP/1.1\r\n"},
        Refusal{"AbsoluteFormAboveTheRoot", "GET http://x/files/../../../etc/passwd HTTP/1.1\r\n"},
        Refusal{"AbsoluteFormJustAboveTheRoot", "GET http://x/.. HTTP/1.1\r\n"},
        Refusal{"AbsoluteFormEscapedAboveTheRoot", "GET HTTPS://x:8/%2e%2e/a?q=/.. HTTP/1.1\r\n"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// `text` arriving a byte at a time with a time-out before the byte at each offset in turn: its
// head is refused every time with message `number` (and `shown` in the text), and the refusal
// can still be answered.
void ExpectRefusedAtEveryCut(const std::string& text, int number, const std::string& shown = "") {
    // Cuts inside the body are included: the head is refused before those bytes are needed, so the
    // outcome must not change.
    for (size_t cut = 0; cut < text.size(); ++cut) {
        FakeRequest f(FaultAt(CutAt(text, EveryByte(text.size())), cut, TimeOut()));
        try {
            f.Receive();
            // On acceptance the message shows the cut and the URI that was built, revealing how
            // the head was read.
            FAIL() << "accepted, cut " << cut << " as " << f.request.GetURI().ToString().c_str();
        } catch (const KaNuvHttp::BadRequestException& e) {
            EXPECT_EQ(MessageNumber(e), number) << cut;
            // With the default empty shown, find returns 0, so this check passes without testing
            // anything.
            EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
        }
        // A refused head leaves the reply to the caller: a response can still be created and
        // nothing has been written yet.
        EXPECT_TRUE(f.request->IsResponsePending()) << cut;
        EXPECT_EQ(f.Written(), "") << cut;
    }
}

// Framing refusals hold wherever the head is cut, and folding of other fields stays.
TEST(HttpInputRequestTest, FramingRefusalsAndFoldsAtEveryByte) {
    // A doubled Transfer-Encoding field, a Content-Length value folded onto the next line, a
    // folded Transfer-Encoding, and an empty Content-Length followed by bytes shaped like a second
    // request: each must give 940 at every cut.
    const std::string refused[] = {
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length:\r\n 2\r\n\r\nok",
        "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length:\r\n\r\nabcGET / HTTP/1.1\r\n\r\n"};
    for (const std::string& text : refused) ExpectRefusedAtEveryCut(text, 940);
    // Folding of an ordinary field stays allowed: "one" CR LF " two" is read as "one two".
    const std::string folded = "POST /f HTTP/1.1\r\nX-A: one\r\n two\r\nContent-Length: 2\r\n\r\nok";
    // Stopping two short keeps the time-outs out of the two body bytes, so Receive returns
    // normally.
    for (size_t cut = 0; cut < folded.size() - 2; ++cut) {
        FakeRequest f(FaultAt(CutAt(folded, EveryByte(folded.size())), cut, TimeOut()));
        f.Receive();
        EXPECT_STREQ(f.request.GetHeader(HttpHeaderKey("X-A")), "one two") << cut;
        EXPECT_EQ(Body(f.request), "ok") << cut;
    }
}

// A control character in the request line would cut the line where a C string ends (NUL) or
// be taken apart differently by other readers: 400, whatever follows and wherever the line is cut.
struct BadLine {
    const char* name;
    // Built with the s suffix, the std::string keeps an embedded NUL that a const char* would end
    // at.
    std::string line;
    // The offending byte as the message must spell it, in upper-case hex such as "0x1B".
    const char* shown;
};

class RequestLineControlTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(RequestLineControlTest, IsRefusedAt400) {
    // A Host field and the empty line complete the head, so the control byte is the only fault;
    // 970 is expected at every cut.
    ExpectRefusedAtEveryCut(GetParam().line + "\r\nHost: h\r\n\r\n", 970, GetParam().shown);
}

// Covers NUL in the target, in the version and as first byte, other C0 controls including a tab
// between method and target, ESC, DEL, and a CR not followed by LF.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLineControlTest,
    ::testing::Values(BadLine{"NulInTarget", "GET /files/index.html\0/../../outside.txt HTTP/1.1"s, "0x00"},
                      BadLine{"NulInVersion", "GET / HTTP/1.1\0x"s, "0x00"},
                      BadLine{"NulFirst", "\0GET / HTTP/1.1"s, "0x00"},
                      BadLine{"ControlA", "GET /\x01 HTTP/1.1", "0x01"}, BadLine{"Tab", "GET\t/ HTTP/1.1", "0x09"},
                      BadLine{"Escape", "GET /\x1b[0m HTTP/1.1", "0x1B"},
                      BadLine{"Delete", "GET /\x7f HTTP/1.1", "0x7F"},
                      BadLine{"BareCarriageReturn", "GET / HTTP/1.1\rX", "0x0D"},
                      BadLine{"CarriageReturnInside", "GET /a\rb HTTP/1.1", "0x0D"}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

// Empty lines before the request line, CR LF or LF alone, stay allowed; a line may end in CR LF.
TEST(HttpInputRequestTest, LineEndsAndEmptyLinesBeforeTheLineAreNoControlCharacters) {
    // Two CR LF pairs, two lone LFs with LF-only line ends, and a single CR before the line: each
    // must parse to the path "/x", although a lone CR inside the line is refused.
    for (const std::string text :
         {"\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "\n\nGET /x HTTP/1.1\n\n", "\rGET /x HTTP/1.1\r\n\r\n"}) {
        FakeRequest f(text);
        f.Receive();
        EXPECT_EQ(f.request.GetURI().GetPath(), KaPaxStr::String_t("/x"));
    }
}

// The request URI takes the Host field's host and port as such: anything but host[:port] is refused.
struct HostCase {
    const char* name;
    // Placed verbatim after "Host: " in the request head.
    const char* host;
    const char* uri;  // nullptr: refused
};

class HostFieldTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostFieldTest, BuildsTheUriOrRefuses) {
    const std::string text = "GET /x?q=1 HTTP/1.1\r\nHost: " + std::string(GetParam().host) + "\r\n\r\n";
    // Refused hosts go through the every-cut check with message 971.
    if (!GetParam().uri) {
        ExpectRefusedAtEveryCut(text, 971);
        return;
    }
    for (size_t cut = 0; cut < text.size(); ++cut) {
        FakeRequest f(FaultAt(CutAt(text, EveryByte(text.size())), cut, TimeOut()));
        f.Receive();
        EXPECT_EQ(f.request.GetURI().ToString(), KaPaxStr::String_t(GetParam().uri)) << cut;
        EXPECT_EQ(f.request.GetURI().GetPath(), KaPaxStr::String_t("/x")) << cut;
        EXPECT_EQ(f.request.GetURI().GetQuery(), KaPaxStr::String_t("q=1")) << cut;
        EXPECT_TRUE(f.request.GetURI().GetUserInfo().IsEmpty()) << cut;
    }
}

// Accepted: names with their case and a trailing dot kept, ports, IPv4, bracketed IPv6. Refused:
// any / ? # @ or blank, an empty, textual, doubled or over-65535 port, "000080" for being six
// digits though its value is 80, empty or leading labels, escapes, an unbracketed, unclosed or
// non-hex IPv6, a zone, text after the bracket, a backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostFieldTest,
    ::testing::Values(HostCase{"Name", "h", "http://h/x?q=1"},
                      HostCase{"NameAndPort", "h.example:81", "http://h.example:81/x?q=1"},
                      HostCase{"CaseKept", "Node-7_a.Example.", "http://Node-7_a.Example./x?q=1"},
                      HostCase{"IPv4", "127.0.0.1:8080", "http://127.0.0.1:8080/x?q=1"},
                      HostCase{"IPv6", "[::1]", "http://[::1]/x?q=1"},
                      HostCase{"IPv6AndPort", "[fe80::1:2]:443", "http://[fe80::1:2]:443/x?q=1"},
                      HostCase{"PathInHost", "a/admin", nullptr}, HostCase{"QueryInHost", "a?admin=1#", nullptr},
                      HostCase{"FragmentInHost", "a#b", nullptr},
                      HostCase{"UserInfoInHost", "localhost:80@evil", nullptr},
                      HostCase{"UserBeforeHost", "user@h", nullptr}, HostCase{"BlankInHost", "a b", nullptr},
                      HostCase{"EmptyPort", "h:", nullptr}, HostCase{"TextPort", "h:8x", nullptr},
                      HostCase{"PortTooLong", "h:000080", nullptr}, HostCase{"PortOutOfRange", "h:65536", nullptr},
                      HostCase{"TwoPorts", "h:80:81", nullptr}, HostCase{"EmptyLabel", "a..b", nullptr},
                      HostCase{"LeadingDot", ".a", nullptr}, HostCase{"OnlyPort", ":80", nullptr},
                      HostCase{"Escape", "a%2fb", nullptr}, HostCase{"UnbracketedIPv6", "::1", nullptr},
                      HostCase{"OpenBracket", "[::1", nullptr}, HostCase{"NotIPv6", "[zz]", nullptr},
                      HostCase{"IPv6Zone", "[fe80::1%25eth0]", nullptr},
                      HostCase{"TextAfterBracket", "[::1]x", nullptr}, HostCase{"Backslash", "a\\b", nullptr}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// With no Host field the URI's host is "localhost".
TEST(HttpInputRequestTest, WithoutHostTheUriNamesLocalhost) {
    FakeRequest f("GET /x HTTP/1.1\r\n\r\n");
    f.Receive();
    EXPECT_EQ(f.request.GetURI().ToString(), KaPaxStr::String_t("http://localhost/x"));
}

// A repeated but equal length is read, unlike the refused 5 and 6.
TEST(HttpInputRequestTest, TheSameLengthTwiceIsNoConflict) {
    FakeRequest f("POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok");
    f.Receive();
    EXPECT_EQ(Body(f.request), "ok");
}

// ".." drops "app" and the escaped "%2e" counts as a single dot, so routing sees "/admin/x" while
// GetPath keeps the raw target.
TEST(HttpInputRequestTest, NormalisedPathFeedsRoutingWhileTheUriStaysAsItCame) {
    FakeRequest f("GET /app/../admin/%2e/x HTTP/1.1\r\n\r\n");
    f.Receive();
    EXPECT_EQ(f.request->GetNormalizedPath(), "/admin/x");
    EXPECT_EQ(f.request.GetURI().GetPath(), KaPaxStr::String_t("/app/../admin/%2e/x"));
}

// Only a climb above the target's own root is refused: one that stays below it is read.
TEST(HttpInputRequestTest, AbsoluteFormTargetThatStaysBelowItsRootIsRead) {
    // Each line must parse and leave a non-empty normalised path: a ".." cancelling "files", no
    // path at all, and dots that appear only in the query.
    for (const char* line : {"GET http://x/files/../a HTTP/1.1\r\n\r\n", "GET http://x HTTP/1.1\r\n\r\n",
                             "GET http://x?a=/../.. HTTP/1.1\r\n\r\n", "GET x:/../a HTTP/1.1\r\n\r\n"}) {
        FakeRequest f(line);
        EXPECT_NO_THROW(f.Receive()) << line;
        EXPECT_FALSE(f.request->GetNormalizedPath().empty()) << line;
    }
}

TEST(HttpInputRequestTest, HeaderBlockOverItsLimitFails) {
    // A 9000-byte field value passes the head's size limit: message 112, nothing written, no
    // response possible.
    FakeRequest f("GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n");
    try {
        f.Receive();
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 112);
    }
    EXPECT_EQ(f.Written(), "");
    EXPECT_FALSE(f.request->IsResponsePending());
}

TEST(HttpInputRequestTest, ContinueGoesOutOnceAtTheFirstBodyRead) {
    // Receive takes away the Expect field, matched regardless of case, and nothing is written
    // until the body is first read.
    FakeRequest f("PUT / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\nbody");
    f.Receive();
    EXPECT_EQ(f.request.GetHeader(HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Expect)), nullptr);
    EXPECT_EQ(f.Written(), "");
    EXPECT_EQ(Body(f.request), "body");
    // An interim answer carries no length: a client could take it for the final one.
    EXPECT_EQ(f.Written(), "HTTP/1.1 100 Continue\r\n\r\n");

    // An HTTP/1.0 request with the same field gets no interim answer at all.
    FakeRequest old("PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");
    old.Receive();
    EXPECT_EQ(Body(old.request), "body");
    EXPECT_EQ(old.Written(), "");
}

// The "200 OK" pre-response is a final answer and keeps its length.
TEST(HttpInputRequestTest, ForcedPreResponsesAreExact) {
    FakeRequest ok("GET / HTTP/1.1\r\n\r\n");
    ok.Receive();
    // With true the pre-response is sent: 200 carries a zero length, 100 below carries none.
    ok.request->SendPreResponse(true, HttpStatus(HttpStatusTable::OK));
    EXPECT_EQ(ok.Written(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    FakeRequest interim("GET / HTTP/1.1\r\n\r\n");
    interim.Receive();
    interim.request->SendPreResponse(true, HttpStatus(HttpStatusTable::Continue));
    EXPECT_EQ(interim.Written(), "HTTP/1.1 100 Continue\r\n\r\n");
    ok.request->LockPreResponse();
    interim.request->LockPreResponse();
}

TEST(HttpInputRequestTest, InternalEncodingsDecodeAndDisappear) {
    // Receive drops the internal field and inflates the 13-byte zlib body back to "hello".
    FakeRequest gz("POST / HTTP/1.1\r\ncontenttypenuvinternal: gzip\r\nContent-Length: 13\r\n\r\n" + ZlibHello);
    gz.Receive();
    EXPECT_EQ(gz.request.GetHeader(HttpHeaderKey("contenttypenuvinternal")), nullptr);
    EXPECT_EQ(Body(gz.request), "hello");

    // The scrambled bytes are made with XOROutputStream and asserted to differ, so the plain body
    // proves decoding took place.
    KaPaxIo::CharArrayOutputStream_t scrambled;
    KaSecIo::XOROutputStream xor_(scrambled);
    xor_.Write("secret body", 11);
    xor_.Flush();
    const std::string bytes(scrambled.GetData(), static_cast<size_t>(scrambled.GetLength()));
    ASSERT_NE(bytes, "secret body");
    FakeRequest nb("POST / HTTP/1.1\r\ncontenttypenuvinternal: NUVBody\r\nContent-Length: 11\r\n\r\n" + bytes);
    nb.Receive();
    EXPECT_EQ(Body(nb.request), "secret body");

    // The accept-side internal field is removed from the request as well.
    FakeRequest accept("GET / HTTP/1.1\r\nacceptnuvinternal: gzip\r\n\r\n");
    accept.Receive();
    EXPECT_EQ(accept.request.GetHeader(HttpHeaderKey("acceptnuvinternal")), nullptr);
}

TEST(HttpInputRequestTest, ContentEncodingLosesItsDeflateToken) {
    // Of "gzip, deflate" only "gzip" remains in the field, while the body is still read as
    // "hello".
    FakeRequest f("POST / HTTP/1.1\r\nContent-Encoding: gzip, deflate\r\nContent-Length: 13\r\n\r\n" + ZlibHello);
    f.Receive();
    EXPECT_STREQ(f.request.GetHeader(HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentEncoding)), "gzip");
    EXPECT_EQ(Body(f.request), "hello");
}

TEST(HttpInputRequestTest, UnansweredRequestRepliesExactly500) {
    std::string written;
    {
        FakeRequest f("GET / HTTP/1.1\r\n\r\n");
        f.Receive();
        // The output handle is copied before the request is replaced by an empty handle, so the
        // bytes written when the request is dropped can be read afterwards.
        KaNuvTest::RecordingOutputStream out = f.out;
        f.request = KaNuvHttp::HttpInputRequest();
        written = out.Impl().bytes;
    }
    EXPECT_EQ(written, "HTTP/1.1 500 Internal Server error\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpInputRequestTest, RcModeRequestDiesSilently) {
    FakeRequest f("GET / HTTP/1.1\r\n\r\n");
    f.Receive();
    // In RC mode dropping the request writes nothing at all.
    f.request->SetRcMode(true);
    KaNuvTest::RecordingOutputStream out = f.out;
    f.request = KaNuvHttp::HttpInputRequest();
    EXPECT_EQ(out.Impl().bytes, "");
}

TEST(HttpInputRequestTest, MemoryBodyOverItsBoundFails) {
    FakeRequest f("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890");
    f.Receive();
    try {
        // The 11-byte body is over the bound of 10, giving message 390; afterwards Read reports
        // end of stream with -1.
        f.request.ReceiveBody(10);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 390);
    }
    char c;
    EXPECT_EQ(f.request.Read(&c, 1), -1);
}

TEST(HttpInputRequestTest, OneResponseOnly) {
    FakeRequest f("GET / HTTP/1.1\r\n\r\n");
    f.Receive();
    // A 1xx status is refused as a final response; after one response exists, a second gives
    // message 57.
    EXPECT_THROW(f.request.CreateResponse(HttpStatus(HttpStatusTable::Continue)), KaPaxMsg::IllegalArgumentError_t);
    KaNuvHttp::HttpOutputResponse r = f.request.CreateResponse(HttpStatus(HttpStatusTable::OK));
    try {
        f.request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 57);
    }
    r.SetBodyLength(0);
    r.Close();
}

TEST(HttpInputRequestTest, ResetReadsTheNextRequestWithFreshFields) {
    // Two requests arrive back to back; the first body "abc" is never read by the test, yet after
    // Reset the next Receive must start at "POST /b".
    FakeRequest f(
        "POST /a HTTP/1.1\r\nContent-Length: 3\r\nExpect: x\r\n\r\nabcPOST /b HTTP/1.1\r\nContent-Length: "
        "4\r\n\r\nwxyz");
    f.Receive();
    f.request->Reset();
    f.Receive();
    EXPECT_EQ(f.request.GetURI().GetPath(), KaPaxStr::String_t("/b"));
    // Fields of the first request, such as Expect, must not carry over.
    EXPECT_EQ(f.request.GetHeader(HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Expect)), nullptr);
    EXPECT_EQ(Body(f.request), "wxyz");
}

TEST(HttpInputRequestTest, OriginatorOfAPlainRequest) {
    // The SenderID field supplies the originator, which stays unverified; without it the
    // originator is "unknown".
    FakeRequest f("GET / HTTP/1.1\r\nSenderID: node7\r\n\r\n");
    f.Receive();
    EXPECT_STREQ(f.request.GetOriginatorID(), "node7");
    EXPECT_FALSE(f.request->IsOriginatorVerified());
    FakeRequest anonymous("GET / HTTP/1.1\r\n\r\n");
    anonymous.Receive();
    EXPECT_STREQ(anonymous.request.GetOriginatorID(), "unknown");
}

TEST(HttpInputRequestTest, ReverseChannelAcknowledgement) {
    // SendRcResponse works without Receive: 200 writes a full status line with zero length and
    // closes the output once, while 404 writes only the length field and empty line.
    FakeRequest ok("");
    ok.request->SendRcResponse(HttpStatus(HttpStatusTable::OK));
    EXPECT_EQ(ok.Written(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(ok.out.Impl().closes, 1);
    FakeRequest other("");
    other.request->SendRcResponse(HttpStatus(HttpStatusTable::NotFound));
    EXPECT_EQ(other.Written(), "Content-Length: 0\r\n\r\n");
}

TEST(HttpInputRequestTest, NullHandleSaysWhichOperation) {
    // A default-constructed handle throws IllegalStateError, message 16, naming the called
    // operation.
    KaNuvHttp::HttpInputRequest none;
    try {
        none.GetURI();
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 16);
        EXPECT_NE(std::string(e.what()).find("HttpInputRequest::GetURI()"), std::string::npos);
    }
}

}  // namespace
