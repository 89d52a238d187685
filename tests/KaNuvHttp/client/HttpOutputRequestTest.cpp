// The exchange of an outgoing request with a scripted peer on loopback: interim (1xx)
// answers passed over and bounded in number and time, a protocol switch nobody asked for,
// answers handed to the caller whole after the connection was given up, the causes that a
// failed exchange carries (also for a failure of a foreign type while the interim answer is
// awaited), and request URIs without a host.
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/PeerOverTls.h"
#include "KaPaxIo/ConnectionImpl_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "support/MessageNumber.h"
#include "support/Waiting.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

// Whether an exception's messages hold the catalog message `number`.
bool Carries(const KaPaxMsg::Exception_t& e, int number) {
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.Get(i).GetNumber() == number) return true;
    return false;
}

std::string Text(const KaPaxMsg::Exception_t& e) { return e.GetMessageList().Format().Std(); }

// Writes `bytes` to the peer's client; false once the client has gone.
bool TrySend(const Socket_t& s, const std::string& bytes) {
    try {
        HttpTestPeer::Send(s, bytes);
        return true;
    } catch (...) {
        return false;
    }
}

class HttpOutputRequestTest : public KaNuvHttpTest::ClientFixture {
protected:
    HttpOutputRequest Request(const HttpClient& client, const std::string& url, HttpMethod method = HttpMethod::GET) {
        return client.CreateRequest(method, KaPaxNet::URI_t(url.c_str()));
    }
    static int Status(const HttpInputResponse& response) { return std::atoi(response.GetStatus().GetCode()); }
};

TEST_F(HttpOutputRequestTest, InterimAnswersArePassedOverAndEachRequestGetsItsOwnAnswer) {
    const std::string interim =
        "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (int i = 0; !HttpTestPeer::ReadHead(s).empty(); ++i)
            HttpTestPeer::Send(s, (i == 0 ? interim : std::string()) + HttpTestPeer::Ok("answer " + std::to_string(i)));
    });
    HttpClient client = MakeClient();
    int status = 0;
    EXPECT_EQ(Get(client, peer.Url("/first"), &status), "answer 0");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Get(client, peer.Url("/second"), &status), "answer 1");
    EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(HttpOutputRequestTest, InterimAnswersAtEverySplitArePassedOver) {
    const std::string answer =
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + HttpTestPeer::Ok("final");
    for (size_t at = 1; at < answer.size(); ++at) {
        HttpTestPeer peer([&](Socket_t& s, int) {
            if (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::SendSplit(s, answer, at);
            HttpTestPeer::ReadHead(s);
        });
        HttpClient client = MakeClient();
        int status = 0;
        EXPECT_EQ(Get(client, peer.Url(), &status), "final") << "split at " << at;
        EXPECT_EQ(status, 200) << "split at " << at;
    }
}

TEST_F(HttpOutputRequestTest, AnEarlyHintBeforeContinueLetsTheBodyGoOut) {
    std::string body;
    HttpTestPeer peer([&](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n");
        body = HttpTestPeer::ReadChunked(s);
        HttpTestPeer::Send(s, "HTTP/1.1 102 Processing\r\n\r\n" + HttpTestPeer::Ok("posted"));
        HttpTestPeer::ReadHead(s);
    });
    configuration.SetAttrValue("CONTENT_ENCODING", "none");
    HttpClient client = MakeClient(true);
    HttpOutputRequest request = Request(client, peer.Url("/post"), HttpMethod::POST);
    request.Write("payload", 7);
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(Status(response), 200);
    EXPECT_EQ(ReadAll(response), "posted");
    response.Close();
    EXPECT_EQ(body, "payload");
}

TEST_F(HttpOutputRequestTest, ASwitchOfProtocolsNobodyAskedForIsRefused) {
    HttpTestPeer peer([](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty())
            HttpTestPeer::Send(s,
                               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    });
    HttpClient client = MakeClient();
    {
        HttpOutputRequest request = Request(client, peer.Url());
        try {
            request.ReceiveResponse();
            FAIL() << "a 101 nobody asked for was delivered";
        } catch (const KaNuvHttp::HttpExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 951) << Text(e);
        }
    }
    EXPECT_EQ(client->GetPooledCount(), 0);
    // Asked for, it is the caller's answer.
    HttpOutputRequest request = Request(client, peer.Url());
    request.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::Upgrade), "websocket");
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(Status(response), 101);
    response.Close();
}

TEST_F(HttpOutputRequestTest, AFloodOfInterimAnswersIsCutOffAtTheLimit) {
    // A time-out far longer than the cut-off needs, so that the refusal cannot be a time-out's.
    configuration.SetAttrValue("RESPONSE_TIMEOUT", "30");
    std::atomic<int> sent{0};
    HttpTestPeer peer([&](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        std::string batch;
        for (int i = 0; i < 64; ++i) batch += "HTTP/1.1 100 Continue\r\n\r\n";
        // Bounded: far more than the limit, and it stops as soon as the client has gone.
        for (int i = 0; i < 20000 && TrySend(s, batch); ++i) sent += 64;
    });
    HttpClient client = MakeClient();
    const auto start = std::chrono::steady_clock::now();
    HttpOutputRequest request = Request(client, peer.Url());
    try {
        request.ReceiveResponse();
        FAIL() << "no refusal";
    } catch (const KaNuvHttp::HttpExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 952) << Text(e);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The peer counts a batch once its send returned, which may be after the client read it.
    EXPECT_TRUE(
        KaNuvTest::WaitFor([&] { return sent.load() > KaNuvHttp::HttpOutputRequestImpl::MaxInterimAnswers; }, 5000))
        << sent.load();
}

TEST_F(HttpOutputRequestTest, SlowInterimAnswersDoNotStretchTheResponseTimeOut) {
    configuration.SetAttrValue("RESPONSE_TIMEOUT", "2");
    HttpTestPeer peer([](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        // One interim answer each 400 ms, for far longer than the client waits in all (20 s);
        // the pacing is the peer's behaviour, not a wait of the test, and ends with the client.
        for (int i = 0; i < 50 && TrySend(s, "HTTP/1.1 102 Processing\r\n\r\n"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        TrySend(s, HttpTestPeer::Ok("too late"));
    });
    HttpClient client = MakeClient();
    const auto start = std::chrono::steady_clock::now();
    {
        HttpOutputRequest request = Request(client, peer.Url());
        EXPECT_THROW(request.ReceiveResponse(), KaPaxIo::InterruptedIOException_t);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The time-out's 2 s, and well before the 20 s a time-out restarted by each answer would take.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
    EXPECT_EQ(client->GetPooledCount(), 0);
}

// A response that cannot be read on a connection opened for the request ends in message 73
// alone: what kept the response away goes to the client's trace, not to the caller. A status line
// that is not HTTP/1.x, or too long to be one, is no answer either: what a dead connection gives.
// Each time the engine is told that its next request may retry.
TEST_F(HttpOutputRequestTest, NoResponseIsMessage73AloneWithItsCauseInTheTrace) {
    struct Case {
        const char* name;
        std::string answer;  // empty: the peer closes without answering
        const char* cause;   // what the traced cause holds
    };
    const Case cases[] = {
        {"a head over the limit",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n\r\n", "nuv-112: "},
        {"the peer closes after the head", "", "nuv-58: "},
        {"an unsupported version", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", "nuv-62: "},
        {"a version in lower case", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "nuv-62: "},
        {"no HTTP at all", "SSH-2.0-OpenSSH_9.6\r\n", "nuv-62: "},
        {"a status line too long",
         "HTTP/1.1 200 " + std::string(KaNuvHttp::HttpInputResponseImpl::MaxStatusLineBytes, 'r') + "\r\n\r\n",
         "nuv-1080: "},
    };
    KaPaxTrc::TraceCapture_t trace;
    KaPaxTrc::TraceRegistry_t& registry = KaPaxTrc::TraceRegistry_t::Instance();
    const unsigned mask = registry.GetMask("nuv.http.client");
    registry.SetMask("nuv.http.client", mask | 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.Clear();
        HttpTestPeer peer([&](Socket_t& s, int) {
            if (!HttpTestPeer::ReadHead(s).empty() && !c.answer.empty()) TrySend(s, c.answer);
        });
        HttpClient client = MakeClient();
        EXPECT_FALSE(client->GetRetryFlag());
        try {
            Request(client, peer.Url()).ReceiveResponse();
            ADD_FAILURE() << "no refusal";
        } catch (const KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 73) << Text(e);
            EXPECT_EQ(e.GetMessageList().GetCount(), 1) << Text(e);
        } catch (const KaPaxMsg::Exception_t& e) {
            ADD_FAILURE() << typeid(e).name() << ": " << Text(e);
        }
        EXPECT_TRUE(client->GetRetryFlag());
        EXPECT_EQ(peer.Connections(), 1);
        EXPECT_EQ(client->GetPooledCount(), 0);
        bool traced = false;
        for (const auto& line : trace.Lines()) {
            traced = traced || (line.text.find("no response, caught: ") != std::string::npos &&
                                line.text.find(c.cause) != std::string::npos);
        }
        EXPECT_TRUE(traced);
    }
    registry.SetMask("nuv.http.client", mask);
}

TEST_F(HttpOutputRequestTest, ABodyCutShortSaysHowManyBytesAreMissing) {
    HttpTestPeer peer([](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'b'));
    });
    HttpClient client = MakeClient();
    HttpInputResponse response = Request(client, peer.Url()).ReceiveResponse();
    try {
        ReadAll(response);
        FAIL() << "a body cut short was read as whole";
    } catch (const KaPaxIo::IOException_t& e) {
        // The text callers know it by comes first; the cause follows.
        EXPECT_EQ(e.GetMessageList().Get(0).GetText().Std(), "FilterInputStream");
        EXPECT_TRUE(Carries(e, 954)) << Text(e);
        EXPECT_NE(Text(e).find("600 of its announced 1000 bytes missing"), std::string::npos) << Text(e);
    }
    // Read into memory, the same cut is reported by the exchange.
    HttpOutputRequest request = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url().c_str()), true, true);
    request.Close();
    try {
        request.ReceiveResponse();
        FAIL() << "a body cut short was read as whole";
    } catch (const KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_NE(Text(e).find("600 of its announced 1000 bytes missing"), std::string::npos) << Text(e);
    }
}

// An answer with a body that `script` sends to every request.
HttpTestPeer::Script Always(std::string answer) {
    return [answer](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, answer);
    };
}

std::string WithBody(const std::string& statusLine, const std::string& fields, const std::string& body) {
    return statusLine + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpOutputRequestTest, RedirectsHandedToTheCallerAreReadWhole) {
    struct Case {
        const char* name;
        std::string answer;
        int status;
        // A refusal gives its connection up; an answer that is simply not followed keeps it.
        int pooled;
    };
    const std::string body(3000, 'r');
    for (const Case& c :
         {Case{"a redirect to itself", WithBody("HTTP/1.1 302 Found", "Location: /loop\r\n", body), 302, 0},
          Case{"a 305", WithBody("HTTP/1.1 305 Use Proxy", "Location: http://p.lab:3128/\r\n", body), 305, 0},
          Case{"a redirect to no host", WithBody("HTTP/1.1 302 Found", "Location: http:///x\r\n", body), 302, 1},
          Case{"too many redirects", WithBody("HTTP/1.1 307 Temporary Redirect", "Location: /elsewhere\r\n", body), 307,
               0}}) {
        HttpTestPeer peer(Always(c.answer));
        HttpClient client = MakeClient();
        const std::string url = c.status == 307 ? peer.Url("/start") : peer.Url("/loop");
        int status = 0;
        std::string read;
        try {
            read = Get(client, url, &status);
        } catch (const KaPaxMsg::Exception_t& e) {
            ADD_FAILURE() << c.name << ": " << Text(e);
        }
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(read, body) << c.name;
        EXPECT_EQ(client->GetPooledCount(), c.pooled) << c.name;
    }
}

TEST_F(HttpOutputRequestTest, AForbiddenAnswerStaysReadableWithItsBody) {
    HttpTestPeer peer(Always(WithBody("HTTP/1.1 403 Forbidden", "", "not for you")));
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url());
    EXPECT_THROW(request.ReceiveResponse(), KaNuvHttp::AuthorizationExceptionAfterConnectionShutdownAndDelete);
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(Status(response), 403);
    EXPECT_EQ(ReadAll(response), "not for you");
    response.Close();
}

// A 403 read while the body still goes out is the same refusal as one read after it: the write
// that meets it throws, and the answer stays readable.
TEST_F(HttpOutputRequestTest, AForbiddenAnswerWhileTheBodyGoesOutIsARefusal) {
    std::atomic<bool> answered{false};
    HttpTestPeer peer([&](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, WithBody("HTTP/1.1 403 Forbidden", "", "not for you"));
        answered = true;
        HttpTestPeer::ReadHead(s);
    });
    configuration.SetAttrValue("CONTENT_ENCODING", "none");
    HttpClient client = MakeClient();
    HttpOutputRequest request = Request(client, peer.Url("/post"), HttpMethod::POST);
    bool refused = false;
    // The answer may come as soon as the head has gone, so already the first bytes may meet it.
    const auto send = [&](const char* bytes, int length, bool flush) {
        try {
            request.Write(bytes, length);
            if (flush) request.Flush();
        } catch (const KaNuvHttp::AuthorizationExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_TRUE(Carries(e, 83)) << Text(e);
            refused = true;
        }
    };
    send("first", 5, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        send("x", 1, false);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(answered ? 1 : 5));
    }
    ASSERT_TRUE(refused) << "the 403 never ended the exchange";
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(Status(response), 403);
    EXPECT_EQ(ReadAll(response), "not for you");
    response.Close();
}

// A connection layer whose reads fail with an exception of no class of the platform, as a
// layer of another library under the connection might throw; writes go to the socket.
class ForeignFailureInput : public KaPaxIo::InputStreamImpl_t {
public:
    int Read(char*, int) override { throw std::runtime_error("foreign failure"); }
};

class ForeignFailureConnection : public KaPaxIo::ConnectionImpl_t {
public:
    explicit ForeignFailureConnection(const Socket_t& socket) : socket_(socket) {}
    KaPaxIo::InputStream_t GetInputStream() override { return KaPaxIo::InputStream_t(new ForeignFailureInput); }
    KaPaxIo::OutputStream_t GetOutputStream() override { return socket_.GetOutputStream(); }
    void Close() override { socket_.Close(); }

private:
    Socket_t socket_;
};

TEST_F(HttpOutputRequestTest, AForeignFailureWhileAwaitingContinueShutsTheConnectionDownWith429) {
    std::atomic<bool> headArrived{false}, closed{false};
    HttpTestPeer peer([&](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).find("100-continue") != std::string::npos) headArrived = true;
        // Nothing is answered: the next read sees the client give the connection up.
        HttpTestPeer::ReadHead(s);
        closed = true;
    });
    HttpClient client = MakeClient(true);
    const KaPaxNet::URI_t uri(peer.Url("/post").c_str());
    auto* connection = new KaNuvHttp::HttpClientConnection(*client.operator->(), uri, peer.Port());
    const Socket_t socket(KaPaxStr::String_t("127.0.0.1"), peer.Port());
    connection->Adopt(socket, socket, KaPaxIo::Connection_t(new ForeignFailureConnection(socket)), {}, {}, {}, nullptr);
    // The request takes the connection over: it deletes it when it gives it up.
    HttpOutputRequest request = connection->CreateRequest(HttpMethod::POST, uri, true, false, KaPaxStr::String_t());
    try {
        request.Write("payload", 7);
        FAIL() << "the failure during the wait went unnoticed";
    } catch (const KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 429) << Text(e);
    }
    // The peer's thread notes the head when it has read it, which may be after the client gave up.
    EXPECT_TRUE(KaNuvTest::WaitFor([&] { return closed.load(); }, 10000));
    EXPECT_TRUE(headArrived.load());
    EXPECT_EQ(client->GetPooledCount(), 0);
}

// ---- A status line that cannot be read ---------------------------------------------------------

// On a pooled connection with nothing of a body sent, the request goes out once more on a new
// connection, and the caller sees only the answer it gets there.
TEST_F(HttpOutputRequestTest, AnUnreadableStatusLineOnAPooledConnectionSendsTheRequestOnceMore) {
    for (const std::string& bad :
         {std::string("HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"), std::string("garbage\r\n")}) {
        SCOPED_TRACE(bad);
        std::atomic<int> heads{0};
        HttpTestPeer peer([&](Socket_t& s, int connection) {
            for (int i = 0; !HttpTestPeer::ReadHead(s).empty(); ++i) {
                const int head = ++heads;
                // The first connection answers its first request and then its second badly.
                if (connection == 0 && i == 1) {
                    TrySend(s, bad);
                    return;
                }
                HttpTestPeer::Send(s, HttpTestPeer::Ok("answer " + std::to_string(head)));
            }
        });
        HttpClient client = MakeClient();
        EXPECT_EQ(Get(client, peer.Url("/first")), "answer 1");
        EXPECT_EQ(client->GetPooledCount(), 1);
        int status = 0;
        EXPECT_EQ(Get(client, peer.Url("/second"), &status), "answer 3");
        EXPECT_EQ(status, 200);
        EXPECT_EQ(peer.Connections(), 2);
        EXPECT_TRUE(client->GetRetryFlag());
    }
}

// A status line whose code is below 100 is no answer of any class: refused (nuv-924), where it
// was taken for a final answer. 600 to 999 stay answers.
TEST_F(HttpOutputRequestTest, AStatusBelow100IsRefused) {
    struct Case {
        const char* line;
        int refused;  // the message, 0 when delivered
    };
    for (const Case& c : {Case{"HTTP/1.1 099 Early", 924}, Case{"HTTP/1.1 000", 924}, Case{"HTTP/1.1 099", 924},
                          Case{"HTTP/1.1 600 Odd", 0}, Case{"HTTP/1.1 999 Odd", 0}}) {
        SCOPED_TRACE(c.line);
        HttpTestPeer peer(Always(std::string(c.line) + "\r\nContent-Length: 2\r\n\r\nok"));
        HttpClient client = MakeClient();
        try {
            HttpInputResponse response = Request(client, peer.Url()).ReceiveResponse();
            EXPECT_EQ(c.refused, 0) << "delivered " << response.GetStatus().GetCode();
            EXPECT_EQ(ReadAll(response), "ok");
            response.Close();
        } catch (const KaNuvHttp::HttpExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), c.refused) << Text(e);
            EXPECT_NE(Text(e).find(c.line), std::string::npos) << Text(e);
        }
    }
}

// ---- The time for the answer head as a whole --------------------------------------------------

// RESPONSE_TIMEOUT bounds the time from the end of the request to the end of the final head, not
// each read: a server that trickles its head, anywhere in it and after interim answers or not,
// is cut off at that time with nuv-953 naming it.
TEST_F(HttpOutputRequestTest, AHeadTrickledByteByByteEndsAtTheResponseTimeOut) {
    struct Case {
        const char* name;
        std::string before;   // sent at once
        std::string trickle;  // then one byte each 100 ms
        int interim;          // interim answers the message counts
    };
    const std::string fields = "X-Slow: " + std::string(200, 's') + "\r\nContent-Length: 0\r\n\r\n";
    const Case cases[] = {
        {"status line", "", "HTTP/1.1 200 OK\r\n" + fields, 0},
        {"header block", "HTTP/1.1 200 OK\r\n", fields, 0},
        {"after interim answers", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fields, 2},
    };
    configuration.SetAttrValue("RESPONSE_TIMEOUT", "2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        HttpTestPeer peer([&](Socket_t& s, int) {
            if (HttpTestPeer::ReadHead(s).empty()) return;
            TrySend(s, c.before);
            // The pacing is the peer's behaviour, not a wait of the test; it ends with the client.
            for (size_t i = 0; i < c.trickle.size() && !done && TrySend(s, c.trickle.substr(i, 1)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        HttpClient client = MakeClient();
        const auto start = std::chrono::steady_clock::now();
        {
            HttpOutputRequest request = Request(client, peer.Url());
            try {
                request.ReceiveResponse();
                ADD_FAILURE() << "a trickled head was waited for to its end";
            } catch (const KaPaxIo::InterruptedIOException_t& e) {
                EXPECT_EQ(KaNuvTest::MessageNumber(e), 953) << Text(e);
                EXPECT_NE(
                    Text(e).find("within the response time-out of 2000 ms; " + std::to_string(c.interim) + " interim"),
                    std::string::npos)
                    << Text(e);
            }
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        done = true;
        // The time-out's 2 s, and well before the 23 s of the trickle a time-out per read would wait.
        EXPECT_GE(waited, std::chrono::milliseconds(1900));
        EXPECT_LT(waited, std::chrono::milliseconds(8000));
        EXPECT_EQ(client->GetPooledCount(), 0);
    }
}

// ---- A final answer while the body goes out ---------------------------------------------------

// A server that answers before it has taken the body (413 for a body too large, 401, or even 200)
// and then closes, or keeps the connection open without reading on: the caller gets that answer
// whole, soon, where the write used to fail with a broken pipe or wait for a write time-out. The
// rest of the body is not sent, and the connection is not used again. Interim answers sent in the
// same write as the final one (after body bytes, or with the "100 Continue" that lets the body go)
// do not hold the final one back: the caller has it while the server still keeps the connection
// open, plain and over TLS, where it lies in the client's input buffer or TLS session and no wait
// on the socket sees it.
TEST_F(HttpOutputRequestTest, AFinalAnswerWhileTheBodyGoesOutIsHandedToTheCaller) {
    struct Case {
        const char* status;
        bool closes;  // false: keeps the connection open and reads no more
        bool chunked;
        bool memoryBased = false;
        bool nuvServer = false;     // the body waits for "100 Continue", which the peer sends
        std::string interims = {};  // sent in one write with the final answer
        bool tls = false;
        bool withContinue = false;  // the interims and the answer go with the "100 Continue"
    };
    const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string processingAndHints =
        "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    const char* const tooLarge = "413 Payload Too Large";
    std::vector<Case> cases;
    for (const char* status : {tooLarge, "401 Unauthorized", "200 OK"})
        for (const bool closes : {true, false})
            for (const bool chunked : {false, true}) cases.push_back({status, closes, chunked});
    for (const bool closes : {true, false}) {
        cases.push_back({tooLarge, closes, false, true});
        cases.push_back({tooLarge, closes, true, false, true});
    }
    for (const bool tls : {false, true}) {
        for (const std::string& interims : {continued, processingAndHints})
            for (const bool chunked : {false, true})
                cases.push_back({tooLarge, false, chunked, false, false, interims, tls});
        cases.push_back({tooLarge, false, true, false, true, continued + processingAndHints, tls});
        for (const bool memoryBased : {false, true})
            cases.push_back({tooLarge, false, true, memoryBased, true, processingAndHints, tls, true});
    }
    // The answer is due at once; a client that missed it would wait far longer than the peer
    // keeps the connection open (its read time-out, then the write's wait for progress).
    configuration.SetAttrValue("RESPONSE_TIMEOUT", "300");
    constexpr int PeerPatienceMs = 20000;
    constexpr int BodyBytes = 50 * 1024 * 1024;
    const std::string body(BodyBytes, 'b');
    configuration.SetAttrValue("CONTENT_ENCODING", "none");
    std::unique_ptr<KaSecTest::TestPki> pki;
    KaSecTest::TestPki::Node node;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.closes ? ", closes" : ", stays open") +
                     (c.chunked ? ", chunked" : ", fixed length") + (c.memoryBased ? ", memory based" : "") +
                     (c.nuvServer ? ", server of this library" : "") + (c.tls ? ", TLS" : "") +
                     (c.interims.empty() ? "" : ", after interim answers") +
                     (c.withContinue ? " sent with 100 Continue" : ""));
        if (c.tls && !pki) {
            pki = std::make_unique<KaSecTest::TestPki>();
            node = pki->Issue("core-node-1");
            configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
        }
        std::atomic<bool> done{false}, peerGaveUp{false};
        const std::string answer = c.interims + WithBody(std::string("HTTP/1.1 ") + c.status, "", "answered early");
        auto exchange = [&](const KaPaxIo::Connection_t& s) {
            const std::string head = HttpTestPeer::ReadHead(s);
            if (head.empty()) return;
            const bool expected = HttpTestPeer::Field(head, "expect") == "100-continue";
            if (c.withContinue) {
                HttpTestPeer::Send(s, continued + answer);
            } else {
                if (expected) HttpTestPeer::Send(s, continued);
                HttpTestPeer::ReadExactly(s, 1000);
                HttpTestPeer::Send(s, answer);
            }
            // Reads nothing more: closes with the body still coming (the client's next bytes meet
            // a reset), or waits for the test to end.
            if (!c.closes) peerGaveUp = !KaNuvTest::WaitFor([&] { return done.load(); }, PeerPatienceMs);
        };
        HttpTestPeer peer(KaNuvHttpTest::OverTlsOrNot(c.tls, node, exchange));
        HttpClient client = MakeClient(c.nuvServer);
        const std::string url = (c.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(peer.Port());
        const auto start = std::chrono::steady_clock::now();
        try {
            HttpOutputRequest request =
                client.CreateRequest(HttpMethod::POST, KaPaxNet::URI_t((url + "/upload").c_str()), true, c.memoryBased);
            if (!c.chunked) request->SetBodyLength(BodyBytes);
            request.Write(body.data(), BodyBytes);
            if (c.memoryBased) request.Close();
            HttpInputResponse response = request.ReceiveResponse();
            // Handed over while the peer still holds the connection open, not once it gave up.
            EXPECT_FALSE(peerGaveUp.load());
            EXPECT_STREQ(response.GetStatus().GetCode(), std::string(c.status).substr(0, 3).c_str());
            EXPECT_EQ(ReadAll(response), "answered early");
            response.Close();
        } catch (const KaPaxMsg::Exception_t& e) {
            ADD_FAILURE() << typeid(e).name() << ": " << Text(e);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_EQ(client->GetPooledCount(), 0);
        done = true;
    }
}

KaNuvHttp::ResolverRetValue ToNoHost(KaPaxNet::URI_t& uri) {
    uri = KaPaxNet::URI_t("http:///rewritten");
    return KaNuvHttp::Resolved;
}

TEST_F(HttpOutputRequestTest, ARequestUriWithoutHostIsRefusedAsMalformed) {
    HttpClient client = MakeClient();
    for (const char* uri : {"relative/path", "http:///x", "http://:80/x", "/only/a/path"}) {
        try {
            client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(uri));
            ADD_FAILURE() << "no refusal of " << uri;
        } catch (const KaPaxNet::MalformedURIException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 955) << uri << ": " << Text(e);
        }
    }
    // A resolver that leaves no host is refused the same way.
    HttpTestPeer peer(Always(HttpTestPeer::Ok("reached")));
    client->AddResolver(ToNoHost);
    try {
        client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url().c_str()));
        ADD_FAILURE() << "no refusal of a rewritten URI";
    } catch (const KaPaxNet::MalformedURIException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 955) << Text(e);
    }
    EXPECT_EQ(peer.Connections(), 0);
}

}  // namespace
