// Many senders against one serving messenger while handlers and the reply handler come and go:
// a handler that is not thread-safe never runs twice at once, and every reply answers its own message.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgReplyHandler.h"
#include "KaNuvMsg/MsgTestSupport.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaNuvMsg/support/TestMsgHandler.h"
#include "support/Waiting.h"

namespace {

using KaNuvMsg::Messenger;
using KaNuvMsgTest::TestMsgHandler;

// At most 8 × 500 = 4000 messages in all.
constexpr int Senders = 8;
constexpr int MessagesPerSender = 500;
// Bound of the whole run: a sender stops early rather than hang a loaded machine.
constexpr auto RunLimit = std::chrono::seconds(120);

std::string ReadAll(const KaPaxIo::InputStream_t& in) {
    std::string out;
    char buffer[1024];
    for (int n; (n = in.Read(buffer, sizeof buffer)) >= 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// Answers with the body it read, repeated in the property "Expect".
void Echo(KaNuvMsg::IncomingMsg& msg) {
    const std::string body = ReadAll(msg);
    KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
    reply.SetProperty("Expect", body);
    reply.Write(body.data(), static_cast<int>(body.size()));
}

// Checks each asynchronous reply against its own "Expect" property.
class CheckingReplyHandler : public KaNuvMsg::MsgReplyHandler {
public:
    // Counts a reply as wrong when its body differs from its Expect property or is empty; each
    // body sent, "m<t>-<i>", is non-empty.
    void Process(KaNuvMsg::IncomingReply& reply) override {
        const std::string body = ReadAll(reply);
        if (body != reply.GetProperty("Expect").Std() || body.empty()) ++wrong;
        ++processed;
    }
    // `users` rises on Attach and falls on Detach, so 0 at the end means each Attach was matched.
    void Attach() override { ++users; }
    void Detach() override { --users; }
    std::atomic<int> processed{0};
    std::atomic<int> wrong{0};
    std::atomic<int> users{0};
};

TEST(MessengerStressTest, SendersHandlersAndReplyHandlersConcurrently) {
    KaNuvServerTest::ConfigKeys keys;
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "stress");
    CheckingReplyHandler replyA, replyB;
    TestMsgHandler serial("serial", false), parallel("parallel", true);
    std::atomic<int> inSerial{0}, serialOverlaps{0};
    serial.onProcess = [&](KaNuvMsg::IncomingMsg& msg) {
        // ++ yields the new count, so a value other than 1 means another call was already inside
        // the serial handler.
        if (++inSerial != 1) ++serialOverlaps;
        Echo(msg);
        --inSerial;
    };
    parallel.onProcess = Echo;
    {
        // The messenger lives in this scope so that it is gone before the attach and detach counts
        // are checked below.
        Messenger server(config, Messenger::Options().RegisterWithCb(false).SetBasePath("/app"));
        server.Register(&serial, false, Messenger::Options::NONE);
        server.Register(&parallel, false, Messenger::Options::NONE);
        Messenger sender = KaNuvMsgTest::SendOnlyMessenger();
        const std::string base = "http://127.0.0.1:" + std::to_string(server.GetBaseAddress().GetPortNumber());
        const auto deadline = std::chrono::steady_clock::now() + RunLimit;

        std::atomic<bool> done{false};
        std::atomic<int> churns{0};
        // The churn thread keeps registering and deregistering handlers "extra0" to "extra3" and
        // switching the reply handler by i % 3: 0 none, 1 replyA, 2 replyB (i = 4 gives replyA);
        // `extra` is deregistered before it goes out of scope.
        std::thread churn([&] {
            for (int i = 0; !done; ++i) {
                TestMsgHandler extra("extra" + std::to_string(i % 4));
                server.Register(&extra, false, Messenger::Options::NONE);
                sender.RegisterReplyHandler(i % 3 == 0 ? nullptr : (i % 3 == 1 ? &replyA : &replyB));
                server.Deregister(&extra, false);
                ++churns;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

        std::atomic<int> syncWrong{0}, sent{0}, failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Senders; ++t) {
            threads.emplace_back([&, t] {
                // A sender stops after MessagesPerSender messages or at the deadline, whichever
                // comes first.
                for (int i = 0; i < MessagesPerSender && std::chrono::steady_clock::now() < deadline; ++i) {
                    const std::string body = "m" + std::to_string(t) + "-" + std::to_string(i);
                    // Even i go to the serial handler, odd i to the parallel one.
                    const std::string path = (i % 2 == 0) ? "/app/serial/" : "/app/parallel/";
                    try {
                        KaNuvMsg::OutgoingMsg msg =
                            sender.CreateMsg(KaPaxNet::URI_t((base + path).c_str()), KaNuvMsg::OutputMsg::Options());
                        msg.Write(body.data(), static_cast<int>(body.size()));
                        // Every fifth message (i = 4, 9, ...) takes its reply asynchronously,
                        // through whichever reply handler is registered when it comes, or none.
                        if (i % 5 == 4) {
                            msg.ReceiveAsyncReply();
                        } else {
                            KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
                            if (ReadAll(reply) != body || reply.GetMessageID() != msg.GetMessageID()) ++syncWrong;
                        }
                        ++sent;
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        // `done` is set only after all senders finished, so the churn goes on for the whole run.
        done = true;
        churn.join();
        // No reply handler stays registered, so the messenger no longer refers to replyA or
        // replyB.
        sender.RegisterReplyHandler(nullptr);

        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(syncWrong.load(), 0);
        EXPECT_GT(sent.load(), 0);
        EXPECT_GT(churns.load(), 0);
        EXPECT_EQ(serialOverlaps.load(), 0);
        EXPECT_EQ(replyA.wrong.load() + replyB.wrong.load(), 0);
        // Each message counted as sent must have been processed exactly once; a send that threw is
        // not counted.
        EXPECT_EQ(serial.processes.load() + parallel.processes.load(), sent.load());
    }
    EXPECT_EQ(replyA.users.load(), 0);
    EXPECT_EQ(replyB.users.load(), 0);
    EXPECT_EQ(serial.attaches.load(), serial.detaches.load());
    EXPECT_EQ(parallel.attaches.load(), parallel.detaches.load());
}

}  // namespace

namespace {

// Requests that come before a messenger's first handler race its registration: each is answered
// by that handler (200), none gets 404 or the 503 of a wait that ran out, and none waits past the
// registration for long.
TEST(MessengerStressTest, RequestsRacingTheFirstHandlersRegistrationAreAllServedByIt) {
    constexpr int Rounds = 6;
    constexpr int Clients = 8;
    // Later rounds are skipped once any expectation failed.
    for (int round = 0; round < Rounds && !::testing::Test::HasFailure(); ++round) {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("APP_NAME", "racing");
        // REQUEST_TIMEOUT 60 is longer than the clients' wait, so no request can end as a 503 from
        // a wait that ran out.
        config.SetAttrValue("REQUEST_TIMEOUT", "60");
        Messenger m(config, Messenger::Options().RegisterWithCb(false).SetBasePath("/app"));
        // The handler is declared after `m`, so it is destroyed first; the round deregisters it
        // before then.
        TestMsgHandler handler("h", true);
        handler.onProcess = [](KaNuvMsg::IncomingMsg& msg) {
            KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
            reply.Write("ok", 2);
        };
        const int port = m.GetBaseAddress().GetPortNumber();
        std::atomic<int> served{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < Clients; ++i) {
            clients.emplace_back([&] {
                KaNuvServerTest::RawClient client(port, 30000);
                // A client whose send fails returns uncounted, which makes `served` fall short of
                // Clients.
                if (!client.Send("GET /app/h/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")) return;
                if (client.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0) ++served;
            });
        }
        // Some of them wait already, others still come.
        EXPECT_TRUE(KaNuvTest::WaitFor([&] { return m->GetFirstHandlerWaiters() > 0; }, 10000)) << round;
        const auto registered = std::chrono::steady_clock::now();
        m.Register(&handler, false, Messenger::Options::NONE);
        for (auto& c : clients) c.join();
        EXPECT_EQ(served.load(), Clients) << round;
        EXPECT_LT(std::chrono::steady_clock::now() - registered, std::chrono::seconds(10)) << round;
        // Close and Deregister come before `handler` goes out of scope at the end of the round.
        m.Close();
        m.Deregister(&handler, false);
    }
}

}  // namespace
