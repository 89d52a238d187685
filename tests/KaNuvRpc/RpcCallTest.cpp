/*
 * Tests of RpcHttpCall against in-process HTTP peers that read each request and send back a fixed
 * answer, checking both what went on the wire and what the call bound or threw. RecordingPeer
 * keeps the head and body of every request under a mutex shared with Requests(), so a test can
 * read them after Invoke returns. The fixture builds an "Add" call with two string arguments and
 * one integer result slot, and makes the HTTP client once per test, so later calls in a test reuse
 * it. The cases cover request headers, body charset, streaming without a length, answers split at
 * every offset, refused answers, faults, single use of a call, null handles and copies of call
 * options.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvRpc/RpcCall.h"
#include "KaNuvRpc/RpcCallImpl.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcHttpCall.h"
#include "KaNuvRpc/RpcHttpResponse.h"
#include "KaNuvRpc/support/RpcTestSupport.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaNuvSoap/SoapPythonSupport.h"
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxXml/XmlWriter_t.h"

namespace {

using KaNuvHttpTest::HttpTestPeer;
using KaNuvRpc::RpcHttpCall;
using KaNuvRpcTest::Answer;
using KaNuvRpcTest::Number;

// What the peer received of one request.
struct Received {
    // Request line and header fields as ReadHead returns them; Serve never stores an empty one,
    // since it stops on an empty head.
    std::string head;
    // Read by content-length when present, else de-chunked; left empty when the request has
    // neither.
    std::string body;
};

// A peer that records each request and answers it with `answer`.
class RecordingPeer {
public:
    // The lambda captures `this`, so every member Serve touches must exist before peer_ is built;
    // see the order of the fields below.
    explicit RecordingPeer(std::string answer)
        : answer_(std::move(answer)), peer_([this](KaPaxNet::Socket_t& s, int) { Serve(s); }) {}
    std::string Url(const std::string& path = "/calc") const { return peer_.Url(path); }
    // Returns a copy taken under the lock, so the caller can iterate it while Serve may still
    // append.
    std::vector<Received> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int Connections() const { return peer_.Connections(); }

private:
    // Serves every request of one connection in turn until ReadHead gives an empty head.
    void Serve(KaPaxNet::Socket_t& s) {
        for (;;) {
            Received r;
            r.head = HttpTestPeer::ReadHead(s);
            if (r.head.empty()) return;
            // A content-length wins over chunked transfer encoding when both are present.
            const std::string length = HttpTestPeer::Field(r.head, "content-length");
            if (!length.empty())
                r.body = HttpTestPeer::ReadExactly(s, std::stoul(length));
            else if (HttpTestPeer::Field(r.head, "transfer-encoding") == "chunked")
                r.body = HttpTestPeer::ReadChunked(s);
            {
                // The request is stored before the answer goes out, so once the client has read
                // the answer, Requests() already holds it.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(r);
            }
            HttpTestPeer::Send(s, answer_);
        }
    }

    std::string answer_;
    std::mutex mutex_;
    std::vector<Received> requests_;
    // Declared last, so it is built after the state Serve uses and, members being destroyed in
    // reverse order, destroyed before that state.
    HttpTestPeer peer_;
};

class RpcCallTest : public KaNuvHttpTest::ClientFixture {
protected:
    // A call of "Add" with p0 "1" and p1 "2" toward `url`.
    RpcHttpCall AddCall(const std::string& url) {
        // Made only on the first call, so every call of one test goes through the same client;
        // ARefusedAnswerLeavesTheClientUsable relies on this.
        if (client.IsNull()) client = MakeClient();
        RpcHttpCall call(client.CreateRequest(KaNuvHttp::HttpMethod("POST"), KaPaxNet::URI_t(url.c_str())));
        call.SetMethod("Add");
        call.SetArgs(2, args);
        return call;
    }
    // Invokes `call` binding "result" into `result`.
    KaNuvRpc::RpcHttpResponse InvokeAdd(RpcHttpCall& call, const char* charset = "UTF-8") {
        // One result descriptor, resultArg, which writes the bound integer through its pointer
        // into `result`.
        return call.Invoke(1, results, charset);
    }

    KaNuvHttp::HttpClient client;
    KaNuvSoap::SOAPArgString p0{KaPaxArray::UTF16CharArray_t("p0").GetData(), "1"};
    KaNuvSoap::SOAPArgString p1{KaPaxArray::UTF16CharArray_t("p1").GetData(), "2"};
    // Both arrays point into this fixture, which outlives every call a test makes.
    const KaNuvSoap::SOAPArg* args[2] = {&p0, &p1};
    int result = 0;
    // `result` is declared above, so its address is valid when resultArg is built.
    KaNuvSoap::SOAPArgInt resultArg{KaPaxArray::UTF16CharArray_t("result").GetData(), &result};
    const KaNuvSoap::SOAPArg* results[1] = {&resultArg};
};

TEST_F(RpcCallTest, PostsTheEnvelopeWithItsLengthAndBindsTheResult) {
    RecordingPeer peer(Answer("200 OK", "text/xml; charset=UTF-8", KaNuvRpcTest::AddResponse("3")));
    // Only p0 gets the type attribute; the script below reads it back as xs:string.
    p0.SetTypeAttribute();
    RpcHttpCall call = AddCall(peer.Url());
    KaNuvRpc::RpcHttpResponse response = InvokeAdd(call);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(response.GetHTTPStatus(), KaNuvHttp::HttpStatusTable::OK);
    EXPECT_STREQ(response.GetHTTPHeader(KaNuvHttp::HttpHeaderKey("content-type")), "text/xml; charset=UTF-8");
    const std::vector<Received> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Received& r = requests[0];
    // Eleven characters, ending in the blank after the path, so "/calcx" would not match.
    EXPECT_EQ(r.head.substr(0, 11), "POST /calc ");
    EXPECT_EQ(HttpTestPeer::Field(r.head, "content-type"), "text/xml; charset=UTF-8");
    // With no action of the caller's, the action is the request URL, "#", and the method name.
    EXPECT_EQ(HttpTestPeer::Field(r.head, "soapaction"), peer.Url() + "#Add");
    // The declared length must equal the bytes the peer actually read.
    EXPECT_EQ(HttpTestPeer::Field(r.head, "content-length"), std::to_string(r.body.size()));

    KaNuvSoapTest::ScratchDir dir;
    const std::string body = dir.Write("body.xml", r.body);
    // ElementTree checks the structure independently of the exact text: root tag in the SOAP
    // envelope namespace, the Add element under Body, p0's xsi:type and text, then p1's text,
    // printed space-separated.
    const std::string script = dir.Write("check.py", R"(
import sys, xml.etree.ElementTree as ET
env = "{http://schemas.xmlsoap.org/soap/envelope/}"
xsi = "{http://www.w3.org/2001/XMLSchema-instance}"
root = ET.parse(sys.argv[1]).getroot()
add = root.find(env + "Body").find("Add")
p0 = add.find("p0")
print(root.tag == env + "Envelope", p0.get(xsi + "type"), p0.text, add.find("p1").text)
)");
    EXPECT_EQ(KaNuvSoapTest::RunPython(script, body), "True xs:string 1 2");
}

// The answer cut in two writes at every byte offset is read as a whole one.
TEST_F(RpcCallTest, AnAnswerSplitAtEveryOffsetBindsTheSameResult) {
    const std::string answer = Answer("200 OK", "text/xml; charset=\"utf-8\"", KaNuvRpcTest::AddResponse("3"));
    // Atomic because the test loop writes it while the peer's callback reads it.
    std::atomic<size_t> at{1};
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        // No delay, so the two writes of SendSplit are less likely to be joined into one segment.
        s.SetTcpNoDelay(true);
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            // The body is read and discarded; only its length is needed to reach the next request.
            HttpTestPeer::ReadExactly(s, std::stoul(HttpTestPeer::Field(head, "content-length")));
            HttpTestPeer::SendSplit(s, answer, at.load());
        }
    });
    // Offsets run from 1 to size minus 1, so each answer really is sent in two non-empty writes.
    for (; at < answer.size(); ++at) {
        // Reset so a 3 left by the previous round cannot pass this one.
        result = 0;
        RpcHttpCall call = AddCall(peer.Url("/calc"));
        InvokeAdd(call);
        // The offset is printed so a failure names the cut that broke the read.
        ASSERT_EQ(result, 3) << at;
    }
}

TEST_F(RpcCallTest, ACallersSoapActionGoesOutUnchangedAndContentTypeIsAlwaysReplaced) {
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    RpcHttpCall call = AddCall(peer.Url());
    call.SetSOAPAction("urn:x#Add");
    // Overwritten on the way out: the content type follows the charset given to Invoke, here
    // UTF-8.
    call.SetHTTPHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentType), "text/plain");
    InvokeAdd(call);
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(HttpTestPeer::Field(peer.Requests()[0].head, "soapaction"), "urn:x#Add");
    EXPECT_EQ(HttpTestPeer::Field(peer.Requests()[0].head, "content-type"), "text/xml; charset=UTF-8");
}

TEST_F(RpcCallTest, AnEmptySoapActionGetsTheDefault) {
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    RpcHttpCall call = AddCall(peer.Url());
    // An empty action counts as none and gets the URL-and-method default.
    call.SetSOAPAction("");
    InvokeAdd(call);
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(HttpTestPeer::Field(peer.Requests()[0].head, "soapaction"), peer.Url() + "#Add");
}

TEST_F(RpcCallTest, TheBodyIsEncodedInTheCharsetGiven) {
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    const char latin[] = "\xc3\xa9";  // "é" in UTF-8
    KaNuvSoap::SOAPArgString accent(KaPaxArray::UTF16CharArray_t("p0").GetData(), latin);
    client = MakeClient();
    RpcHttpCall call(client.CreateRequest(KaNuvHttp::HttpMethod("POST"), KaPaxNet::URI_t(peer.Url().c_str())));
    call.SetMethod("Echo");
    const KaNuvSoap::SOAPArg* one[1] = {&accent};
    call.SetArgs(1, one);
    // The charset passed to Invoke decides both the content-type parameter and the body's
    // encoding; the two-byte UTF-8 input must go out as the single ISO-8859-1 byte 0xE9.
    InvokeAdd(call, "ISO-8859-1");
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(HttpTestPeer::Field(peer.Requests()[0].head, "content-type"), "text/xml; charset=ISO-8859-1");
    EXPECT_NE(peer.Requests()[0].body.find("<p0>\xe9</p0>"), std::string::npos) << peer.Requests()[0].body;
}

TEST_F(RpcCallTest, TowardAServerOfThisLibraryTheEnvelopeIsStreamedWithoutALength) {
    // The body goes out at once and unencoded, so the peer, which only answers after the whole
    // body, can read it and find the argument text.
    configuration.SetAttrValue("DISABLE_EXPECT_100", "true");
    configuration.SetAttrValue("CONTENT_ENCODING", "none");
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    client = MakeClient(true);
    RpcHttpCall call(client.CreateRequest(KaNuvHttp::HttpMethod("POST"), KaPaxNet::URI_t(peer.Url().c_str())));
    call.SetMethod("Add");
    call.SetArgs(2, args);
    InvokeAdd(call);
    EXPECT_EQ(result, 3);
    ASSERT_EQ(peer.Requests().size(), 1u);
    // No length on the request; RecordingPeer then reads the body as chunked, which is how the
    // argument text below is found.
    EXPECT_EQ(HttpTestPeer::Field(peer.Requests()[0].head, "content-length"), "");
    EXPECT_NE(peer.Requests()[0].body.find("<p1>2</p1>"), std::string::npos) << peer.Requests()[0].head;
}

// One answer the response refuses or reads, with what the caller gets.
struct AnswerCase {
    const char* name;
    const char* statusLine;
    const char* contentType;
    // The answer body, read or refused by the response.
    std::string body;
    int number;  // catalog number of the RpcException, 0 for none
};

// gtest prints a parameter by its case name in failure messages instead of by its raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class RpcResponseAnswerTest : public RpcCallTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(RpcResponseAnswerTest, IsRefusedWithItsMessageOrRead) {
    const AnswerCase& c = GetParam();
    RecordingPeer peer(Answer(c.statusLine, c.contentType, c.body));
    RpcHttpCall call = AddCall(peer.Url());
    // Zero means the answer must be read and bind 3; any other number is the catalog number the
    // refusal must carry.
    if (c.number == 0) {
        InvokeAdd(call);
        EXPECT_EQ(result, 3);
        return;
    }
    try {
        InvokeAdd(call);
        FAIL() << "no exception";
    } catch (const KaNuvRpc::RpcException& e) {
        EXPECT_EQ(Number(e), c.number) << e.what();
    }
}

// Upper-case media type, quoted charset, a value ending in "charset" and an ordinary envelope on a
// 500 are all read; the rest are refused, a code not in the status table with the same number as
// 404. The lambda names each test after its case, so names must stay unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, RpcResponseAnswerTest,
    testing::Values(
        AnswerCase{"UpperCaseMediaType", "200 OK", "TEXT/XML", KaNuvRpcTest::AddResponse("3"), 0},
        AnswerCase{"QuotedCharset", "200 OK", "text/xml; charset=\"utf-8\"", KaNuvRpcTest::AddResponse("3"), 0},
        AnswerCase{"EndsWithCharset", "200 OK", "text/xml; charset", KaNuvRpcTest::AddResponse("3"), 0},
        AnswerCase{"OrdinaryEnvelopeOn500", "500 Internal Server Error", "text/xml", KaNuvRpcTest::AddResponse("3"), 0},
        AnswerCase{"Html", "200 OK", "text/html", "<html/>", 130},
        AnswerCase{"NoContentType", "200 OK", nullptr, KaNuvRpcTest::AddResponse("3"), 129},
        AnswerCase{"EmptyContentType", "200 OK", "", KaNuvRpcTest::AddResponse("3"), 129},
        AnswerCase{"NotFound", "404 Not Found", "text/html", "gone", 128},
        AnswerCase{"CodeOutsideTheTable", "299 Odd", "text/xml", "", 128}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(RpcCallTest, NotFoundNamesItsReasonPhrase) {
    RecordingPeer peer(Answer("404 Not Found", "text/html", "gone"));
    RpcHttpCall call = AddCall(peer.Url());
    try {
        InvokeAdd(call);
        FAIL() << "no exception";
    } catch (const KaNuvRpc::RpcException& e) {
        // The message quotes the status line's reason phrase in single quotes.
        EXPECT_NE(std::string(e.what()).find("'Not Found'"), std::string::npos) << e.what();
    }
}

TEST_F(RpcCallTest, AnUtf16AnswerIsReadInItsCharset) {
    const std::string text = KaNuvRpcTest::AddResponse("7");
    std::string utf16;
    // Each byte followed by a zero byte, which is UTF-16LE for ASCII text.
    for (char c : text) utf16 += std::string{c, '\0'};
    // No blank after the semicolon; the charset is still found and used to read the body.
    RecordingPeer peer(Answer("200 OK", "text/xml;charset=utf-16le", utf16));
    RpcHttpCall call = AddCall(peer.Url());
    InvokeAdd(call);
    EXPECT_EQ(result, 7);
}

TEST_F(RpcCallTest, UnauthorizedAndForbiddenAreAuthorizationFailures) {
    {
        // The HTTP client meets a 401 first, as a challenge it cannot answer.
        RecordingPeer peer(Answer("401 Unauthorized", "text/html", "no"));
        // The refusal comes from the HTTP layer as AuthorizationException, not as RpcException.
        RpcHttpCall call = AddCall(peer.Url());
        EXPECT_THROW(InvokeAdd(call), KaNuvHttp::AuthorizationException);
    }
    // The first peer was destroyed with its block, so this one of the same name is a new peer.
    RecordingPeer peer(Answer("403 Forbidden", "text/html", "no"));
    RpcHttpCall call = AddCall(peer.Url());
    try {
        InvokeAdd(call);
        FAIL() << "no exception";
    } catch (const KaNuvHttp::AuthorizationException& e) {
        // The HTTP client refuses the 403 itself, with the same message among its causes.
        EXPECT_NE(std::string(e.what()).find("Forbidden (403)"), std::string::npos) << e.what();
    }
}

TEST_F(RpcCallTest, AFaultIsThrownWhateverTheStatus) {
    for (const char* status : {"500 Internal Server Error", "200 OK"}) {
        // A fault envelope is thrown as SoapFaultException on a 500 and on a 200 alike.
        RecordingPeer peer(Answer(status, "text/xml", KaNuvRpcTest::FaultEnvelope("Client", "bad argument")));
        RpcHttpCall call = AddCall(peer.Url());
        try {
            InvokeAdd(call);
            FAIL() << "no exception";
        } catch (const KaNuvSoap::SoapFaultException& e) {
            EXPECT_EQ(e.GetFaultCode()->GetCode(), "Client");
            EXPECT_EQ(e.GetFaultCode()->GetString(), "bad argument");
        }
    }
}

TEST_F(RpcCallTest, ARefusedAnswerLeavesTheClientUsable) {
    RecordingPeer peer(Answer("200 OK", "text/html", "<html>not for us</html>"));
    for (int i = 0; i < 2; ++i) {
        RpcHttpCall call = AddCall(peer.Url());
        // Both refused rounds go through the same client; the peer counts two requests, so the
        // first refusal did not stop the second from being sent.
        EXPECT_THROW(InvokeAdd(call), KaNuvRpc::RpcException);
    }
    EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST_F(RpcCallTest, ASecondInvokeIsRefused) {
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    RpcHttpCall call = AddCall(peer.Url());
    InvokeAdd(call);
    try {
        // A call is used once: the second Invoke throws IllegalStateError_t and sends nothing, so
        // the peer still counts one request.
        InvokeAdd(call);
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(Number(e), 987);
    }
    EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST_F(RpcCallTest, ACallWithoutMethodOrSoapActionIsRefusedBeforeAnythingIsSent) {
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    client = MakeClient();
    RpcHttpCall call(client.CreateRequest(KaNuvHttp::HttpMethod("POST"), KaPaxNet::URI_t(peer.Url().c_str())));
    try {
        // Neither SetMethod nor SetSOAPAction was called, so Invoke refuses with 988 before any
        // request leaves.
        InvokeAdd(call);
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(Number(e), 988);
    }
    // With a SOAPAction of its own it may go: the action names the method.
    call.SetSOAPAction("urn:x#Add");
    // The refused attempt did not use up the call, unlike a completed one in
    // ASecondInvokeIsRefused.
    InvokeAdd(call);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST_F(RpcCallTest, AnUnknownCharsetIsRefusedBeforeAnythingIsSent) {
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    RpcHttpCall call = AddCall(peer.Url());
    // The unknown charset is refused before anything is sent, and the same call can then still be
    // invoked with UTF-8.
    EXPECT_THROW(InvokeAdd(call, "no-such-charset"), KaPaxCodeset::UnsupportedEncodingException_t);
    EXPECT_EQ(peer.Requests().size(), 0u);
    InvokeAdd(call);
    EXPECT_EQ(result, 3);
}

// An argument whose writing fails.
class BrokenArg : public KaNuvSoap::SOAPArg {
public:
    BrokenArg() : SOAPArg(KaPaxArray::UTF16CharArray_t("broken").GetData()) {}
    // Throws while the envelope is being written, after the request has begun.
    void WriteContentTo(const KaPaxXml::XmlWriter_t&) const override {
        throw KaPaxIo::IOException_t("the argument cannot be written");
    }
};

TEST_F(RpcCallTest, AFailedWriteEndsTheExchangeAndRethrowsTheSameException) {
    RecordingPeer peer(Answer("200 OK", "text/xml", KaNuvRpcTest::AddResponse("3")));
    client = MakeClient();
    RpcHttpCall call(client.CreateRequest(KaNuvHttp::HttpMethod("POST"), KaPaxNet::URI_t(peer.Url().c_str())));
    call.SetMethod("Add");
    BrokenArg broken;
    const KaNuvSoap::SOAPArg* one[1] = {&broken};
    call.SetArgs(1, one);
    try {
        InvokeAdd(call);
        FAIL() << "no exception";
    } catch (const KaNuvRpc::RpcException&) {
        FAIL() << "replaced";
    } catch (const KaPaxIo::IOException_t& e) {
        // The thrown object's own class name, so an exception of another class is not taken for
        // the original.
        EXPECT_STREQ(e.GetClassName(), "IOException_t");
        EXPECT_NE(std::string(e.what()).find("the argument cannot be written"), std::string::npos) << e.what();
    }
    // The exchange was ended: the request went out, its answer was read, and the client goes on.
    EXPECT_EQ(peer.Requests().size(), 1u);
    RpcHttpCall next = AddCall(peer.Url());
    InvokeAdd(next);
    EXPECT_EQ(result, 3);
}

TEST_F(RpcCallTest, NullHandlesNameTheOperation) {
    KaNuvRpc::RpcCall call;
    KaNuvRpc::RpcHttpCall view;
    KaNuvRpc::RpcResponse response;
    KaNuvRpc::RpcHttpResponse responseView;
    // Each call, response and view is default-constructed and null; every operation must throw
    // IllegalStateError_t 16 naming itself. SetSOAPAction on a null view reports
    // RpcHttpCall::SetHTTPHeader(), because it sets the action through that header call.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { call.GetServerID(); }, "RpcCall::GetServerID()"},
        {[&] { call.Authenticated(); }, "RpcCall::Authenticated()"},
        {[&] { call.SetConnectionClose(); }, "RpcCall::SetConnectionClose()"},
        {[&] { call.Invoke(0, nullptr, "UTF-8"); }, "RpcCall::Invoke()"},
        {[&] { view.SetSOAPAction("x"); }, "RpcHttpCall::SetHTTPHeader()"},
        {[&] { view.Invoke(0, nullptr, "UTF-8"); }, "RpcHttpCall::Invoke()"},
        {[&] { response.GetOriginatorID(); }, "RpcResponse::GetOriginatorID()"},
        {[&] { response.Authenticated(); }, "RpcResponse::Authenticated()"},
        {[&] { responseView.GetHTTPHeader(KaNuvHttp::HttpHeaderKey("x")); }, "RpcHttpResponse::GetHTTPHeader()"},
        {[&] { responseView.GetHTTPStatus(); }, "RpcHttpResponse::GetHTTPStatus()"},
    };
    for (const auto& [operation, name] : cases) {
        try {
            operation();
            // ADD_FAILURE rather than FAIL, so the loop goes on through the remaining cases.
            ADD_FAILURE() << name << ": no exception";
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(Number(e), 16);
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST(RpcCallOptionsTest, CopiesCarryTheTargetIdAndStayApart) {
    KaNuvRpc::RpcCall::Options a;
    a.SetTargetID("server-a");
    KaNuvRpc::RpcCall::Options b(a);
    // Changing the copy leaves the original's target id as it was.
    b.SetTargetID("server-b");
    KaNuvRpc::RpcCall::Options c;
    c = a;
    // Self-assignment must keep the id copied from `a`.
    c = c;
    using Impl = KaNuvRpc::RpcCall::OptionsImpl;
    EXPECT_EQ(Impl::GetImpl(a)->GetTargetID(), "server-a");
    EXPECT_EQ(Impl::GetImpl(b)->GetTargetID(), "server-b");
    EXPECT_EQ(Impl::GetImpl(c)->GetTargetID(), "server-a");
    EXPECT_TRUE(Impl::GetImpl(c)->TargetIDSet());
    // A default-constructed Options reports no target id set.
    EXPECT_FALSE(Impl::GetImpl(KaNuvRpc::RpcCall::Options())->TargetIDSet());
}

}  // namespace
