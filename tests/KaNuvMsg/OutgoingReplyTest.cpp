// Replies and incoming messages on the wire, a raw client sending: the reply's head (status,
// message ID, properties, "Connection: close"), the status rules, the target-ID check, the answer
// of a message released unanswered and of a failed handler.
#include <gtest/gtest.h>
#include <string>
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/MsgStatus.h"
#include "KaNuvMsg/MsgTestSupport.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvMsgTest::Field;
using KaNuvMsgTest::MsgServer;
using KaNuvServerTest::RawClient;

// Builds a raw request with the fixed ID "7f1c-id" and a Content-Length taken from the body. Each
// line in extra must end in CR LF. For example, Message("/x", "") ends "Content-Length:
// 0\r\n\r\n".
std::string Message(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nNUVMessageID: 7f1c-id\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// Sends one message and reads the answer until the server closes.
std::string Exchange(MsgServer& server, const std::string& request) {
    // The send is checked with EXPECT rather than ASSERT, so even a failed exchange returns
    // whatever answer came back.
    RawClient client(server.Port(), 10000);
    EXPECT_TRUE(client.Send(request));
    bool closed = false;
    const std::string answer = client.ReadAll(&closed);
    // Replies here carry "Connection: close", so the server must close and end the read.
    EXPECT_TRUE(closed) << answer;
    return answer;
}

// Read returns a negative count at end of body. Non-negative counts are appended, with 0 adding
// nothing.
std::string ReadBody(KaNuvMsg::IncomingMsg& msg) {
    std::string body;
    char buffer[1024];
    for (int n; (n = msg.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    return body;
}

// The handler records what it saw of the message, then writes a reply with status "299", one
// property and a body.
TEST(OutgoingReplyTest, ReplyCarriesStatusIdPropertyBodyAndClose) {
    KaNuvServerTest::ConfigKeys keys;
    std::string seenBody, seenId, seenProperty, seenPath;
    MsgServer server([&](KaNuvMsg::IncomingMsg& msg) {
        seenBody = ReadBody(msg);
        seenId = msg.GetMessageID().Std();
        seenProperty = msg.GetProperty("Color").Std();
        seenPath = msg.GetURI().GetPath().Std();
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.SetStatus(KaNuvMsg::MsgStatus("299"));
        reply.SetProperty("Handler", "h1");
        reply.Write("answer", 6);
    });
    const std::string answer = Exchange(server, Message("/a/b", "hello", "Color: blue\r\n"));
    // A code with no known reason text goes out with an empty reason, hence the blank before CR
    // LF.
    EXPECT_EQ(answer.rfind("HTTP/1.1 299 \r\n", 0), 0u) << answer;
    EXPECT_EQ(Field(answer, "nuvmessageid"), "7f1c-id");
    EXPECT_EQ(Field(answer, "handler"), "h1");
    EXPECT_EQ(KaNuvMsgTest::Lower(Field(answer, "connection")), "close");
    // The reply body is chunked: size 6 in hex, "answer", then the zero-size last chunk and the
    // empty trailer.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "6\r\nanswer\r\n0\r\n\r\n") << answer;
    EXPECT_EQ(seenBody, "hello");
    EXPECT_EQ(seenId, "7f1c-id");
    EXPECT_EQ(seenProperty, "blue");
    EXPECT_EQ(seenPath, "/a/b");
    // WaitProcessed confirms the handler has finished, so Failures is complete when read.
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_TRUE(server.Failures().empty());
}

// No reply is created, so the server answers 200 OK with Content-Length 0, and the request body is
// left unread.
TEST(OutgoingReplyTest, HandlerThatWritesNothingGives200WithLengthZero) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg&) {});
    const std::string answer = Exchange(server, Message("/x", "ignored"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(Field(answer, "content-length"), "0");
    EXPECT_EQ(KaNuvMsgTest::Lower(Field(answer, "connection")), "close");
}

// A reply that only has its status set is sent, when it is released at the end of the handler,
// with that status and the message's ID.
TEST(OutgoingReplyTest, ReplyReleasedUnwrittenGoesOutWithItsStatus) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.SetStatus(KaNuvMsg::MsgStatus(KaNuvMsg::MsgStatus::Accepted));
    });
    const std::string answer = Exchange(server, Message("/x", ""));
    EXPECT_EQ(answer.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << answer;
    EXPECT_EQ(Field(answer, "nuvmessageid"), "7f1c-id");
}

// The handler's exception turns into a 500 with an empty body. Failures gets one entry, 0, for
// this exception.
TEST(OutgoingReplyTest, FailingHandlerIsAnswered500NeverOk) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg&) { throw KaPaxMsg::RuntimeException_t("handler failed"); });
    const std::string answer = Exchange(server, Message("/x", "body"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
    EXPECT_EQ(Field(answer, "content-length"), "0");
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_EQ(server.Failures(), std::vector<int>{0});
}

// SetProperty counts as first use, so the later SetStatus throws 176. That ends the handler, and
// the reply leaves with the default 200.
TEST(OutgoingReplyTest, StatusAfterFirstUseIsRefused176) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.SetProperty("P", "v");
        reply.SetStatus(KaNuvMsg::MsgStatus(KaNuvMsg::MsgStatus::NotFound));
    });
    const std::string answer = Exchange(server, Message("/x", ""));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_EQ(server.Failures(), std::vector<int>{176});
}

// Once the first reply has written, a second CreateReply throws 172. The first reply's "one" still
// goes out.
TEST(OutgoingReplyTest, SecondReplyAfterTheFirstWroteIsRefused172) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply first = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        first.Write("one", 3);
        msg.CreateReply(KaNuvMsg::OutputMsg::Options());
    });
    const std::string answer = Exchange(server, Message("/x", ""));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("one"), std::string::npos) << answer;
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_EQ(server.Failures(), std::vector<int>{172});
}

// The code goes into the status line as it is: a text that is no final three-digit code would break
// the exchange or inject header lines.
TEST(OutgoingReplyTest, StatusThatIsNoFinalCodeIsRefused) {
    // refused collects only codes thrown out with number 983. Any other exception would end the
    // handler.
    KaNuvServerTest::ConfigKeys keys;
    std::vector<std::string> refused;
    MsgServer server([&](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        // Seven texts: letters, two and four digits, an attempted extra header line, an
        // informational code, a code above 599 and an empty text.
        for (const char* code : {"abc", "29", "2999", "299\r\nX-Injected: 1", "199", "600", ""}) {
            try {
                reply.SetStatus(KaNuvMsg::MsgStatus(code));
            } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
                if (KaNuvTest::MessageNumber(e) == 983) refused.push_back(code);
            }
        }
        try {
            // 101 is also refused, giving the eighth entry of the count below.
            reply.SetStatus(KaNuvMsg::MsgStatus(KaNuvMsg::MsgStatus::SwitchingProtocols));
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            if (KaNuvTest::MessageNumber(e) == 983) refused.push_back("101");
        }
        // "550" is accepted and is the status that goes out.
        reply.SetStatus(KaNuvMsg::MsgStatus("550"));
    });
    const std::string answer = Exchange(server, Message("/x", ""));
    EXPECT_EQ(answer.rfind("HTTP/1.1 550 \r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("X-Injected"), std::string::npos) << answer;
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_EQ(refused.size(), 8u);
}

// The 911 thrown by SetProperty ends the handler and shows up in Failures. No header line is
// injected into the answer.
TEST(OutgoingReplyTest, ReplyPropertyWithLineBreakIsRefused911) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.SetProperty("P", "a\r\nX-Injected: 1");
    });
    const std::string answer = Exchange(server, Message("/x", ""));
    EXPECT_EQ(answer.find("X-Injected"), std::string::npos) << answer;
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_EQ(server.Failures(), std::vector<int>{911});
}

// A reply meant for one peer reaches none other: the unauthenticated request gets a bare 403 at
// once, and the reply fails on every call.
TEST(OutgoingReplyTest, TargetIdOnUnauthenticatedMessageAnswers403AndFails177) {
    // later collects the message numbers that Write and SetProperty throw.
    KaNuvServerTest::ConfigKeys keys;
    std::vector<int> later;
    MsgServer server([&](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options().SetTargetID("peer-core-id"));
        try {
            reply.Write("secret", 6);
        } catch (const KaPaxIo::IOException_t& e) {
            later.push_back(KaNuvTest::MessageNumber(e));
        }
        try {
            reply.SetProperty("P", "v");
        } catch (const KaPaxIo::IOException_t& e) {
            later.push_back(KaNuvTest::MessageNumber(e));
        }
        // Close is outside any try, so its own 177 ends the handler and is the single entry in
        // Failures.
        reply.Close();
    });
    const std::string answer = Exchange(server, Message("/x", ""));
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
    EXPECT_EQ(Field(answer, "content-length"), "0");
    EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
    // Searching from position 1 skips the leading status line, so a hit would mean a second
    // response followed the 403.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_EQ(later, (std::vector<int>{177, 177}));
    EXPECT_EQ(server.Failures(), std::vector<int>{177});
}

// With no NUVMessageID in the request, the message's ID is empty. Field finds none in the answer
// either.
TEST(OutgoingReplyTest, MessageWithoutIdHasEmptyIdAndReplyWithoutIdField) {
    KaNuvServerTest::ConfigKeys keys;
    std::string id = "unset";
    MsgServer server([&](KaNuvMsg::IncomingMsg& msg) {
        id = msg.GetMessageID().Std();
        msg.CreateReply(KaNuvMsg::OutputMsg::Options()).Write("x", 1);
    });
    const std::string answer =
        Exchange(server, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nVia: 1.1 a, 1.1 b\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(server.WaitProcessed(1));
    EXPECT_EQ(id, "");
    EXPECT_EQ(Field(answer, "nuvmessageid"), "");
}

// With KeepAlive(true), one connection carries two messages in turn. Each reply echoes its path in
// the property "Seen".
TEST(OutgoingReplyTest, KeepAliveReplyLeavesTheConnectionOpen) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply reply =
            msg.CreateReply(KaNuvMsg::OutputMsg::Options().KeepAlive(true).MemoryBased(true));
        reply.SetProperty("Seen", msg.GetURI().GetPath());
    });
    RawClient client(server.Port(), 10000);
    for (const char* path : {"/one", "/two"}) {
        ASSERT_TRUE(client.Send(Message(path, "")));
        // Only the head is read. Content-Length 0 means no body remains before the next request is
        // sent.
        const std::string head = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_EQ(Field(head, "seen"), path);
        EXPECT_NE(KaNuvMsgTest::Lower(Field(head, "connection")), "close");
        EXPECT_EQ(Field(head, "content-length"), "0");
    }
}

}  // namespace
