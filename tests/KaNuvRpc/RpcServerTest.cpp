// The RPC server mounted on a dispatcher: the fault table, the method table, unknown
// methods, authentication, and handwritten requests from a raw client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/support/DeflateZlib.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcInvalidMessageException.h"
#include "KaNuvRpc/RpcServerImpl.h"
#include "KaNuvRpc/support/RpcServerFixture.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvRpc/RpcServerResponse.h"
#include "KaNuvRpc/RpcServerCall.h"
#include "KaNuvRpc/RpcServerHandler.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SoapException.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaNuvSoap/SoapInvalidVersionException.h"
#include "KaNuvSoap/SoapParseException.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxXml/SAX/SAXException_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvRpc::RpcServer;
using KaNuvRpcTest::Envelope;
using KaNuvRpcTest::HeadField;
using KaNuvRpcTest::Post;
using KaNuvRpcTest::RawAnswer;

// The Content-Type field that the requests in these tests send for a SOAP call. The server answers
// in "UTF-8" in capitals, and the check on the answer's field compares the whole text.
const std::string XmlType = "Content-Type: text/xml; charset=utf-8";

// The arguments go into the envelope unescaped, so callers can pass an entity reference or a
// comment in place of a number. With the defaults 2 and 3, a summing handler answers
// <result>5</result>.
std::string AddCall(const std::string& a = "2", const std::string& b = "3") {
    return Envelope("<ns1:Add xmlns:ns1=\"urn:calc\"><a>" + a + "</a><b>" + b + "</b></ns1:Add>");
}

// Has is a plain substring search, and Code includes the closing tag. So Code("Client") matches
// only the exact code "Client" and never "Client.ParseError" or "Client.InvalidMessage".
std::string Code(const std::string& code) { return "<faultcode>SOAP-ENV:" + code + "</faultcode>"; }
std::string FaultString(const std::string& text) { return "<faultstring>" + text + "</faultstring>"; }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tests use the fixture's MountNew, server, port and Exchange, and its handlers handler, add
// and second, each with its own attached, detached and calls counters.
class RpcServerTest : public KaNuvRpcTest::MountedServerFixture {};

// One row of the fault table. toThrow runs inside the handler's Process. code is the part after
// "SOAP-ENV:". faultString is the table's fixed text, and detailName is the exception's qualified
// name, which the answer must carry.
struct Row {
    std::function<void()> toThrow;
    std::string code;
    std::string faultString;
    std::string detailName;
};

// Each thrower passes the same fixed text, so every row also checks that the handler's own message
// is kept in the answer beside the table's fault string.
template <class E>
std::function<void()> Throws() {
    return [] { throw E("the handler's own text"); };
}

TEST_F(RpcServerTest, EachFailureOfAHandlerIsAnsweredByItsRowOfTheFaultTable) {
    // Two rows share a code but differ in text: SoapParseException and SAXException_t both give
    // Client.ParseError. The general bases KaNuvSoap::SoapException and KaPaxMsg::Exception_t fall
    // back to "Client" and "Server".
    const std::vector<Row> rows = {
        {Throws<KaNuvSoap::SoapInvalidDocumentExecption>(), "Client.InvalidDocument",
         "The SOAP document sent by the client was not correctly formed.", "KaNuvSoap::SoapInvalidDocumentExecption"},
        {Throws<KaNuvSoap::SoapInvalidVersionException>(), "VersionMismatch",
         "The processing party found an invalid namespace for the SOAP Envelope element.",
         "KaNuvSoap::SoapInvalidVersionException"},
        {Throws<KaNuvSoap::SoapParseException>(), "Client.ParseError",
         "The SOAP document sent by the client was not correctly formed.", "KaNuvSoap::SoapParseException"},
        {Throws<KaNuvSoap::SoapException>(), "Client", "Unexpected SOAP error encountered by the server.",
         "KaNuvSoap::SoapException"},
        {Throws<KaNuvRpc::RpcInvalidMessageException>(), "Client.InvalidMessage",
         "The SOAP message sent by the client was not correctly formed.", "KaNuvRpc::RpcInvalidMessageException"},
        {Throws<KaNuvRpc::RpcException>(), "Server", "The RPC server encountered an unexpected error.",
         "KaNuvRpc::RpcException"},
        {Throws<KaPaxXml::SAX::SAXException_t>(), "Client.ParseError",
         "The RPC server encountered an unexpected KaPaxXml::SAX::SAXException_t.", "KaPaxXml::SAX::SAXException_t"},
        {Throws<KaPaxIo::IOException_t>(), "Server", "The RPC server encountered an unexpected KaPaxIo::IOException_t.",
         "KaPaxIo::IOException_t"},
        {Throws<KaPaxMsg::RuntimeException_t>(), "Server",
         "The RPC server encountered an unexpected KaPaxMsg::RuntimeException_t.", "KaPaxMsg::RuntimeException_t"},
        {Throws<KaPaxMsg::IllegalArgumentError_t>(), "Client", "An invalid argument was detected by the RPC server.",
         "KaPaxMsg::IllegalArgumentError_t"},
        {Throws<KaPaxMsg::IllegalStateError_t>(), "Client", "An invalid state was detected by the RPC server.",
         "KaPaxMsg::IllegalStateError_t"},
        {Throws<KaPaxMsg::LogicError_t>(), "Client", "A logic error was detected by the RPC server.",
         "KaPaxMsg::LogicError_t"},
        {Throws<KaPaxMsg::Exception_t>(), "Server", "The RPC server encountered an unexpected error.",
         "KaPaxMsg::Exception_t"},
    };
    MountNew();
    server.Register("Add", &handler);
    int requests = 0;
    for (const Row& row : rows) {
        // The same handler serves every row. Only its thrower changes, so its attach and detach
        // counters add up across all the requests.
        handler.toThrow = row.toThrow;
        const RawAnswer answer = Exchange(Post(AddCall(), {XmlType}));
        ++requests;
        // Every row is answered with status 500, whether its faultcode blames the client or the
        // server.
        EXPECT_EQ(answer.status, 500) << row.detailName;
        EXPECT_EQ(HeadField(answer.head, "content-type"), "text/xml; charset=UTF-8") << row.detailName;
        EXPECT_TRUE(Has(answer.body, Code(row.code))) << row.detailName << "\n" << answer.body;
        EXPECT_TRUE(Has(answer.body, FaultString(row.faultString))) << row.detailName << "\n" << answer.body;
        EXPECT_TRUE(Has(answer.body, row.detailName)) << answer.body;
        EXPECT_TRUE(Has(answer.body, "the handler's own text")) << answer.body;
        // The request's URI is the fault's actor.
        EXPECT_TRUE(Has(answer.body, "/calc/</faultactor>")) << answer.body;
        // Detach followed Attach, also for this request whose Process threw.
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.detached.load() == requests; })) << row.detailName;
    }
    // The handler is attached once on registration and once for each request. With 13 rows,
    // attached is 14 while detached is still 13, until the Deregister below adds the fourteenth.
    EXPECT_EQ(handler.attached.load(), requests + 1);
    // This waits for the active requests to drain before deregistering, so the last request's
    // detach has already been counted when detached is checked against requests + 1.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }));
    server.Deregister("Add");
    EXPECT_EQ(handler.detached.load(), requests + 1);
}

TEST_F(RpcServerTest, AThrownFaultIsSentAsItIs) {
    MountNew();
    server.Register("Add", &handler);
    handler.toThrow = [] {
        // A SoapFaultException carries its own code and string. The answer shows both unchanged,
        // and unlike a table row it does not name the exception's type.
        throw KaNuvSoap::SoapFaultException(KaNuvSoap::SOAPFaultCode("Client.OwnCode", "the handler's own fault"));
    };
    const RawAnswer answer = Exchange(Post(AddCall(), {XmlType}));
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(Has(answer.body, Code("Client.OwnCode"))) << answer.body;
    EXPECT_TRUE(Has(answer.body, FaultString("the handler's own fault"))) << answer.body;
    EXPECT_FALSE(Has(answer.body, "KaNuvSoap::SoapFaultException")) << answer.body;
    // Detach may come after the client has read the answer, hence the wait rather than a plain
    // check.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.detached.load() == 1; }));
}

TEST_F(RpcServerTest, AnAuthorizationFailureGetsABare403AndAClose) {
    MountNew();
    server.Register("Add", &handler);
    handler.toThrow = Throws<KaNuvHttp::AuthorizationException>();
    const RawAnswer answer = Exchange(Post(AddCall(), {XmlType}, false));
    EXPECT_EQ(answer.status, 403) << answer.head;
    // A bare refusal: no SOAP fault, no body, a Content-Length of 0, and the connection is closed.
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(HeadField(answer.head, "content-length"), "0");
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.detached.load() == 1; }));
}

TEST_F(RpcServerTest, AQuotedSoapActionReachesTheMethodAndTheAnswerKeepsItsNamespace) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    // The method is the part of the quoted SOAPAction after '#'. The answer element reuses the
    // request's prefix ns1 and its namespace.
    const RawAnswer answer = Exchange(Post(AddCall(), {XmlType, "SOAPAction: \"urn:calc#Add\""}));
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_TRUE(Has(answer.body, "<ns1:AddResponse")) << answer.body;
    EXPECT_TRUE(Has(answer.body, "xmlns:ns1=\"urn:calc\"")) << answer.body;
    EXPECT_TRUE(Has(answer.body, "<result>5</result>")) << answer.body;
}

TEST_F(RpcServerTest, ARequestOfAnotherMediaTypeIsRefusedAsAnInvalidMessageAndClosed) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    const RawAnswer answer = Exchange(Post(AddCall(), {"Content-Type: text/html"}, false));
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(Has(answer.body, Code("Client.InvalidMessage"))) << answer.body;
    EXPECT_TRUE(answer.closed);
    // A request with no Content-Type at all gets a fault whose text names the missing field.
    const RawAnswer none = Exchange(Post(AddCall(), {}));
    EXPECT_EQ(none.status, 500);
    EXPECT_TRUE(Has(none.body, "Missing HTTP request header Content-Type")) << none.body;
    // Neither refusal reached the handler. attached stays at the 1 from registration, so both were
    // refused before any per-request attach.
    EXPECT_EQ(add.calls.load(), 0);
    EXPECT_EQ(add.attached.load(), 1);
}

// An envelope sent with the deflate encoding that is corrupt, or that ends before its compressed
// stream does, is the client's fault: 400 with "Connection: close" and the end of the connection,
// never a bare close; a whole one is answered.
TEST_F(RpcServerTest, ADeflatedEnvelopeThatCannotBeInflatedIsAnswered400AndClosed) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    const std::vector<std::string> fields = {XmlType, "SOAPAction: \"urn:calc#Add\"", "Content-Encoding: deflate"};
    // Each undecodable body comes with a name, and SCOPED_TRACE reports that name if its checks
    // fail.
    for (const auto& [name, body] : KaNuvHttpTest::UndecodableDeflate(AddCall())) {
        SCOPED_TRACE(name);
        const RawAnswer answer = Exchange(Post(body, fields, false));
        EXPECT_EQ(answer.status, 400) << answer.head;
        EXPECT_EQ(HeadField(answer.head, "connection"), "close");
        EXPECT_TRUE(answer.closed);
    }
    EXPECT_EQ(add.calls.load(), 0);
    // A whole deflated envelope is answered 200, and only then does the call count reach 1. This
    // shows that none of the corrupt bodies reached the handler.
    const RawAnswer whole = Exchange(Post(KaNuvHttpTest::DeflateZlib(AddCall()), fields));
    EXPECT_EQ(whole.status, 200) << whole.head;
    EXPECT_EQ(add.calls.load(), 1);
}

TEST_F(RpcServerTest, AnUnknownMethodGets404WithAnEmptyBodyOrTheDefaultHandlerSet) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    // Names differ in case: "add" is another method.
    const RawAnswer answer = Exchange(Post(AddCall(), {XmlType, "SOAPAction: \"urn:calc#add\""}));
    // An unknown method with no default handler set gets a 404 with nothing in the body.
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(add.calls.load(), 0);
    // The default handler takes any method that has no handler of its own. Here the SOAPAction is
    // unquoted and names Sub.
    server.SetDefaultHandler(&second);
    EXPECT_EQ(Exchange(Post(AddCall(), {XmlType, "SOAPAction: urn:calc#Sub"})).status, 200);
    EXPECT_EQ(second.calls.load(), 1);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return second.detached.load() == 1; }));
    EXPECT_EQ(second.attached.load(), 1);
    // Null brings back the server's own default handler.
    server.SetDefaultHandler(nullptr);
    // The server's own default handler answers 404 again, and second is not called.
    EXPECT_EQ(Exchange(Post(AddCall(), {XmlType, "SOAPAction: urn:calc#Sub"})).status, 404);
    EXPECT_EQ(second.calls.load(), 1);
}

TEST_F(RpcServerTest, ADoctypeIsAParseErrorAtOnceAndANamedFifoIsNeverOpened) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    // The entities nest only lightly: c expands to 8 × 8 × 10 = 640 characters. A ParseError here
    // comes from the DOCTYPE itself, not from any size of expansion.
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE lol [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
        AddCall("&c;");
    auto start = std::chrono::steady_clock::now();
    RawAnswer answer = Exchange(Post(bomb, {XmlType}));
    // No wait for anything: room for a loaded machine, below the test client's 5 s read time-out
    // that a parse or connection stalled until a server time-out would run into.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(Has(answer.body, Code("Client.ParseError"))) << answer.body;

    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/rpcfifoXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An external entity pointing at the FIFO. Opening it to read would block until some writer
    // came.
    const std::string system =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file://" + fifo + "\">]>" + AddCall("&e;");
    start = std::chrono::steady_clock::now();
    answer = Exchange(Post(system, {XmlType}));
    // A reader of the FIFO would block until a writer came.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(Has(answer.body, Code("Client.ParseError"))) << answer.body;
    // No reader has the FIFO open: a non-blocking writer finds none.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENXIO);
    if (fd >= 0) close(fd);
    // unlink comes before rmdir, because rmdir removes only an empty directory. An ASSERT that
    // fails above leaves both behind.
    unlink(fifo.c_str());
    rmdir(dir);
    EXPECT_EQ(add.calls.load(), 0);
}

TEST_F(RpcServerTest, AnIso88591BodyReachesTheHandlerAsUtf8) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    // 0xE9 is é in ISO-8859-1. The declaration and the Content-Type charset both name that
    // encoding.
    const std::string body = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + AddCall("\xe9", "1");
    const RawAnswer answer = Exchange(Post(body, {"Content-Type: text/xml; charset=ISO-8859-1"}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    // First gives the text the handler received for a: é as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(add.First(), "\xc3\xa9");
}

TEST_F(RpcServerTest, AnEnvelopeBeyond64MiBIsAParseError) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    // In a comment, which the tree does not keep: text this long would meet the tree's bound first.
    const std::string body = AddCall("<!--" + std::string(65u << 20, '7') + "-->7");
    KaNuvServerTest::RawClient client(port, 30000);
    // The server may answer before it has read the whole body: send and read at once.
    std::thread sender([&] { client.Send(Post(body, {XmlType})); });
    const RawAnswer answer = KaNuvRpcTest::ReadAnswer(client, false);
    ::shutdown(client.Fd(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(answer.status, 500) << answer.head;
    EXPECT_TRUE(Has(answer.body, Code("Client.ParseError"))) << answer.body.substr(0, 2000);
    EXPECT_EQ(add.calls.load(), 0);
}

// Small elements by the hundred thousand pass the byte bound of a body yet not the bound of the
// element tree: the request is the client's fault, and the fault names the bound.
TEST_F(RpcServerTest, AnEnvelopeOfMoreElementsThanTheTreeHoldsIsTheClientsFault) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    std::string many;
    // 300000 elements of 4 bytes make about 1.2 MB of text. For the fault to name 67108864 bytes,
    // the tree must count more than about 224 bytes for each of them.
    for (int i = 0; i < 300000; ++i) many += "<x/>";
    const std::string body = Envelope("<ns1:Add xmlns:ns1=\"urn:calc\"><a>2</a><b>3</b>" + many + "</ns1:Add>");
    KaNuvServerTest::RawClient client(port, 30000);
    std::thread sender([&] { client.Send(Post(body, {XmlType})); });
    const RawAnswer answer = KaNuvRpcTest::ReadAnswer(client, false);
    ::shutdown(client.Fd(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(answer.status, 500) << answer.head;
    EXPECT_TRUE(Has(answer.body, Code("Client"))) << answer.body.substr(0, 2000);
    EXPECT_TRUE(Has(answer.body, "would take more than 67108864 bytes.</faultstring>")) << answer.body.substr(0, 2000);
    EXPECT_EQ(add.calls.load(), 0);
}

TEST_F(RpcServerTest, ASecureServerRefusesAPlainRequestWith403AndRunsNoHandler) {
    // SECURE_COMM set to ssl makes the mounted server refuse a request that came over plain HTTP.
    MountNew({{"SECURE_COMM", "ssl"}});
    server.Register("Add", &handler);
    const RawAnswer answer = Exchange(Post(AddCall(), {XmlType}, false));
    EXPECT_EQ(answer.status, 403);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_TRUE(answer.closed);
    // Process never ran, and the one attach is the registration's. The refusal comes before any
    // per-request attach.
    EXPECT_EQ(handler.processed.load(), 0);
    EXPECT_EQ(handler.attached.load(), 1);
}

TEST_F(RpcServerTest, AClosedServerWritesNothingAndADispatcherAnswersForIt) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    server.Close();
    // A second Close on a closed server throws nothing.
    server.Close();
    const RawAnswer answer = Exchange(Post(AddCall(), {XmlType}));
    // The status here comes from whatever answers in the closed server's place, so the test only
    // checks that the call did not succeed.
    EXPECT_NE(answer.status, 200);
    EXPECT_EQ(add.calls.load(), 0);
    EXPECT_EQ(server.GetStatus()->GetActiveRequests(), 0);
}

TEST_F(RpcServerTest, ANameRegisteredAgainDetachesTheEarlierHandler) {
    MountNew();
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    // Registering a taken name detaches the earlier handler at once: add has been attached and
    // detached once each and is never called.
    server.Register("Add", &second, KaNuvRpc::RpcServerHandler::Options());
    EXPECT_EQ(add.attached.load(), 1);
    EXPECT_EQ(add.detached.load(), 1);
    EXPECT_EQ(Exchange(Post(AddCall(), {XmlType})).status, 200);
    EXPECT_EQ(add.calls.load(), 0);
    EXPECT_EQ(second.calls.load(), 1);
    server.Deregister("Add");
    // Deregistering a name a second time, or a name never registered, throws nothing.
    server.Deregister("Add");
    server.Deregister("never registered");
    EXPECT_EQ(Exchange(Post(AddCall(), {XmlType})).status, 404);
}

// Answers the number of arguments it was given: three empty elements give 3.
int CountArgs(const char*, bool, int argc, const char**) { return argc; }

TEST_F(RpcServerTest, AFunctionIsCalledThroughItsWrapperUntilDeregistered) {
    MountNew();
    server.Register("Count", &CountArgs);
    // With no SOAPAction field, the element name in the body selects the method.
    const RawAnswer answer = Exchange(Post(Envelope("<Count><a/><b/><c/></Count>"), {XmlType}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(Has(answer.body, "<result>3</result>")) << answer.body;
    server.Deregister("Count");
    EXPECT_EQ(Exchange(Post(Envelope("<Count/>"), {XmlType})).status, 404);
}

// Binds its one argument "a" as an int and answers it.
class TypedHandler : public KaNuvRpc::RpcServerHandler {
public:
    void Process(KaNuvRpc::RpcServerCall& call) override {
        // a starts at -1, so a value that was never bound would show in the answer as -1.
        int a = -1;
        KaNuvSoap::SOAPArgInt arg(KaPaxArray::UTF16CharArray_t("a").GetData(), &a);
        const KaNuvSoap::SOAPArg* args[1] = {&arg};
        // ReadRequest fills a through the SOAPArgInt bound to it. A value that is not simple makes
        // it throw, before any response is created.
        call.ReadRequest(1, args);
        int result = a;
        KaNuvSoap::SOAPArgInt resultArg(KaPaxArray::UTF16CharArray_t("result").GetData(), &result);
        const KaNuvSoap::SOAPArg* results[1] = {&resultArg};
        KaNuvRpc::RpcServerResponse response = call.CreateResponse();
        response.SetArgs(1, results);
        response.SendResponse("UTF-8");
    }
    void Attach() override {}
    void Detach() override {}
};

// An argument given by reference, or as an array or structure where a simple value is bound, is
// refused with a "Client" fault that names it: never handed on as "" or 0.
TEST_F(RpcServerTest, AnArgumentThatIsNoSimpleValueIsTheClientsFaultNamingIt) {
    MountNew();
    server.Register("Count", &CountArgs);
    // Outlives the test: a deregistration lets a call that is still ending finish with its handler.
    static TypedHandler typed;
    server.Register("Typed", &typed);
    struct Case {
        const char* name;
        std::string body;
        std::string named;  // in the fault's detail
    };
    const Case cases[] = {
        {"reference to a multiRef", "<Count><a>1</a><b href=\"#id1\"/></Count><multiRef id=\"id1\">5</multiRef>",
         "The argument 'b' (number 2) of the method 'Count' is not a simple value: it refers to another element "
         "(href=\"#id1\")"},
        {"array", "<Count><a><item>1</item><item>2</item></a></Count>",
         "The argument 'a' (number 1) of the method 'Count' is not a simple value: it holds elements of its own"},
        {"typed reference", "<Typed><a href=\"#id1\"/></Typed><multiRef id=\"id1\">5</multiRef>",
         "The argument 'a' (number 1) of the method 'Typed' is not a simple value: it refers"},
        {"typed structure", "<Typed><a><x>5</x></a></Typed>",
         "The argument 'a' (number 1) of the method 'Typed' is not a simple value: it holds elements"},
    };
    for (const Case& c : cases) {
        const RawAnswer answer = Exchange(Post(Envelope(c.body), {XmlType}));
        EXPECT_EQ(answer.status, 500) << c.name;
        EXPECT_TRUE(Has(answer.body, Code("Client"))) << c.name << ": " << answer.body;
        EXPECT_TRUE(Has(answer.body, c.named)) << c.name << ": " << answer.body;
        // Without <result>, the handler sent no answer at all, whether a default "" or 0 or
        // anything else.
        EXPECT_FALSE(Has(answer.body, "<result>")) << c.name << ": " << answer.body;
    }
    // Simple values still bind.
    const RawAnswer plain = Exchange(Post(Envelope("<Typed><a>7</a></Typed>"), {XmlType}));
    EXPECT_EQ(plain.status, 200);
    EXPECT_TRUE(Has(plain.body, "<result>7</result>")) << plain.body;
    server.Deregister("Typed");
}

// Set by Slow on the server's thread and by the test on its own, so both are atomic.
std::atomic<bool> slowEntered{false}, slowReleased{false};

// The wait has a time limit and its result is ignored. If the test never releases it, Slow still
// returns 7 after 10000 rather than holding the request forever.
int Slow(const char*, bool, int, const char**) {
    slowEntered = true;
    KaNuvHttpTest::WaitFor([] { return slowReleased.load(); }, 10000);
    return 7;
}

TEST_F(RpcServerTest, AFunctionDeregisteredWhileItRunsKeepsItsWrapperUntilTheRequestEnds) {
    MountNew();
    server.Register("Slow", &Slow);
    RawAnswer answer;
    // Exchange blocks until Slow returns, so the call runs on its own thread while the test
    // deregisters.
    std::thread caller([&] { answer = Exchange(Post(Envelope("<Slow/>"), {XmlType})); });
    // The Deregister below must happen while Slow is running, or the test would show nothing.
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([] { return slowEntered.load(); }, 10000));
    // The wrapper is still inside its request: freed only once the request has ended.
    server.Deregister("Slow");
    slowReleased = true;
    caller.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(Has(answer.body, "<result>7</result>")) << answer.body;
    // Once the slow request has ended, the name is gone: a new call gets 404.
    EXPECT_EQ(Exchange(Post(Envelope("<Slow/>"), {XmlType})).status, 404);
}

TEST_F(RpcServerTest, RegistrationRefusesNullsWithTheirMessages) {
    MountNew();
    // Returns the message number of an IllegalStateError_t, or -1 when nothing was thrown. Any
    // other exception escapes and fails the test.
    auto number = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            return KaNuvTest::MessageNumber(e);
        }
        return -1;
    };
    // Each null gets its own number. A null name is 143 in both the handler form and the function
    // form, but 145 in the form with Options. A null function pointer also gets 145.
    EXPECT_EQ(number([&] { server.Register(nullptr, &handler); }), 143);
    EXPECT_EQ(number([&] { server.Register("x", static_cast<KaNuvRpc::RpcServerHandler*>(nullptr)); }), 144);
    EXPECT_EQ(number([&] { server.Register(nullptr, &add, KaNuvRpc::RpcServerHandler::Options()); }), 145);
    EXPECT_EQ(number([&] {
                  server.Register("x", static_cast<KaNuvRpc::RpcCharHandler*>(nullptr),
                                  KaNuvRpc::RpcServerHandler::Options());
              }),
              146);
    EXPECT_EQ(number([&] { server.Register(nullptr, &CountArgs); }), 143);
    EXPECT_EQ(number([&] { server.Register("x", static_cast<RpcServer::CharFunction>(nullptr)); }), 145);
    EXPECT_EQ(number([&] { server.Deregister(nullptr); }), 147);
    // Closing a server made by the default constructor is refused with number 16.
    EXPECT_EQ(number([&] { RpcServer().Close(); }), 16);
}

TEST(RpcServerSettingsTest, BasePathAuthenticationAndMaximumComeFromTheConfiguration) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "sampleapp");
    config.SetAttrValue("SERVER_PORT", "8181");
    // An empty base path gives "/" + APP_NAME + "/nuvrpcserver/". The flag here matches what
    // IsThreadSafe reports: true for this server, false for the secure one built with false.
    RpcServer server(config, "", true);
    EXPECT_STREQ(server.GetBasePath(), "/sampleapp/nuvrpcserver/");
    // With no RPC_MAX_REQUESTS set, the maximum is 100.
    EXPECT_EQ(server.GetStatus()->GetMaxRequests(), 100);
    EXPECT_EQ(server.GetStatus()->GetActiveRequests(), 0);
    const std::string address = server.GetAddress().ToString().Std();
    // The address has the scheme in capitals, the host name from IPCache, and the SERVER_PORT.
    EXPECT_EQ(address, "HTTP://" + KaNuvHttp::IPCache::GetHostName().ToStdString() + ":8181/sampleapp/nuvrpcserver/");
    // The server's MsgHandler side is its RpcServerImpl, which exposes the flags checked below.
    KaNuvRpc::RpcServerImpl* impl = static_cast<KaNuvRpc::RpcServerImpl*>(static_cast<KaNuvMsg::MsgHandler*>(server));
    EXPECT_FALSE(impl->IsAuthRequired());
    EXPECT_TRUE(impl->IsThreadSafe());
    EXPECT_FALSE(impl->IsMemoryBased());
    // The server is thread safe, yet its URI handler reports no thread awareness.
    EXPECT_FALSE(static_cast<KaNuvHttp::URIHandler*>(server)->GetThreadAwareFlag());

    // "sSl" in mixed case still makes the scheme HTTPS and requires authentication.
    config.SetAttrValue("SECURE_COMM", "sSl");
    // A maximum of 0 is kept as 0 rather than replaced by the default 100.
    config.SetAttrValue("RPC_MAX_REQUESTS", "0");
    RpcServer secure(config, "/own/", false);
    EXPECT_STREQ(secure.GetBasePath(), "/own/");
    EXPECT_EQ(secure.GetStatus()->GetMaxRequests(), 0);
    EXPECT_EQ(secure.GetAddress().ToString().Std(),
              "HTTPS://" + KaNuvHttp::IPCache::GetHostName().ToStdString() + ":8181/own/");
    // Without SERVER_PORT: no ":" and no port.
    KaPaxConfig::Configuration_t portless;
    portless.SetAttrValue("APP_NAME", "sampleapp");
    EXPECT_EQ(RpcServer(portless, "", true).GetAddress().ToString().Std(),
              "HTTP://" + KaNuvHttp::IPCache::GetHostName().ToStdString() + "/sampleapp/nuvrpcserver/");
    EXPECT_TRUE(static_cast<KaNuvMsg::MsgHandler*>(secure)->IsAuthRequired());
    EXPECT_FALSE(static_cast<KaNuvMsg::MsgHandler*>(secure)->IsThreadSafe());

    // With an empty configuration there is no APP_NAME, so a null base path gives "/nuvrpcserver/"
    // alone.
    RpcServer memory(KaPaxConfig::Configuration_t(), RpcServer::Options().SetMemoryBased(true).SetBasePath(nullptr));
    EXPECT_TRUE(static_cast<KaNuvMsg::MsgHandler*>(memory)->IsMemoryBased());
    EXPECT_TRUE(static_cast<KaNuvHttp::URIHandler*>(memory)->GetMemoryBasedFlag());
    // A server built from Options reports thread safe here, as the first server built with true
    // does.
    EXPECT_TRUE(static_cast<KaNuvMsg::MsgHandler*>(memory)->IsThreadSafe());
    EXPECT_STREQ(memory.GetBasePath(), "/nuvrpcserver/");
}

}  // namespace
