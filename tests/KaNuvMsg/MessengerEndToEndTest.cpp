// One messenger serving and another sending, in this process over loopback: routing below the base
// path, bodies and properties both ways, answers of handlers that write nothing or fail, access
// modes over plain HTTP and TLS, slow and oversized bodies, and asynchronous replies.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgTestSupport.h"
#include "KaNuvMsg/MsgURIHandler.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaNuvMsg/support/TestMsgHandler.h"
#include "platform/KaSec/TestPki.h"
#include "support/Waiting.h"

namespace {

using KaNuvMsg::Messenger;
using KaNuvMsgTest::Field;
using KaNuvMsgTest::TestMsgHandler;
using KaNuvServerTest::RawClient;

// Reads until Read returns a negative count, which this loop takes as the end; a read of 0 bytes
// appends nothing and the loop goes on.
std::string ReadAll(const KaPaxIo::InputStream_t& in) {
    std::string out;
    char buffer[16384];
    for (int n; (n = in.Read(buffer, sizeof buffer)) >= 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// Returns the raw 32-byte digest, so that comparing a megabyte body prints a short value on
// mismatch instead of the whole body.
std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Reads the whole body before it creates the reply, then writes the same bytes back.
void Echo(KaNuvMsg::IncomingMsg& msg) {
    const std::string body = ReadAll(msg);
    KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
    reply.Write(body.data(), static_cast<int>(body.size()));
}

// Answers with the body, the properties "Handler" (its path) and "Seen-Path" (path and query
// received), and the property "Color" of the message echoed.
void EchoHandler(TestMsgHandler& h) {
    // The lambda captures `h` by reference, so the handler must outlive every message the
    // messenger delivers to it.
    h.onProcess = [&h](KaNuvMsg::IncomingMsg& msg) {
        const std::string body = ReadAll(msg);
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.SetProperty("Handler", h.GetBasePath());
        std::string seen = msg.GetURI().GetPath().Std();
        // The query is added only when there is one, so a plain path is seen as "/x" and a path
        // with a query as "/x?q=1".
        if (!msg.GetURI().GetQuery().IsEmpty()) seen += "?" + msg.GetURI().GetQuery().Std();
        reply.SetProperty("Seen-Path", seen);
        const KaPaxStr::String_t color = msg.GetProperty("Color");
        // Color is copied only when the message carried it, so a message without it gets a reply
        // without it.
        if (!color.IsEmpty()) reply.SetProperty("Color", color);
        reply.Write(body.data(), static_cast<int>(body.size()));
    };
}

class MessengerEndToEndTest : public ::testing::Test {
protected:
    // Each served messenger has APP_NAME "e2e" and base path "/app", so every handler path in
    // these tests starts with "/app"; the `extra` keys are set after APP_NAME and can override it.
    Messenger Serve(std::vector<std::pair<std::string, std::string>> extra = {}) {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("APP_NAME", "e2e");
        for (const auto& [k, v] : extra) config.SetAttrValue(k.c_str(), v.c_str());
        return Messenger(config, Messenger::Options().RegisterWithCb(false).SetBasePath("/app"));
    }
    // The port comes from the served messenger's base address; the TLS test passes "https" as the
    // scheme.
    std::string Url(const Messenger& server, const std::string& path, const char* scheme = "http") {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.GetBaseAddress().GetPortNumber()) + path;
    }
    // The whole body is written before ReceiveReply waits for the answer.
    KaNuvMsg::IncomingReply Send(const Messenger& sender, const std::string& url, const std::string& body,
                                 KaNuvMsg::OutputMsg::Options options = KaNuvMsg::OutputMsg::Options()) {
        KaNuvMsg::OutgoingMsg msg = sender.CreateMsg(KaPaxNet::URI_t(url.c_str()), options);
        msg.Write(body.data(), static_cast<int>(body.size()));
        return msg.ReceiveReply();
    }

    // The client throws a 403 as AuthorizationException, or hands it over as the reply when it came
    // while the body was still being sent.
    template <class F>
    bool Refused(F&& send) {
        // Either outcome counts as refused: a reply "Forbidden" with an empty body, or an
        // AuthorizationException thrown by the client.
        try {
            KaNuvMsg::IncomingReply reply = send();
            return std::string(reply.GetStatus().GetMsg()) == "Forbidden" && ReadAll(reply).empty();
        } catch (const KaNuvHttp::AuthorizationException&) {
            return true;
        }
    }

    KaNuvServerTest::ConfigKeys keys;
};

TEST_F(MessengerEndToEndTest, RoutesBelowTheBasePathByWholeSegments) {
    // `top` is registered at the base path itself (empty name), `rpc` one segment below it.
    TestMsgHandler top(""), rpc("rpc", true);
    Messenger server = Serve();
    EchoHandler(top);
    EchoHandler(rpc);
    server.Register(&top, false, Messenger::Options::NONE);
    server.Register(&rpc, false, Messenger::Options::NONE);
    Messenger sender = KaNuvMsgTest::SendOnlyMessenger();

    // "rpcx" only begins with "rpc" and is not the whole segment, so the top handler gets it:
    // Handler is "" and the path seen below the base is "/rpcx/".
    KaNuvMsg::IncomingReply r1 = Send(sender, Url(server, "/app/rpcx/"), "a");
    EXPECT_EQ(r1.GetProperty("Handler"), "");
    EXPECT_EQ(r1.GetProperty("Seen-Path"), "/rpcx/");
    // Under "rpc" the handler sees the rest of the path, "/x", with its query.
    KaNuvMsg::IncomingReply r2 = Send(sender, Url(server, "/app/rpc/x?q=1"), "b");
    EXPECT_EQ(r2.GetProperty("Handler"), "rpc");
    EXPECT_EQ(r2.GetProperty("Seen-Path"), "/x?q=1");
    EXPECT_EQ(ReadAll(r2), "b");

    // Case matters, and a 404 leaves the connection usable.
    RawClient client(server.GetBaseAddress().GetPortNumber(), 10000);
    // "/APP/RPC/" matches neither "/app" nor "/app/rpc", so the answer is 404 with an empty body,
    // and the same connection is then reused.
    ASSERT_TRUE(client.Send("GET /APP/RPC/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    const std::string notFound = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(notFound.rfind("HTTP/1.1 404", 0), 0u) << notFound;
    EXPECT_EQ(Field(notFound, "content-length"), "0");
    // Dot segments are resolved before the look-up: this is "/app/x", never under "/app/rpc/".
    ASSERT_TRUE(client.Send("GET /app/rpc/../x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(Field(head, "handler"), "");
    EXPECT_EQ(Field(head, "seen-path"), "/x");
}

// A request that comes as soon as the port accepts, before any handler is registered, waits in
// the backlog and is answered by the handler registered next, never 404 for the messenger's own path.
TEST_F(MessengerEndToEndTest, RequestBeforeTheFirstHandlerIsServedByIt) {
    TestMsgHandler top("");
    EchoHandler(top);
    Messenger server = Serve();
    RawClient client(server.GetBaseAddress().GetPortNumber(), 10000);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /app/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    // No answer comes while no handler is registered.
    pollfd ready{client.Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 300), 0);
    // Registration alone releases the waiting request; the client sends nothing more.
    server.Register(&top, false, Messenger::Options::NONE);
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(Field(head, "seen-path"), "/x");
}

// Before the first handler registers, the information pages answer at once, a path outside the
// messenger's base path gets 404 at once, and a request for its own paths waits for the handler at
// most the request time-out, then gets 503 with "Retry-After": never a 404 for its own path, never a
// wait without a bound.
TEST_F(MessengerEndToEndTest, BeforeTheFirstHandlerPagesAnswerAndOwnPathsWaitBounded) {
    constexpr int RequestTimeoutSeconds = 2;
    Messenger server = Serve({{"REQUEST_TIMEOUT", std::to_string(RequestTimeoutSeconds)}});
    const int port = server.GetBaseAddress().GetPortNumber();
    struct Ask {
        const char* path;
        const char* status;
    };
    // The two information pages and a foreign path are each asked on a fresh connection.
    for (const Ask& ask : {Ask{"/Brantholm/Kavelin/NUV/ping", "200"}, Ask{"/Brantholm/Kavelin/NUV/messenger/", "200"},
                           Ask{"/elsewhere/x", "404"}}) {
        const auto start = std::chrono::steady_clock::now();
        RawClient client(port, 10000);
        ASSERT_TRUE(client.Send(std::string("GET ") + ask.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string head = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(head.rfind(std::string("HTTP/1.1 ") + ask.status, 0), 0u) << ask.path << ": " << head;
        // Each answer must come in less than the request time-out, so none of them waited for a
        // handler.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(RequestTimeoutSeconds))
            << ask.path << " waited";
    }
    const auto start = std::chrono::steady_clock::now();
    RawClient own(port, 20000);
    ASSERT_TRUE(own.Send("GET /app/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    const std::string head = own.ReadUntil("\r\n\r\n");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
    EXPECT_EQ(Field(head, "retry-after"), std::to_string(KaNuvMsg::MsgURIHandler::NoHandlerYetRetryAfterSeconds));
    EXPECT_EQ(Field(head, "content-length"), "0");
    // With RequestTimeoutSeconds 2 the 503 must take at least 1800 ms (200 ms slack) and less than
    // 7 s.
    EXPECT_GE(took, std::chrono::milliseconds(RequestTimeoutSeconds * 1000 - 200));
    EXPECT_LT(took, std::chrono::seconds(RequestTimeoutSeconds + 5));
}

// Closing the messenger (as a program does at SIGINT or SIGTERM) or letting it go ends the waits
// for the first handler at once, each answered 503.
TEST_F(MessengerEndToEndTest, CloseAndDestructionEndTheWaitsForTheFirstHandler) {
    // The same check runs twice: once closing the messenger and once letting it go.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        // With REQUEST_TIMEOUT 120, a 503 within 3 s can only come from the close or the release,
        // not from the wait running out.
        Messenger server = Serve({{"REQUEST_TIMEOUT", "120"}});
        RawClient own(server.GetBaseAddress().GetPortNumber(), 20000);
        ASSERT_TRUE(own.Send("GET /app/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
        // The close waits until the request is counted as a waiter, so it ends a real wait instead
        // of racing the request's arrival.
        ASSERT_TRUE(KaNuvTest::WaitFor([&] { return server->GetFirstHandlerWaiters() == 1; }, 10000));
        const auto start = std::chrono::steady_clock::now();
        // Assigning an empty Messenger lets go of the served one.
        if (destroy)
            server = Messenger();
        else
            server.Close();
        const std::string head = own.ReadUntil("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST_F(MessengerEndToEndTest, MegabyteBodyAndPropertyRoundTrip) {
    TestMsgHandler rpc("rpc");
    Messenger server = Serve();
    EchoHandler(rpc);
    server.Register(&rpc, false, Messenger::Options::NONE);
    Messenger sender = KaNuvMsgTest::SendOnlyMessenger({{"NUV_SERVER", "true"}});
    // A 1 MiB body whose bytes depend on their index, zeros included (i = 0 gives 0), so a lost,
    // repeated or reordered chunk changes the digest.
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
    KaNuvMsg::OutgoingMsg msg =
        sender.CreateMsg(KaPaxNet::URI_t(Url(server, "/app/rpc/x?q=1").c_str()), KaNuvMsg::OutputMsg::Options());
    msg.SetProperty("Color", "blue");
    msg.Write(body.data(), static_cast<int>(body.size()));
    KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
    EXPECT_STREQ(reply.GetStatus().GetMsg(), "OK");
    // The reply carries the ID of the message it answers.
    EXPECT_EQ(reply.GetMessageID(), msg.GetMessageID());
    EXPECT_EQ(reply.GetProperty("Color"), "blue");
    EXPECT_EQ(reply.GetProperty("Seen-Path"), "/x?q=1");
    EXPECT_EQ(Sha256(ReadAll(reply)), Sha256(body));
}

TEST_F(MessengerEndToEndTest, HandlerWritingNothingGives200AndAFailingOneGives500) {
    TestMsgHandler quiet("quiet"), failing("failing");
    Messenger server = Serve();
    // A handler that throws makes the messenger answer 500.
    failing.onProcess = [](KaNuvMsg::IncomingMsg&) { throw KaPaxMsg::RuntimeException_t("failed on purpose"); };
    server.Register(&quiet, false, Messenger::Options::NONE);
    server.Register(&failing, false, Messenger::Options::NONE);
    Messenger sender = KaNuvMsgTest::SendOnlyMessenger();
    // `quiet` has no onProcess; its message still gets 200 with an empty body.
    KaNuvMsg::IncomingReply ok = Send(sender, Url(server, "/app/quiet/"), "x");
    EXPECT_STREQ(ok.GetStatus().GetMsg(), "OK");
    EXPECT_EQ(ReadAll(ok), "");
    KaNuvMsg::IncomingReply failed = Send(sender, Url(server, "/app/failing/"), "x");
    EXPECT_STREQ(failed.GetStatus().GetMsg(), "Internal Server Error");

    RawClient client(server.GetBaseAddress().GetPortNumber(), 10000);
    ASSERT_TRUE(client.Send("GET /app/failing/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    // The raw client reads the whole answer; it must be a 500 with Content-Length 0.
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
    EXPECT_EQ(Field(answer, "content-length"), "0");
}

TEST_F(MessengerEndToEndTest, ModeAllOverPlainHttpIsRefusedWithoutChallenge) {
    TestMsgHandler guarded("guarded");
    Messenger server = Serve();
    // Mode ALL over plain HTTP: the request gets 403 without a WWW-Authenticate challenge, and the
    // handler never runs.
    server.Register(&guarded, false, Messenger::Options::ALL);
    RawClient client(server.GetBaseAddress().GetPortNumber(), 10000);
    ASSERT_TRUE(client.Send("GET /app/guarded/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
    EXPECT_EQ(Field(head, "www-authenticate"), "");
    EXPECT_EQ(Field(head, "content-length"), "0");
    Messenger sender = KaNuvMsgTest::SendOnlyMessenger();
    EXPECT_TRUE(Refused([&] { return Send(sender, Url(server, "/app/guarded/"), "x"); }));
    EXPECT_EQ(guarded.processes.load(), 0);
}

TEST_F(MessengerEndToEndTest, ModeAllOverTlsIsDelivered) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("msg-server");
    spec.ipAddresses = {"127.0.0.1"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    TestMsgHandler guarded("guarded", false, true, true);
    Messenger server = Serve({{"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
                              {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
                              {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}});
    EchoHandler(guarded);
    server.Register(&guarded, false, Messenger::Options::ALL);
    // The sender trusts the same throw-away CA that issued the server's certificate.
    Messenger sender = KaNuvMsgTest::SendOnlyMessenger({{"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}});
    KaNuvMsg::IncomingReply reply = Send(sender, Url(server, "/app/guarded/y", "https"), "secret");
    EXPECT_STREQ(reply.GetStatus().GetMsg(), "OK");
    EXPECT_TRUE(reply.Authenticated());
    // The reply's originator is the name given in the server certificate's spec.
    EXPECT_EQ(reply.GetOriginatorID(), "msg-server");
    EXPECT_EQ(ReadAll(reply), "secret");
    EXPECT_EQ(guarded.processes.load(), 1);
}

// A reply with a target ID to an unauthenticated message fails in the handler, and the sender
// gets a bare 403.
TEST_F(MessengerEndToEndTest, ReplyWithTargetIdToUnauthenticatedSenderIsRefused) {
    TestMsgHandler h("t");
    Messenger server = Serve();
    std::atomic<int> refused{0};
    h.onProcess = [&](KaNuvMsg::IncomingMsg& msg) {
        // The reply names a target ID although the message came unauthenticated over plain HTTP;
        // its Write then throws.
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options().SetTargetID("someone"));
        try {
            reply.Write("secret", 6);
        } catch (const KaPaxIo::IOException_t& e) {
            // Only an IOException with message number 177 is counted.
            if (KaNuvTest::MessageNumber(e) == 177) ++refused;
        }
    };
    server.Register(&h, false, Messenger::Options::NONE);
    Messenger sender = KaNuvMsgTest::SendOnlyMessenger();
    EXPECT_TRUE(Refused([&] { return Send(sender, Url(server, "/app/t/"), "x"); }));
    // The 403 goes out before the handler has seen its failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The handler sees its failure after the 403 has gone out, so the count is polled every 2 ms
    // for up to 10 s.
    while (refused.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(refused.load(), 1);
}

TEST_F(MessengerEndToEndTest, SlowBodyReachesAMemoryBasedHandlerOnceAndWhole) {
    TestMsgHandler h("slow");
    // DISP_READ_TIMEOUT is set so that the 350 ms gaps below are longer than the read time-out.
    Messenger server = Serve({{"DISP_READ_TIMEOUT", "100"}});
    std::string seen;
    h.onProcess = [&](KaNuvMsg::IncomingMsg& msg) { seen = ReadAll(msg); };
    server.Register(&h, false, Messenger::Options::NONE);
    RawClient client(server.GetBaseAddress().GetPortNumber(), 10000);
    // Content-Length is 9 and the body comes in three pieces of 3 bytes: "abc" now, "def" and
    // "ghi" later.
    ASSERT_TRUE(client.Send("GET /app/slow/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\nabc"));
    // The pieces come further apart than the read time-out: each wait ends the read, which goes on later.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_TRUE(client.Send("def"));
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_TRUE(client.Send("ghi"));
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // Read time-outs between the pieces must not start a second delivery or pass on a partial
    // body.
    EXPECT_EQ(h.processes.load(), 1);
    EXPECT_EQ(seen, "abcdefghi");
}

TEST_F(MessengerEndToEndTest, BodyOverTheMemoryBoundIsAnswered413AndClosed) {
    TestMsgHandler h("big");
    Messenger server = Serve();
    server.Register(&h, false, Messenger::Options::NONE);
    RawClient client(server.GetBaseAddress().GetPortNumber(), 10000);
    // The declared length is 300 MiB (314572800 bytes) but only 64 KiB are sent, so the 413 must
    // come from the declared length, not after reading it all.
    ASSERT_TRUE(client.Send("GET /app/big/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(300LL * 1024 * 1024) + "\r\n\r\n" + std::string(65536, 'x')));
    bool closed = false;
    // `closed` tells whether the server ended the connection after the 413.
    const std::string answer = client.ReadAll(&closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_TRUE(closed);
    EXPECT_EQ(h.processes.load(), 0);
}

TEST_F(MessengerEndToEndTest, DeregisterWhileProcessingLetsTheMessageCompleteThenDetaches) {
    TestMsgHandler h("busy", true);
    // `entered` tells the test that the handler runs; `released` holds the handler until the test
    // has started Deregister.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> detachesSeenInProcess{-1};
    h.onProcess = [&](KaNuvMsg::IncomingMsg& msg) {
        entered.set_value();
        // The wait is bounded at 10 s so that a broken test cannot hang.
        released.wait_for(std::chrono::seconds(10));
        // Records the detach count while the message is still in process; it must still be 0.
        detachesSeenInProcess = h.detaches.load();
        Echo(msg);
    };
    Messenger server = Serve();
    server.Register(&h, false, Messenger::Options::NONE);
    Messenger sender = KaNuvMsgTest::SendOnlyMessenger();
    // The send runs in its own thread because its reply waits on the blocked handler.
    auto reply = std::async(std::launch::async, [&] {
        KaNuvMsg::IncomingReply r = Send(sender, Url(server, "/app/busy/"), "late");
        return ReadAll(r);
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Deregister runs in its own thread and must stay blocked while the message is in process.
    auto deregistered = std::async(std::launch::async, [&] { server.Deregister(&h, false); });
    EXPECT_TRUE(KaNuvTest::StillBlocked(deregistered));
    release.set_value();
    EXPECT_EQ(reply.get(), "late");
    deregistered.get();
    // Neither the delivery's Detach nor the registry's came while the message was processed.
    EXPECT_EQ(detachesSeenInProcess.load(), 0);
    // Two attaches and two detaches: one pair from the registration and one from the delivery.
    EXPECT_EQ(h.attaches.load(), 2);
    EXPECT_EQ(h.detaches.load(), 2);
    EXPECT_EQ(h.processes.load(), 1);
}

}  // namespace
