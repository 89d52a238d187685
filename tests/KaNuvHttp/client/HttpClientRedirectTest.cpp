/*
 * Tests how the client follows redirects, using scripted peers that record every request head they
 * read. A parameterized table covers 301, 302, 303 and 307 with path, relative and absolute
 * Location values. Other tests cover reference resolution, a 303 turning a POST into a GET,
 * redirects and refusals during the continue wait, the chain limit, self-redirects, and answers
 * that are not followed. They also check that Authorization is kept only for the same origin, that
 * a 417 resends the head without Expect, and that an unreadable Location is an error.
 */
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RedirectFailureExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

// The heads a peer received, in order.
class Heads {
public:
    // Locked because the peer's script adds heads while the test body may read them.
    void Add(const std::string& head) {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
    }
    // Returns a copy taken under the lock, so callers can iterate without holding it.
    std::vector<std::string> Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

bool Starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// An empty location leaves the Location field out entirely; Redirect(302, "Found", "/x") gives
// "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n".
std::string Redirect(int code, const std::string& reason, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" +
           (location.empty() ? std::string() : "Location: " + location + "\r\n") + "Content-Length: 0\r\n\r\n";
}

// Records every head, reads a fixed-length body, and answers with what `answer` gives the head.
HttpTestPeer::Script Routes(Heads& heads, std::function<std::string(const std::string&)> answer) {
    // heads is captured by reference, so each test declares its Heads before the peer and it
    // outlives the script.
    return [&heads, answer](Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            heads.Add(head);
            const std::string length = HttpTestPeer::Field(head, "content-length");
            // Only a Content-Length body is consumed, so the next ReadHead starts at the next
            // request; chunked bodies are left unread.
            if (!length.empty() && std::stoul(length) > 0) HttpTestPeer::ReadExactly(s, std::stoul(length));
            HttpTestPeer::Send(s, answer(head));
        }
    };
}

// Echoing the request line back, for example "GET /dir/b HTTP/1.1", lets a test see which target
// the final request reached.
std::string FirstLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

class HttpClientRedirectTest : public KaNuvHttpTest::ClientFixture {
protected:
    HttpOutputRequest Request(const HttpClient& client, const std::string& url, HttpMethod method = HttpMethod::GET) {
        return client.CreateRequest(method, KaPaxNet::URI_t(url.c_str()));
    }
    static int Code(const HttpInputResponse& response) { return std::atoi(response.GetStatus().GetCode()); }
};

// One row of the redirect table: the status code and reason sent, and how the Location is written.
struct RedirectCase {
    int code;
    const char* reason;
    // "path": "/dir/b"; "relative": "b"; "absolute": the whole URI.
    const char* form;
};

class RedirectTable : public HttpClientRedirectTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTable, FollowsToTheTargetAndTheRequestAnswersTheNewURI) {
    Heads heads;
    int port = 0;
    // port is filled in only after the peer exists, which is safe because the script reads it only
    // once a request arrives.
    HttpTestPeer peer(Routes(heads, [&](const std::string& head) {
        // Only the final target answers 200, echoing its request line; every other head gets the
        // redirect.
        if (Starts(head, "GET /dir/b ")) return HttpTestPeer::Ok(FirstLine(head));
        const std::string form = GetParam().form;
        // Each form must lead to /dir/b: "/dir/b" as a path, "b" resolved against /dir/a, or the
        // whole URI.
        const std::string location = form == "path"       ? "/dir/b"
                                     : form == "relative" ? "b"
                                                          : "http://127.0.0.1:" + std::to_string(port) + "/dir/b";
        return Redirect(GetParam().code, GetParam().reason, location);
    }));
    port = peer.Port();
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url("/dir/a"));
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(Code(response), 200);
    EXPECT_EQ(ReadAll(response), "GET /dir/b HTTP/1.1");
    // After following, the request itself reports the URI it ended at, not the one it was created
    // with.
    EXPECT_EQ(request.GetURI().GetPath().Std(), "/dir/b");
    const std::vector<std::string> seen = heads.Get();
    ASSERT_EQ(seen.size(), 2u);
    // The head for the new target is built anew: one value of each library field.
    EXPECT_EQ(HttpTestPeer::Field(seen[1], "targeturi"), peer.Url("/dir/b"));
    EXPECT_EQ(HttpTestPeer::Field(seen[1], "cache-control"), "no-cache");
}

// Four statuses times three Location forms make twelve cases.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RedirectTable,
    ::testing::Values(RedirectCase{301, "Moved Permanently", "path"},
                      RedirectCase{301, "Moved Permanently", "relative"},
                      RedirectCase{301, "Moved Permanently", "absolute"}, RedirectCase{302, "Found", "path"},
                      RedirectCase{302, "Found", "relative"}, RedirectCase{302, "Found", "absolute"},
                      RedirectCase{303, "See Other", "path"}, RedirectCase{303, "See Other", "relative"},
                      RedirectCase{303, "See Other", "absolute"}, RedirectCase{307, "Temporary Redirect", "path"},
                      RedirectCase{307, "Temporary Redirect", "relative"},
                      RedirectCase{307, "Temporary Redirect", "absolute"}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) {
        // Names cases like "301_path", so each failure shows its status and form.
        return std::to_string(info.param.code) + "_" + info.param.form;
    });

TEST_F(HttpClientRedirectTest, DotSegmentsAndQueriesResolveAsReferences) {
    Heads heads;
    HttpTestPeer peer(Routes(heads, [&](const std::string& head) {
        // "../q?k=v" against /x/y/z starts from /x/y/, drops y for the dot-dot, and keeps the
        // query, giving /x/q?k=v.
        if (Starts(head, "GET /x/y/z ")) return Redirect(302, "Found", "../q?k=v");
        return HttpTestPeer::Ok(FirstLine(head));
    }));
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, peer.Url("/x/y/z")), "GET /x/q?k=v HTTP/1.1");
}

TEST_F(HttpClientRedirectTest, SeeOtherTurnsAPostIntoAGetWithoutBodyFraming) {
    Heads heads;
    HttpTestPeer peer(Routes(heads, [&](const std::string& head) {
        if (Starts(head, "POST /form ")) return Redirect(303, "See Other", "/result");
        return HttpTestPeer::Ok(FirstLine(head));
    }));
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url("/form"), HttpMethod::POST);
    request.SetHeader(KaNuvHttp::HttpHeaderKey::ContentType, "text/plain");
    // An explicit length of 0 puts Content-Length 0 on the first head, so it can be checked as
    // present there and absent after the 303.
    request.SetBodyLength(0);
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "GET /result HTTP/1.1");
    const std::vector<std::string> seen = heads.Get();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(HttpTestPeer::Field(seen[0], "content-length"), "0");
    // The follow-up GET carries none of the body fields the POST had.
    for (const char* field : {"content-length", "transfer-encoding", "content-type", "expect"})
        EXPECT_EQ(HttpTestPeer::Field(seen[1], field), "") << field;
}

TEST_F(HttpClientRedirectTest, SeeOtherDuringTheContinueWaitDropsTheBodyWrittenAfterIt) {
    Heads heads;
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            heads.Add(head);
            if (Starts(head, "POST /upload "))
                HttpTestPeer::Send(s, Redirect(303, "See Other", "/done"));
            else
                HttpTestPeer::Send(s, HttpTestPeer::Ok(FirstLine(head)));
        }
    });
    // This client waits for a continue; its first head carries Expect: 100-continue, as checked
    // below.
    HttpClient client = MakeClient(true);
    HttpOutputRequest request = Request(client, peer.Url("/upload"), HttpMethod::POST);
    // The 303 comes instead of a continue, so the payload written here must be dropped, not sent.
    request.Write("payload", 7);
    request.Close();
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "GET /done HTTP/1.1");
    response.Close();
    // The next request on the same connection starts with its head: no body byte went out.
    EXPECT_EQ(Get(client, peer.Url("/next")), "GET /next HTTP/1.1");
    const std::vector<std::string> seen = heads.Get();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(HttpTestPeer::Field(seen[0], "expect"), "100-continue");
    EXPECT_TRUE(Starts(seen[2], "GET /next ")) << seen[2];
}

TEST_F(HttpClientRedirectTest, AChainLongerThanTheLimitHandsTheLastRedirectToTheCaller) {
    Heads heads;
    HttpTestPeer peer(Routes(heads, [&](const std::string& head) {
        // The number after "/r" is parsed and incremented: "GET /r0" redirects to /r1, and so on
        // without end.
        const int n = std::atoi(head.c_str() + std::string("GET /r").size());
        return Redirect(302, "Found", "/r" + std::to_string(n + 1));
    }));
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url("/r0"));
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(Code(response), 302);
    // Heads /r0 through /r5 went out, six in all, so the last answer, naming /r6, is what the
    // caller gets.
    EXPECT_STREQ(response.GetHeader(KaNuvHttp::HttpHeaderKey::Location), "/r6");
    // The request and the five redirects the default limit allows.
    EXPECT_EQ(heads.Get().size(), 6u);
}

// The Location equals the URI just requested, so the client stops after one head and hands back
// the 307.
TEST_F(HttpClientRedirectTest, ASelfRedirectHandsTheRedirectToTheCaller) {
    Heads heads;
    int port = 0;
    HttpTestPeer peer(Routes(heads, [&](const std::string&) {
        return Redirect(307, "Temporary Redirect", "http://127.0.0.1:" + std::to_string(port) + "/same");
    }));
    port = peer.Port();
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url("/same"));
    EXPECT_EQ(Code(request.ReceiveResponse()), 307);
    EXPECT_EQ(heads.Get().size(), 1u);
}

// During the continue wait, /loop redirecting to itself is refused with 437 and the endless /r
// chain with 436; either way ReceiveResponse still gives the 302.
TEST_F(HttpClientRedirectTest, RefusalsDuringTheContinueWaitReachTheWriterAndKeepTheAnswer) {
    Heads heads;
    HttpTestPeer peer(Routes(heads, [&](const std::string& head) {
        if (Starts(head, "POST /loop ")) return Redirect(302, "Found", "/loop");
        const int n = std::atoi(head.c_str() + std::string("POST /r").size());
        return Redirect(302, "Found", "/r" + std::to_string(n + 1));
    }));
    HttpClient client = MakeClient(true);
    for (const auto& [path, message] : {std::pair<std::string, int>{"/loop", 437}, {"/r0", 436}}) {
        HttpOutputRequest request = Request(client, peer.Url(path), HttpMethod::POST);
        try {
            request.Write("x", 1);
            FAIL() << "no refusal for " << path;
        } catch (const KaNuvHttp::RedirectFailureExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), message);
        }
        EXPECT_EQ(Code(request.ReceiveResponse()), 302);
    }
}

// A 302 without Location, a 305, and a move to ftp are returned as they are: three requests, three
// heads.
TEST_F(HttpClientRedirectTest, ARedirectWithoutLocationOrToAnotherSchemeAndAUseProxyAreTheAnswer) {
    Heads heads;
    HttpTestPeer peer(Routes(heads, [&](const std::string& head) {
        if (Starts(head, "GET /proxy ")) return Redirect(305, "Use Proxy", "http://127.0.0.1:1/");
        if (Starts(head, "GET /ftp ")) return Redirect(301, "Moved Permanently", "ftp://127.0.0.1/file");
        return Redirect(302, "Found", "");
    }));
    HttpClient client = MakeClient();
    EXPECT_EQ(Code(Request(client, peer.Url("/nowhere")).ReceiveResponse()), 302);
    EXPECT_EQ(Code(Request(client, peer.Url("/proxy")).ReceiveResponse()), 305);
    EXPECT_EQ(Code(Request(client, peer.Url("/ftp")).ReceiveResponse()), 301);
    EXPECT_EQ(heads.Get().size(), 3u);
}

TEST_F(HttpClientRedirectTest, AuthorizationStaysWithItsOriginAndTheCallersFieldsFollow) {
    // Another name of the same address: another host at the same port.
    resolver->AddHost("other.lab", "127.0.0.1");
    Heads there;
    HttpTestPeer other(Routes(there, [&](const std::string& head) { return HttpTestPeer::Ok(FirstLine(head)); }));
    Heads here;
    HttpTestPeer peer(Routes(here, [&](const std::string& head) {
        if (Starts(head, "GET /away ")) return Redirect(302, "Found", other.Url("/landed"));
        if (Starts(head, "GET /renamed ")) {
            return Redirect(302, "Found",
                            "http://other.lab:" + HttpTestPeer::Field(head, "host").substr(10) + "/landed");
        }
        if (Starts(head, "GET /near ")) return Redirect(302, "Found", "/landed");
        return HttpTestPeer::Ok(FirstLine(head));
    }));
    HttpClient client = MakeClient();
    // The peer sees /away, then /renamed and its /landed through other.lab, then /near and its
    // /landed: five heads, with the landings at indexes 2 and 4.
    for (const char* path : {"/away", "/renamed", "/near"}) {
        KaNuvHttp::HttpOutputRequest::Options options;
        options.SetTargetID("mine");
        HttpOutputRequest request =
            client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url(path).c_str()), options);
        request.SetHeader(KaNuvHttp::HttpHeaderKey::Authorization, "Basic YTpi");
        request.SetHeader(KaNuvHttp::HttpHeaderKey("X-Mine"), "kept");
        request.SetConnectionClose();
        HttpInputResponse response = request.ReceiveResponse();
        EXPECT_EQ(ReadAll(response), "GET /landed HTTP/1.1") << path;
    }
    ASSERT_EQ(there.Get().size(), 1u);
    const std::vector<std::string> seen = here.Get();
    ASSERT_EQ(seen.size(), 5u);
    // The other port, the other name of this peer, and this peer again.
    for (const std::string& head : {there.Get()[0], seen[2], seen[4]}) {
        EXPECT_EQ(HttpTestPeer::Field(head, "x-mine"), "kept");
        EXPECT_EQ(HttpTestPeer::Field(head, "connection"), "close");
        EXPECT_EQ(HttpTestPeer::Field(head, "targetid"), "mine");
    }
    // Authorization goes only to the same origin: dropped for another port and for another host
    // name, kept for the same one.
    EXPECT_EQ(HttpTestPeer::Field(there.Get()[0], "authorization"), "");
    EXPECT_EQ(HttpTestPeer::Field(seen[2], "host").substr(0, 10), "other.lab:");
    EXPECT_EQ(HttpTestPeer::Field(seen[2], "authorization"), "");
    EXPECT_EQ(HttpTestPeer::Field(seen[4], "authorization"), "Basic YTpi");
}

// After a 417 the head is sent again without Expect, and the body follows it.
TEST_F(HttpClientRedirectTest, ExpectationFailedSendsTheHeadOnceMoreWithoutExpect) {
    Heads heads;
    std::string body;
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            heads.Add(head);
            // Any Expect field gets a 417, and continue skips reading a body that was never sent.
            if (!HttpTestPeer::Field(head, "expect").empty()) {
                HttpTestPeer::Send(s, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            // The retried head is followed by a chunked body, which must be read before the
            // answer.
            body = HttpTestPeer::ReadChunked(s);
            HttpTestPeer::Send(s, HttpTestPeer::Ok("stored"));
        }
    });
    HttpClient client = MakeClient(true);
    HttpOutputRequest request = Request(client, peer.Url("/put"), HttpMethod::POST);
    request.Write("abc", 3);
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "stored");
    ASSERT_EQ(heads.Get().size(), 2u);
    EXPECT_EQ(HttpTestPeer::Field(heads.Get()[1], "expect"), "");
    EXPECT_FALSE(body.empty());
}

TEST_F(HttpClientRedirectTest, AnErrorOrAUseProxyDuringTheContinueWaitIsDeniedAndDeliveredAfterwards) {
    Heads heads;
    HttpTestPeer peer(Routes(heads, [&](const std::string& head) {
        if (Starts(head, "POST /proxy ")) return Redirect(305, "Use Proxy", "http://127.0.0.1:1/");
        return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }));
    HttpClient client = MakeClient(true);
    // During the continue wait, a 500 and a 305 both refuse the write with 440, and
    // ReceiveResponse then delivers the status itself.
    for (const auto& [path, status] : {std::pair<std::string, int>{"/fail", 500}, {"/proxy", 305}}) {
        HttpOutputRequest request = Request(client, peer.Url(path), HttpMethod::POST);
        try {
            request.Write("x", 1);
            FAIL() << "no refusal for " << path;
        } catch (const KaNuvHttp::RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 440);
        }
        EXPECT_EQ(Code(request.ReceiveResponse()), status);
    }
    // Each head went out once; the 305 was not followed.
    int posts = 0;
    // Two POSTs for two requests shows each head went out once and the 305 was not followed.
    for (const std::string& head : heads.Get()) posts += Starts(head, "POST ") ? 1 : 0;
    EXPECT_EQ(posts, 2);
}

TEST_F(HttpClientRedirectTest, AnUnreadableLocationEndsTheExchangeWithAnError) {
    Heads heads;
    // The Location has an unclosed bracket, so it cannot be parsed as a URI.
    HttpTestPeer peer(Routes(heads, [&](const std::string&) { return Redirect(302, "Found", "http://[bad/x"); }));
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url("/a"));
    try {
        request.ReceiveResponse();
        FAIL() << "an unreadable Location was followed";
    } catch (const KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete& e) {
        // The error carries message 425 and quotes the bad Location, and no second head was sent.
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 425);
        EXPECT_NE(e.GetMessageList().Format().Std().find("http://[bad/x"), std::string::npos);
    }
    EXPECT_EQ(heads.Get().size(), 1u);
}

}  // namespace
