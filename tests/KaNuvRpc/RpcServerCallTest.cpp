/*
 * Drives a mounted RPC server through raw HTTP exchanges and checks how a server call reads the
 * request, finds the method name, binds arguments and produces its answer or fault. The fixture's
 * mount takes a body callable per test. Exchange and Post from the test support send one request
 * and return a RawAnswer with its status, head, body and whether the connection closed. Adder is
 * the usual body: it records the method name and first argument under a shared mutex, because the
 * server thread writes them and the test thread reads them after the exchange. Parameterised cases
 * cover refused Content-Type fields, and a last test checks that default-constructed handles throw
 * IllegalStateError_t naming the operation.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcHttpCall.h"
#include "KaNuvRpc/RpcHttpServerCall.h"
#include "KaNuvRpc/RpcHttpServerResponse.h"
#include "KaNuvRpc/RpcServerCallImpl.h"
#include "KaNuvRpc/support/RpcServerTestSupport.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SoapPythonSupport.h"

namespace {

using KaNuvRpc::RpcHttpServerCall;
using KaNuvRpc::RpcServerResponse;
using KaNuvRpcTest::Envelope;
using KaNuvRpcTest::HeadField;
using KaNuvRpcTest::Post;
using KaNuvRpcTest::RawAnswer;
using KaPaxArray::UTF16CharArray_t;

// Request body shared by several tests: Add with a=2 and b=3, plus an extra namespace declaration,
// so the answer can be checked to copy both declarations of the request's element.
const std::string AddBody =
    Envelope("<ns1:Add xmlns:ns1=\"urn:calc\" xmlns:extra=\"urn:extra\"><a>2</a><b>3</b></ns1:Add>");
const std::string XmlType = "Content-Type: text/xml; charset=utf-8";

// Answers "Add" with the sum of its arguments "a" and "b"; keeps what it saw.
struct Adder {
    // Reads the method name before ReadRequest binds a and b as strings. The result is the atoi
    // sum, where a missing argument counts as 0, so AddBody gives 2+3=5.
    void operator()(RpcHttpServerCall& call) {
        char* a = nullptr;
        char* b = nullptr;
        KaNuvSoap::SOAPArgString argA(UTF16CharArray_t("a").GetData(), &a);
        KaNuvSoap::SOAPArgString argB(UTF16CharArray_t("b").GetData(), &b);
        const KaNuvSoap::SOAPArg* args[2] = {&argA, &argB};
        {
            // Writes happen on the server's thread; this lock pairs with Method() and First(),
            // which read on the test thread.
            std::lock_guard<std::mutex> lock(*mutex);
            *method = call.GetMethodName();
        }
        call.ReadRequest(2, args);
        {
            std::lock_guard<std::mutex> lock(*mutex);
            *first = a ? a : "(null)";
        }
        // The response is created only after the request was read, and SendResponse writes it with
        // the charset that the content-type then reports.
        RpcServerResponse response = call.CreateResponse();
        KaNuvSoap::SOAPArgInt result(UTF16CharArray_t("result").GetData(),
                                     std::atoi(a ? a : "0") + std::atoi(b ? b : "0"));
        const KaNuvSoap::SOAPArg* results[1] = {&result};
        response.SetArgs(1, results);
        response.SendResponse("UTF-8");
    }
    // Held through shared_ptr so a copy of Adder, like the one captured in the streamed-call test,
    // writes into the same mutex and strings that the fixture reads.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> method = std::make_shared<std::string>();
    std::shared_ptr<std::string> first = std::make_shared<std::string>();
};

// Adds an Adder to the server fixture, with locked readers for what it recorded.
class RpcServerCallTest : public KaNuvRpcTest::RpcServerFixture {
protected:
    std::string Method() {
        std::lock_guard<std::mutex> lock(*adder.mutex);
        return *adder.method;
    }
    std::string First() {
        std::lock_guard<std::mutex> lock(*adder.mutex);
        return *adder.first;
    }
    Adder adder;
};

// Parses the answer with Python's ElementTree, apart from this library's SOAP reader, and then
// searches for the exact start tag to pin the prefixes and declarations copied from the request.
TEST_F(RpcServerCallTest, AddIsAnsweredWithItsResponseElementInTheRequestsNamespace) {
    mount.SetBody(adder);
    const RawAnswer answer = Exchange(Post(AddBody, {XmlType, "SOAPAction: \"urn:calc#Add\""}));
    EXPECT_EQ(answer.status, 200) << answer.head;
    // The charset is written as given to SendResponse, "UTF-8", though the request said utf-8.
    EXPECT_EQ(HeadField(answer.head, "content-type"), "text/xml; charset=UTF-8");
    // Sent whole, with its length, not in pieces as it was written.
    EXPECT_EQ(HeadField(answer.head, "content-length"), std::to_string(answer.body.size()));
    EXPECT_EQ(Method(), "Add");
    KaNuvSoapTest::ScratchDir dir;
    const std::string body = dir.Write("answer.xml", answer.body);
    // Prints the Body's first child as {namespace}local name, then the text of its result child.
    const std::string script = dir.Write("check.py", R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
answer = root.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")[0]
print(answer.tag, answer.find("result").text)
)");
    EXPECT_EQ(KaNuvSoapTest::RunPython(script, body), "{urn:calc}AddResponse 5");
    // The request declared ns1 before extra; the answer is expected with extra first, so this pins
    // the order in which the server writes the declarations.
    EXPECT_NE(answer.body.find("<ns1:AddResponse xmlns:extra=\"urn:extra\" xmlns:ns1=\"urn:calc\">"), std::string::npos)
        << answer.body;
}

// One Content-Type a request may come with, and what the server call makes of it.
struct ContentTypeCase {
    const char* name;
    const char* field;  // null: no field
    // Expected text of the faultstring element.
    const char* faultString;
    // Number the mount records after the exception's name in Thrown().
    int number;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const ContentTypeCase& c, std::ostream* out) { *out << c.name; }

class RpcServerCallContentTypeTest : public RpcServerCallTest, public testing::WithParamInterface<ContentTypeCase> {};

// The Content-Type is judged before the body is dispatched. The fault goes out with a 500, names
// the request's URL as faultactor, and closes the connection, and the mount records one
// RpcInvalidMessageException with the case's number.
TEST_P(RpcServerCallContentTypeTest, IsAnsweredWithAnInvalidMessageFaultAndAClose) {
    const ContentTypeCase& c = GetParam();
    bool ran = false;
    // ran stays false when the call is refused before the body runs.
    mount.SetBody([&ran](RpcHttpServerCall&) { ran = true; });
    std::vector<std::string> fields = {"SOAPAction: urn:calc#Add"};
    // The Missing case sends no Content-Type field at all.
    if (c.field) fields.push_back(c.field);
    const RawAnswer answer = Exchange(Post(AddBody, fields, false));
    EXPECT_EQ(answer.status, 500) << answer.head;
    EXPECT_TRUE(answer.closed);
    EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Client.InvalidMessage</faultcode>"), std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find(std::string("<faultstring>") + c.faultString + "</faultstring>"), std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find("<faultactor>http://127.0.0.1/calc/</faultactor>"), std::string::npos) << answer.body;
    EXPECT_FALSE(ran);
    // The exception is recorded on the server's side, so WaitThrown(1) is checked before Thrown()
    // is read.
    EXPECT_TRUE(mount.WaitThrown(1));
    EXPECT_EQ(mount.Thrown(), std::vector<std::string>{"RpcInvalidMessageException " + std::to_string(c.number)});
}

// Four cases: no field, no media type before the parameters, a media type other than text/xml, and
// a charset the server cannot convert. The last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, RpcServerCallContentTypeTest,
    testing::Values(ContentTypeCase{"Missing", nullptr, "Missing HTTP request header Content-Type", 131},
                    ContentTypeCase{"NoMediaType", "Content-Type: ; charset=utf-8",
                                    "Missing media-type in HTTP request header Content-Type", 133},
                    ContentTypeCase{"Html", "Content-Type: text/html",
                                    "Invalid media-type in HTTP request Content-Type", 134},
                    ContentTypeCase{"UnknownCharset", "Content-Type: text/xml; charset=no-such-set",
                                    "Unsupported charset in HTTP request Content-Type", 986}),
    [](const testing::TestParamInfo<ContentTypeCase>& info) { return std::string(info.param.name); });

// The body is ISO-8859-1, and TEXT/XML in upper case is still accepted. The single byte \xe9 in a
// must come back from ReadRequest as its two-byte UTF-8 form.
TEST_F(RpcServerCallTest, AnUpperCaseMediaTypeIsAcceptedAndTheBodyReadInItsCharset) {
    mount.SetBody(adder);
    const std::string body = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                             Envelope("<ns1:Add xmlns:ns1=\"urn:calc\"><a>\xe9</a><b>3</b></ns1:Add>");
    const RawAnswer answer = Exchange(Post(body, {"Content-Type: TEXT/XML; charset=ISO-8859-1"}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(First(), "\xc3\xa9");
}

TEST_F(RpcServerCallTest, ADoctypeIsAParseErrorAtOnce) {
    mount.SetBody(adder);
    // The entities nest, so c would expand to 8 b's of 8 a's of 10 characters, 640 in all. The
    // answer must be a ParseError that arrives at once rather than after any expansion or stall.
    const std::string body =
        "<?xml version=\"1.0\"?><!DOCTYPE lol [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
        Envelope("<Add><a>&c;</a></Add>");
    const auto start = std::chrono::steady_clock::now();
    const RawAnswer answer = Exchange(Post(body, {XmlType}));
    // No wait for anything: room for a loaded machine, below the test client's 5 s read time-out
    // that a parse or connection stalled until a server time-out would run into.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Client.ParseError</faultcode>"), std::string::npos) << answer.body;
    EXPECT_TRUE(answer.closed);
}

// Three requests. A SOAPAction with a fragment gives the name after '#', so Sum even though the
// body says Add. No SOAPAction, and a quoted one without '#', both fall back to the body's element
// name.
TEST_F(RpcServerCallTest, TheMethodNameComesFromTheSoapActionThenTheBody) {
    mount.SetBody(adder);
    EXPECT_EQ(Exchange(Post(AddBody, {XmlType, "SOAPAction: urn:calc#Sum"})).status, 200);
    EXPECT_EQ(Method(), "Sum");
    EXPECT_EQ(Exchange(Post(AddBody, {XmlType})).status, 200);
    EXPECT_EQ(Method(), "Add");
    EXPECT_EQ(Exchange(Post(AddBody, {XmlType, "SOAPAction: \"urn:calc\""})).status, 200);
    EXPECT_EQ(Method(), "Add");
    // The arguments were bound after the body had been read for the name.
    EXPECT_EQ(First(), "2");
}

// Quotes around the SOAPAction value are dropped, and a request without the field gives an empty
// string. The body ends each call with a fault.
TEST_F(RpcServerCallTest, TheSoapActionIsKeptWithoutItsQuotes) {
    std::string action = "unset";
    mount.SetBody([&action](RpcHttpServerCall& call) {
        action = call.GetSOAPAction();
        call.CreateFaultResponse(UTF16CharArray_t("done").GetData());
    });
    Exchange(Post(AddBody, {XmlType, "SOAPAction: \"urn:x#Add\""}));
    EXPECT_EQ(action, "urn:x#Add");
    Exchange(Post(AddBody, {XmlType}));
    EXPECT_EQ(action, "");
}

// A body that returns without creating any response makes the server send the InternalError fault
// itself, with status 500, and close the connection.
TEST_F(RpcServerCallTest, ACallLeftWithoutAnswerGetsTheInternalErrorFault) {
    mount.SetBody([](RpcHttpServerCall&) {});
    const RawAnswer answer = Exchange(Post(AddBody, {XmlType}));
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Server.InternalError</faultcode>"), std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find("<faultstring>Unknown internal server error.</faultstring>"), std::string::npos);
    EXPECT_TRUE(answer.closed);
}

// The response handle is dropped at the end of the lambda without SendResponse, and its going
// sends the 200 with the bound 42. resultArg lives in the test so it outlives the call.
TEST_F(RpcServerCallTest, AnAnswerNeverSentGoesOutWhenItsLastHandleGoes) {
    int result = 42;
    KaNuvSoap::SOAPArgInt resultArg(UTF16CharArray_t("result").GetData(), &result);
    mount.SetBody([&resultArg](RpcHttpServerCall& call) {
        RpcServerResponse response = call.CreateResponse();
        const KaNuvSoap::SOAPArg* results[1] = {&resultArg};
        response.SetArgs(1, results);
    });
    const RawAnswer answer = Exchange(Post(AddBody, {XmlType}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(HeadField(answer.head, "content-type"), "text/xml; charset=UTF-8");
    EXPECT_NE(answer.body.find("<result>42</result>"), std::string::npos) << answer.body;
}

// A header set on the HTTP response view is sent. The text/plain Content-Type is replaced by
// text/xml with the charset passed to SendResponse.
TEST_F(RpcServerCallTest, FieldsOfTheAnswersViewGoOutAndItsContentTypeIsReplaced) {
    mount.SetBody([](RpcHttpServerCall& call) {
        KaNuvRpc::RpcHttpServerResponse response = call.CreateHttpResponse();
        response.SetHTTPHeader(KaNuvHttp::HttpHeaderKey("X-Answer"), "kept");
        response.SetHTTPHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentType), "text/plain");
        response.SendResponse("ISO-8859-1");
    });
    const RawAnswer answer = Exchange(Post(AddBody, {XmlType}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(HeadField(answer.head, "x-answer"), "kept");
    EXPECT_EQ(HeadField(answer.head, "content-type"), "text/xml; charset=ISO-8859-1");
}

// Two requests are pipelined on one connection. The first answer is whole and the second request
// is answered identically, so the second SendResponse put nothing onto the stream.
TEST_F(RpcServerCallTest, ASecondSendDoesNothing) {
    mount.SetBody([](RpcHttpServerCall& call) {
        RpcServerResponse response = call.CreateResponse();
        response.SendResponse("UTF-8");
        response.SendResponse("UTF-8");
    });
    KaNuvServerTest::RawClient client(port);
    ASSERT_TRUE(client.Send(Post(AddBody, {XmlType}, false) + Post(AddBody, {XmlType})));
    const RawAnswer first = KaNuvRpcTest::ReadAnswer(client, false);
    const RawAnswer second = KaNuvRpcTest::ReadAnswer(client);
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("<ns1:AddResponse"), std::string::npos) << first.body;
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, first.body);
}

// CreateResponse already fixed the status at 200, so the later fault goes out under that status
// with faultcode Client, and the connection is closed.
TEST_F(RpcServerCallTest, AFaultAfterCreateResponseGoesOutOnThe200AndCloses) {
    mount.SetBody([](RpcHttpServerCall& call) {
        call.CreateResponse();
        call.CreateFaultResponse(UTF16CharArray_t("late").GetData());
    });
    const RawAnswer answer = Exchange(Post(AddBody, {XmlType}, false));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("late"), std::string::npos) << answer.body;
    EXPECT_TRUE(answer.closed);
}

// The second CreateResponse throws IllegalStateError_t, which the mount records; rfind with
// position 0 checks the name as a prefix.
TEST_F(RpcServerCallTest, ASecondCreateResponseFails) {
    mount.SetBody([](RpcHttpServerCall& call) {
        call.CreateResponse();
        call.CreateResponse();
    });
    const RawAnswer answer = Exchange(Post(AddBody, {XmlType}, false));
    ASSERT_TRUE(mount.WaitThrown(1));
    EXPECT_EQ(mount.Thrown().at(0).rfind("IllegalStateError_t", 0), 0u) << mount.Thrown().at(0);
    // The body held the method: the fault that replaces it goes out on the 200.
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << answer.body;
}

// The handler answers 404 with an empty body through the HTTP view. Once that answer exists, a
// second CreateHttpResponse throws IOException_t.
TEST_F(RpcServerCallTest, AnHttpAnswerOfTheHandlerIsAllTheClientSees) {
    mount.SetBody([](RpcHttpServerCall& call) {
        KaNuvHttp::HttpOutputResponse response =
            call.CreateHttpResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::NotFound));
        response.SetBodyLength(0);
        response.Close();
        EXPECT_THROW(call.CreateHttpResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::NotFound)),
                     KaPaxIo::IOException_t);
    });
    KaNuvServerTest::RawClient client(port);
    ASSERT_TRUE(client.Send(Post(AddBody, {XmlType}, false) + Post(AddBody, {XmlType})));
    const RawAnswer first = KaNuvRpcTest::ReadAnswer(client, false);
    EXPECT_EQ(first.status, 404);
    EXPECT_EQ(first.body, "");
    // The body was read before the answer: the next request on the connection is served.
    EXPECT_EQ(KaNuvRpcTest::ReadAnswer(client).status, 404);
}

// ReadRequest refuses a body whose content is a SOAP fault and a body with no method element, and
// each refusal is recorded with its own number.
TEST_F(RpcServerCallTest, ABodyHoldingAFaultOrNoMethodIsRefused) {
    mount.SetBody([](RpcHttpServerCall& call) { call.ReadRequest(0, nullptr); });
    Exchange(Post(KaNuvRpcTest::FaultEnvelope("Client", "x"), {XmlType}));
    Exchange(Post(Envelope(""), {XmlType}));
    EXPECT_TRUE(mount.WaitThrown(2));
    EXPECT_EQ(mount.Thrown(),
              (std::vector<std::string>{"SoapInvalidDocumentExecption 135", "SoapInvalidDocumentExecption 136"}));
}

// The request cut in two writes at every byte offset is answered as a whole one.
TEST_F(RpcServerCallTest, ARequestSplitAtEveryOffsetIsAnsweredTheSame) {
    mount.SetBody(adder);
    const std::string request = Post(AddBody, {XmlType, "SOAPAction: \"urn:calc#Add\""}, false);
    KaNuvServerTest::RawClient client(port);
    // Each part goes out at once, not held back until the first is acknowledged.
    const int on = 1;
    ::setsockopt(client.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Splits at every offset from 1 to size-1, so both parts are non-empty, and one connection
    // serves every split in turn.
    for (size_t at = 1; at < request.size(); ++at) {
        ASSERT_TRUE(client.Send(request.substr(0, at)));
        ASSERT_TRUE(client.Send(request.substr(at)));
        const RawAnswer answer = KaNuvRpcTest::ReadAnswer(client, false);
        ASSERT_EQ(answer.status, 200) << at;
        ASSERT_NE(answer.body.find("<result>5</result>"), std::string::npos) << at;
    }
}

// The library's own client sends the call chunked, without Content-Length, and the server call
// still reads and binds it. The copy of adder records into the fixture's state through its
// shared_ptr fields.
TEST_F(RpcServerCallTest, AnRpcHttpCallOfThisLibraryIsStreamedAndBound) {
    std::string length = "unset", encoding = "unset";
    Adder inner = adder;
    // inner is captured by value and the lambda is mutable, because Adder's operator() is not
    // const.
    mount.SetBody([&, inner](RpcHttpServerCall& call) mutable {
        const char* l = call.GetHTTPHeader(KaNuvHttp::HttpHeaderKey("Content-Length"));
        const char* e = call.GetHTTPHeader(KaNuvHttp::HttpHeaderKey("Transfer-Encoding"));
        length = l ? l : "";
        encoding = e ? e : "";
        inner(call);
    });
    KaPaxConfig::Configuration_t configuration;
    KaNuvHttp::HttpClient client(configuration);
    client.SetNuvServer(true);
    const std::string url = KaNuvServerTest::Url(port, "/calc/");
    KaNuvRpc::RpcHttpCall call(client.CreateRequest(KaNuvHttp::HttpMethod("POST"), KaPaxNet::URI_t(url.c_str())));
    call.SetMethod("ns1", "Add", "urn:calc");
    char two[] = "2", three[] = "3";
    KaNuvSoap::SOAPArgString a(UTF16CharArray_t("a").GetData(), two);
    KaNuvSoap::SOAPArgString b(UTF16CharArray_t("b").GetData(), three);
    const KaNuvSoap::SOAPArg* args[2] = {&a, &b};
    call.SetArgs(2, args);
    int result = 0;
    KaNuvSoap::SOAPArgInt resultArg(UTF16CharArray_t("result").GetData(), &result);
    const KaNuvSoap::SOAPArg* results[1] = {&resultArg};
    KaNuvRpc::RpcHttpResponse response = call.Invoke(1, results, "UTF-8");
    EXPECT_EQ(result, 5);
    EXPECT_EQ(Method(), "Add");
    EXPECT_EQ(length, "");
    EXPECT_EQ(encoding, "chunked");
    EXPECT_STREQ(response.GetHTTPHeader(KaNuvHttp::HttpHeaderKey("Content-Type")), "text/xml; charset=UTF-8");
}

// Each public operation of a default-constructed call, response or view must throw
// IllegalStateError_t with number 16 and the operation's qualified name in its message. A case
// that returns normally adds a failure.
TEST(RpcServerCallHandleTest, NullHandlesNameTheOperation) {
    KaNuvRpc::RpcServerCall call;
    KaNuvRpc::RpcServerResponse response;
    KaNuvRpc::RpcHttpServerCall view;
    KaNuvRpc::RpcHttpServerResponse responseView;
    KaNuvSoap::SoapFaultException fault{KaNuvSoap::SOAPFaultCode(KaNuvSoap::SOAPFaultCode::Client)};
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { call.GetMethodName(); }, "RpcServerCall::GetMethodName()"},
        {[&] { call.GetOriginatorID(); }, "RpcServerCall::GetOriginatorID()"},
        {[&] { call.Authenticated(); }, "RpcServerCall::Authenticated()"},
        {[&] { call.GetURI(); }, "RpcServerCall::GetURI()"},
        {[&] { call.ReadRequest(0, nullptr); }, "RpcServerCall::ReadRequest()"},
        {[&] { call.CreateResponse(); }, "RpcServerCall::CreateResponse()"},
        {[&] { call.CreateFaultResponse(fault, "UTF-8"); }, "RpcServerCall::CreateFaultResponse()"},
        {[&] { call.CreateFaultResponse(UTF16CharArray_t("x").GetData()); }, "RpcServerCall::CreateFaultResponse()"},
        {[&] { response.SendResponse("UTF-8"); }, "RpcServerResponse::SendResponse()"},
        {[&] { response.SendFaultResponse(fault, "UTF-8"); }, "RpcServerResponse::SendFaultResponse()"},
        {[&] { view.GetSOAPAction(); }, "RpcHttpServerCall::GetSOAPAction()"},
        {[&] { view.GetHTTPHeader(KaNuvHttp::HttpHeaderKey("x")); }, "RpcHttpServerCall::GetHTTPHeader()"},
        {[&] { view.GetURI(); }, "RpcHttpServerCall::GetURI()"},
        {[&] { view.CreateHttpResponse(); }, "RpcHttpServerCall::CreateHttpResponse()"},
        {[&] { view.CreateHttpResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK)); },
         "RpcHttpServerCall::CreateHttpResponse()"},
        {[&] { responseView.SetHTTPHeader(KaNuvHttp::HttpHeaderKey("x"), "y"); },
         "RpcHttpServerResponse::SetHTTPHeader()"},
    };
    // An exception of any other type escapes the loop and fails the test.
    for (const auto& [operation, name] : cases) {
        try {
            operation();
            ADD_FAILURE() << name << ": no exception";
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(KaNuvRpcTest::Number(e), 16);
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

}  // namespace
