// A request whose head the caller gives whole (SetHeader with a field set): the request line and
// exactly those fields go out, ahead of the body, which follows as written, streamed or collected in
// memory; once the head has gone out the call is refused.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpOutputRequestImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpHeader;
using KaNuvHttp::HttpHeaderKey;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;

namespace {

// One parameter set: the method, path and body a request is created with, and whether that body is
// collected in memory (the last argument of CreateRequest) or streamed.
struct RawHeadCase {
    const char* name;
    HttpMethod::E method;
    const char* path;
    bool memoryBased;
    const char* body;
    // The request line the peer must read.
    const char* line;
};

// Lets gtest name a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const RawHeadCase& c, std::ostream* out) { *out << c.name; }

// In GetWithoutBody, the empty path still gives "/" in the request line, and the empty body means
// no Write call and a content-length of 0.
const RawHeadCase RawHeadCases[] = {
    {"StreamedPost", HttpMethod::POST, "/raw?q=1", false, "hello", "POST /raw?q=1 HTTP/1.1\r\n"},
    {"MemoryBasedPost", HttpMethod::POST, "/raw", true, "hello", "POST /raw HTTP/1.1\r\n"},
    {"StreamedPut", HttpMethod::PUT, "/a/b", false, "0123456789", "PUT /a/b HTTP/1.1\r\n"},
    {"GetWithoutBody", HttpMethod::GET, "", false, "", "GET / HTTP/1.1\r\n"},
};

class HttpOutputRequestImplTest : public KaNuvHttpTest::ClientFixture,
                                  public ::testing::WithParamInterface<RawHeadCase> {};

TEST_P(HttpOutputRequestImplTest, ACallersHeadGoesOutWholeAheadOfTheBody) {
    const RawHeadCase& c = GetParam();
    std::mutex mutex;
    std::string head;
    std::string body;
    // This length sets how many body bytes the peer reads, the Content-Length field given below,
    // and whether Write is called at all.
    const size_t length = std::string(c.body).size();
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        std::string h = HttpTestPeer::ReadHead(s);
        // An empty head means the client closed without sending one, so the peer does not wait for
        // a body.
        std::string b = h.empty() ? std::string() : HttpTestPeer::ReadExactly(s, length);
        {
            std::lock_guard<std::mutex> guard(mutex);
            head = h;
            body = b;
        }
        HttpTestPeer::Send(s, HttpTestPeer::Ok("done"));
    });
    HttpClient client = MakeClient();
    const std::string authority = "127.0.0.1:" + std::to_string(peer.Port());
    HttpOutputRequest request =
        client.CreateRequest(HttpMethod(c.method), KaPaxNet::URI_t(peer.Url(c.path).c_str()), true, c.memoryBased);
    HttpHeader fields;
    fields.SetHeader(HttpHeaderKey(HttpHeaderKey::Host), authority.c_str());
    fields.SetHeader(HttpHeaderKey(HttpHeaderKey::ContentLength), static_cast<int>(length));
    fields.SetHeader(HttpHeaderKey("X-Raw"), "old");
    // The field set already holds X-Raw as "old". The expected head has only "given", so the key
    // and value passed with the set replace the set's own entry.
    request->SetHeader(fields, HttpHeaderKey("X-Raw"), "given");
    if (length > 0) request.Write(c.body, static_cast<int>(length));
    // Close ends the body before the response is awaited.
    request.Close();
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(std::atoi(response.GetStatus().GetCode()), 200);
    EXPECT_EQ(ReadAll(response), "done");
    response.Close();
    std::lock_guard<std::mutex> guard(mutex);
    // Field names come out in lower case and not in the order they were set: host was set first,
    // yet content-length precedes it. The empty line after them ends the head.
    EXPECT_EQ(head, std::string(c.line) + "content-length: " + std::to_string(length) + "\r\nhost: " + authority +
                        "\r\nx-raw: given\r\n\r\n");
    EXPECT_EQ(body, c.body);
}

// The last argument names each instantiated test after its case, for example ending in
// "/StreamedPost".
INSTANTIATE_TEST_SUITE_P(RawHead, HttpOutputRequestImplTest, ::testing::ValuesIn(RawHeadCases),
                         [](const ::testing::TestParamInfo<RawHeadCase>& info) { return info.param.name; });

class HttpOutputRequestImplRefusalTest : public KaNuvHttpTest::ClientFixture {};

TEST_F(HttpOutputRequestImplRefusalTest, ACallersHeadAfterTheHeadWentOutIsRefusedWith67) {
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        HttpTestPeer::ReadHead(s);
        HttpTestPeer::ReadHead(s);  // waits for the client to go
    });
    HttpClient client = MakeClient();
    HttpOutputRequest request = client.CreateRequest(HttpMethod(HttpMethod::GET), KaPaxNet::URI_t(peer.Url().c_str()));
    // Flush sends the request head, so the SetHeader below finds it already gone.
    request.Flush();
    HttpHeader fields;
    try {
        request->SetHeader(fields, HttpHeaderKey("X-Raw"), "late");
        ADD_FAILURE() << "no refusal";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 67);
    }
    // Shutdown gives up the request and its connection, which ends the peer's second ReadHead.
    request->Shutdown();
}

}  // namespace
