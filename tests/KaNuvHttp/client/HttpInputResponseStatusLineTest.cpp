// The status line read where the connection's buffer holds it whole, against the same line
// read a byte at a time: the same version, code, reason and header fields, the same refusal,
// and the stream left at the same byte.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/CaseName.h"

namespace {

// Hands out one byte per read and exposes no read window: the byte-wise reading.
class ByteAtATime : public KaPaxIo::InputStreamImpl_t {
public:
    // Keeps its own copy of the bytes; at_ is the index of the next byte to hand out.
    explicit ByteAtATime(std::string bytes) : bytes_(std::move(bytes)) {}
    // Returns 0 for a non-positive length, -1 once every byte is out, and otherwise exactly one
    // byte, so no read finds more than one byte ready.
    int Read(char* buffer, int length) override {
        if (length <= 0) return 0;
        if (at_ >= bytes_.size()) return -1;
        buffer[0] = bytes_[at_++];
        return 1;
    }

private:
    std::string bytes_;
    size_t at_ = 0;
};

// What one reading produced; failure is empty on success, which lets two readings be compared
// field by field.
struct Outcome {
    std::string failure;
    std::string version;
    std::string code;
    std::string reason;
    int fields = 0;
    std::string rest;  // what the stream holds after the head
};

// Reads one head; on failure only failure is set, and on success the parts are recorded and the
// rest of the stream is drained to show where reading stopped.
Outcome Receive(const KaPaxIo::InputStream_t& in) {
    Outcome o;
    KaNuvHttp::HttpInputResponse response = KaNuvHttp::HttpInputResponseImpl::New(in, 1000, false);
    try {
        response->Receive(false);
        o.version = response->GetProtocolVersion();
        o.code = response->GetStatus().GetCode();
        o.reason = response->GetStatusMessage();
        o.fields = response->GetHeaderCount();
    } catch (const KaPaxMsg::Exception_t& e) {
        // typeid gives the dynamic type, so two failures with the same text but different
        // exception classes still differ.
        o.failure = std::string(typeid(e).name()) + ": " + e.what();
        return o;
    }
    // Reads from the same stream the response read, starting after the head.
    for (int c; (c = in.Read()) >= 0;) o.rest += static_cast<char>(c);
    return o;
}

struct LineCase {
    const char* name;
    std::string wire;
    const char* code;    // expected on success, "" when refused
    const char* reason;  // expected on success
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// 'HTTP/1.1 200 ' is 13 bytes, so MaxLine - 13 reason bytes make a line of exactly MaxLine, which
// is accepted, and MaxLine - 12 make one byte too many.
constexpr size_t MaxLine = KaNuvHttp::HttpInputResponseImpl::MaxStatusLineBytes;
// Two header fields and the blank line, then NEXT as the bytes that must remain after the head.
const std::string Fields = "Content-Length: 0\r\nServer: x\r\n\r\nNEXT";

// An empty reason such as "200 " or a bare "204" takes the reason from the code; 999 is accepted,
// while 099 and 000 are refused.
const LineCase Lines[] = {
    {"Plain", "HTTP/1.1 200 OK\r\n" + Fields, "200", "OK"},
    {"BareLineFeed", "HTTP/1.0 404 Not Found\n" + Fields, "404", "Not Found"},
    {"EmptyLinesBefore", "\r\n\r\n\nHTTP/1.1 200 OK\r\n" + Fields, "200", "OK"},
    {"BlanksAroundAndInside", "  HTTP/1.1   302    Found  it  \r\n" + Fields, "302", "Found  it  "},
    {"EmptyReasonTakesTheTables", "HTTP/1.1 200 \r\n" + Fields, "200", "OK"},
    {"CodeEndsTheLine", "HTTP/1.1 204\r\n" + Fields, "204", "No Content"},
    {"CarriageReturnInsideIsDropped", "HTTP/1.1 200 O\rK\r\n" + Fields, "200", "OK"},
    {"CarriageReturnsBeforeTheLineFeed", "HTTP/1.1 200 OK\r\r\n" + Fields, "200", "OK"},
    {"UnknownCode", "HTTP/1.1 299 Odd\r\n" + Fields, "299", "Odd"},
    {"LongestLine", "HTTP/1.1 200 " + std::string(MaxLine - 13, 'r') + "\r\n" + Fields, "200", ""},
    {"LineOneByteTooLong", "HTTP/1.1 200 " + std::string(MaxLine - 12, 'r') + "\r\n" + Fields, "", ""},
    {"LowerCaseVersion", "http/1.1 200 OK\r\n" + Fields, "", ""},
    {"TwoDigitCode", "HTTP/1.1 20 OK\r\n" + Fields, "", ""},
    {"CodeBelow100", "HTTP/1.1 099 Early\r\n" + Fields, "", ""},
    {"CodeZero", "HTTP/1.1 000\r\n" + Fields, "", ""},
    {"LowestCode", "HTTP/1.1 100 Continue\r\n" + Fields, "100", "Continue"},
    {"CodeAbove599", "HTTP/1.1 999 Odd\r\n" + Fields, "999", "Odd"},
    {"NoLineFeed", "HTTP/1.1 200 OK", "", ""},
    {"OnlyEmptyLines", "\r\n\r\n", "", ""},
};

class StatusLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(StatusLine, ReadsTheSameFromTheBufferAsByteByByte) {
    const LineCase& c = GetParam();
    // The same wire goes through a buffered stream that can hold the whole line, and through
    // ByteAtATime.
    const Outcome whole =
        Receive(KaPaxIo::BufferedInputStream_t(KaPaxIo::CharArrayInputStream_t(KaPaxArray::CharArray_t(c.wire))));
    const Outcome bytewise = Receive(KaPaxIo::InputStream_t(new ByteAtATime(c.wire)));
    EXPECT_EQ(whole.failure, bytewise.failure);
    EXPECT_EQ(whole.version, bytewise.version);
    EXPECT_EQ(whole.code, bytewise.code);
    EXPECT_EQ(whole.reason, bytewise.reason);
    EXPECT_EQ(whole.fields, bytewise.fields);
    EXPECT_EQ(whole.rest, bytewise.rest);
    // A non-empty expected code marks a case that must succeed.
    if (*c.code) {
        EXPECT_EQ(whole.failure, "");
        EXPECT_EQ(whole.code, c.code);
        // An empty expected reason, as for LongestLine, is not checked.
        if (*c.reason) {
            EXPECT_EQ(whole.reason, c.reason);
        }
        // Whatever the status line looked like, both fields of Fields are parsed and NEXT is left
        // unread.
        EXPECT_EQ(whole.fields, 2);
        EXPECT_EQ(whole.rest, "NEXT");
    } else {
        EXPECT_NE(whole.failure, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusLine, ::testing::ValuesIn(Lines),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

// A refusal says what was wrong with the line: too long is not "no status code".
TEST(StatusLineRefusal, NamesWhatWasWrong) {
    // One byte over the limit, as in LineOneByteTooLong.
    const std::string tooLong = "HTTP/1.1 200 " + std::string(MaxLine - 12, 'r') + "\r\n" + Fields;
    for (const Outcome& o :
         {Receive(KaPaxIo::BufferedInputStream_t(KaPaxIo::CharArrayInputStream_t(KaPaxArray::CharArray_t(tooLong)))),
          Receive(KaPaxIo::InputStream_t(new ByteAtATime(tooLong)))}) {
        EXPECT_NE(o.failure.find("its status line is longer than " + std::to_string(MaxLine) + " bytes."),
                  std::string::npos)
            << o.failure;
        // The length refusal must not also report a missing code.
        EXPECT_EQ(o.failure.find("three-digit"), std::string::npos) << o.failure;
    }
    const Outcome noCode = Receive(KaPaxIo::InputStream_t(new ByteAtATime("HTTP/1.1 20 OK\r\n" + Fields)));
    EXPECT_NE(noCode.failure.find("its status line 'HTTP/1.1 20 OK' has no three-digit status code of 100 or above."),
              std::string::npos)
        << noCode.failure;
}

// One response object reads head after head from one buffer, as a request does with an
// interim answer and the final one: each head whole, none of the one before left over.
TEST(StatusLineReuse, EachHeadReplacesTheOneBefore) {
    // Three heads back to back: a 100 with no fields, a 500 with one, and a 200 with an empty
    // reason and two fields.
    const std::string wire =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 500 Internal Trouble\r\nA: 1\r\n\r\n"
        "HTTP/1.1 200 \r\nB: 2\r\nC: 3\r\n\r\n";
    const KaPaxIo::InputStream_t in =
        KaPaxIo::BufferedInputStream_t(KaPaxIo::CharArrayInputStream_t(KaPaxArray::CharArray_t(wire)));
    KaNuvHttp::HttpInputResponse response = KaNuvHttp::HttpInputResponseImpl::New(in, 1000, false);
    response->Receive(false);
    EXPECT_STREQ(response->GetStatus().GetCode(), "100");
    EXPECT_STREQ(response->GetStatusMessage(), "Continue");
    EXPECT_EQ(response->GetHeaderCount(), 0);
    // Reset comes before each further Receive; the checks after it show that nothing of the
    // earlier head remains.
    response->Reset();
    response->Receive(false);
    EXPECT_STREQ(response->GetProtocolVersion(), "HTTP/1.0");
    EXPECT_STREQ(response->GetStatusMessage(), "Internal Trouble");
    EXPECT_EQ(response->GetHeaderCount(), 1);
    response->Reset();
    response->Receive(false);
    EXPECT_STREQ(response->GetProtocolVersion(), "HTTP/1.1");
    EXPECT_STREQ(response->GetStatus().GetCode(), "200");
    EXPECT_STREQ(response->GetStatusMessage(), "OK");
    EXPECT_EQ(response->GetHeaderCount(), 2);
    // Field A belonged to the 500 head, so after Reset it is gone, while lowercase c still finds
    // the field C.
    EXPECT_STREQ(response->GetHeader(KaNuvHttp::HttpHeaderKey("a")), nullptr);
    EXPECT_STREQ(response->GetHeader(KaNuvHttp::HttpHeaderKey("c")), "3");
}

}  // namespace
