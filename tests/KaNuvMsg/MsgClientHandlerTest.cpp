// Asynchronous replies: the reply handler runs on a "Dispatcher Client Thread" before
// ReceiveAsyncReply returns, with Attach and Detach paired in their order; without one the reply
// is read away; a server gone returns the sender within the client's time-outs.
#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/MsgReplyHandler.h"
#include "KaNuvMsg/MsgTestSupport.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/OutgoingReply.h"

namespace {

using KaNuvMsgTest::MsgServer;

// Linux thread names hold at most 15 characters plus the terminator, and the zeroed 32-byte buffer
// keeps the copy terminated.
std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Records every call, the thread of Process and the reply it saw.
class RecordingReplyHandler : public KaNuvMsg::MsgReplyHandler {
public:
    explicit RecordingReplyHandler(bool fail = false) : fail_(fail) {}
    // Drains the reply until Read returns a negative value, then records under the mutex because
    // Process runs on a client thread while the test reads from its own. With fail set, it throws
    // only after recording.
    void Process(KaNuvMsg::IncomingReply& reply) override {
        std::string body;
        char buffer[256];
        // A negative count ends the body; zero appends nothing and reads again.
        for (int n; (n = reply.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        calls_ += "P";
        thread_ = ThreadName();
        body_ = body;
        id_ = reply.GetMessageID().Std();
        if (fail_) throw KaPaxMsg::RuntimeException_t("reply handler failed");
    }
    void Attach() override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_ += "A";
    }
    void Detach() override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_ += "D";
    }
    std::string Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::string Thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }
    std::string Body() {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_;
    }
    std::string Id() {
        std::lock_guard<std::mutex> lock(mutex_);
        return id_;
    }

private:
    bool fail_;
    std::mutex mutex_;
    std::string calls_, thread_, body_, id_;
};

// The server side reads the whole message body and writes it back unchanged as the reply body.
void Echo(KaNuvMsg::IncomingMsg& msg) {
    std::string body;
    char buffer[256];
    for (int n; (n = msg.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
    reply.Write(body.data(), static_cast<int>(body.size()));
}

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

TEST(MsgClientHandlerTest, ReplyHandlerRunsOnClientThreadBeforeTheSenderReturns) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server(Echo);
    RecordingReplyHandler handler;
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    messenger.RegisterReplyHandler(&handler);
    KaNuvMsg::OutgoingMsg msg =
        messenger.CreateMsg(KaPaxNet::URI_t(Url(server.Port(), "/a").c_str()), KaNuvMsg::OutputMsg::Options());
    msg.Write("ping", 4);
    msg.ReceiveAsyncReply();
    // The registration's Attach, then per reply: Attach, Attach, Process, Detach, Detach.
    EXPECT_EQ(handler.Calls(), "AAAPDD");
    // The thread name is compared with the first 15 characters of the expected name, the most a
    // thread name keeps.
    EXPECT_EQ(handler.Thread(), std::string("Dispatcher Client Thread").substr(0, 15));
    EXPECT_EQ(handler.Body(), "ping");
    EXPECT_EQ(handler.Id(), msg.GetMessageID().Std());
    // Deregistering by registering nullptr adds one more D.
    messenger.RegisterReplyHandler(nullptr);
    EXPECT_EQ(handler.Calls(), "AAAPDDD");
}

// Process throws on every reply, yet ReceiveAsyncReply returns and both Detach calls still follow.
// One A from registration plus "AAPDD" per message gives "AAAPDDAAPDD" for two messages.
TEST(MsgClientHandlerTest, FailingReplyHandlerStillGetsDetachAndTheSenderReturns) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server(Echo);
    RecordingReplyHandler handler(true);
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    messenger.RegisterReplyHandler(&handler);
    for (int i = 0; i < 2; ++i) {
        KaNuvMsg::OutgoingMsg msg =
            messenger.CreateMsg(KaPaxNet::URI_t(Url(server.Port(), "/a").c_str()), KaNuvMsg::OutputMsg::Options());
        msg.Write("x", 1);
        msg.ReceiveAsyncReply();
    }
    // Registration A, then "AAPDD" for each of the two messages.
    EXPECT_EQ(handler.Calls(), "AAAPDDAAPDD");
}

// With no reply handler, each 100000-byte reply on a kept-alive connection is read away by the
// sender. The server's processed count must reach i+1 after each round, so every later message
// still reaches it.
TEST(MsgClientHandlerTest, WithoutReplyHandlerTheReplyIsReadAway) {
    KaNuvServerTest::ConfigKeys keys;
    MsgServer server([](KaNuvMsg::IncomingMsg& msg) {
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options().KeepAlive(true));
        const std::string big(100000, 'r');
        reply.Write(big.data(), static_cast<int>(big.size()));
    });
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    for (int i = 0; i < 3; ++i) {
        KaNuvMsg::OutgoingMsg msg = messenger.CreateMsg(KaPaxNet::URI_t(Url(server.Port(), "/a").c_str()),
                                                        KaNuvMsg::OutputMsg::Options().KeepAlive(true));
        msg.Write("x", 1);
        msg.ReceiveAsyncReply();
        EXPECT_TRUE(server.WaitProcessed(i + 1));
    }
}

// A reply nobody takes whose body never ends holds the sender only for the time its response reads
// an unread body away.
TEST(MsgClientHandlerTest, AnEndlessReplyNobodyTakesIsGivenUpWithinTheReadAwayTime) {
    KaNuvServerTest::ConfigKeys keys;
    std::atomic<bool> done{false};
    // The peer reads the request head and body, answering 100-continue and draining either a
    // chunked or a Content-Length body, so the client's send completes. It then opens a chunked
    // 200 and keeps writing chunks of 4096 bytes ("1000" in hex) until done or 30 seconds.
    KaNuvHttpTest::HttpTestPeer peer([&done](KaPaxNet::Socket_t& s, int) {
        using KaNuvHttpTest::HttpTestPeer;
        const std::string head = HttpTestPeer::ReadHead(s);
        if (head.empty()) return;
        if (HttpTestPeer::Field(head, "expect") == "100-continue")
            HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
        if (HttpTestPeer::Field(head, "transfer-encoding") == "chunked")
            HttpTestPeer::ReadChunked(s);
        else if (!HttpTestPeer::Field(head, "content-length").empty())
            HttpTestPeer::ReadExactly(s, std::stoul(HttpTestPeer::Field(head, "content-length")));
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string piece = "1000\r\n" + std::string(4096, 'e') + "\r\n";
        const auto start = std::chrono::steady_clock::now();
        while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
            HttpTestPeer::Send(s, piece);
    });
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    KaNuvMsg::OutgoingMsg msg =
        messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/a").c_str()), KaNuvMsg::OutputMsg::Options().KeepAlive(true));
    msg.Write("x", 1);
    const auto start = std::chrono::steady_clock::now();
    msg.ReceiveAsyncReply();
    // The read-away time and room for a loaded machine, far below the peer's half minute of body
    // that a sender draining it would wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(KaNuvHttp::HttpInputResponseImpl::ReadAwayMs + 9000));
    // Stops the peer's write loop so its thread ends before the test tears down.
    done = true;
}

// The peer reads only the request head and returns, so no reply ever comes.
TEST(MsgClientHandlerTest, ServerGoneReturnsTheSenderWithinTheTimeouts) {
    KaNuvServerTest::ConfigKeys keys;
    // Reads the message, then goes away without an answer.
    KaNuvHttpTest::HttpTestPeer peer([](KaPaxNet::Socket_t& s, int) { KaNuvHttpTest::HttpTestPeer::ReadHead(s); });
    RecordingReplyHandler handler;
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    messenger.RegisterReplyHandler(&handler);
    KaNuvMsg::OutgoingMsg msg =
        messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/a").c_str()), KaNuvMsg::OutputMsg::Options());
    msg.SetProperty("P", "v");
    const auto start = std::chrono::steady_clock::now();
    msg.ReceiveAsyncReply();
    // Thirty seconds bounds the client's time-outs; a sender still waiting would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // No reply: the handler was attached and detached by the sender only.
    EXPECT_EQ(handler.Calls(), "AAD");
}

}  // namespace
