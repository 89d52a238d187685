// A handler that takes one message at a time while clients send it whole messages and do not read
// its answers: the answers wait for their clients after the handler's turn, so fresh messages from
// several threads keep being answered, and the handler's removal returns while the unread answers
// still wait. Run in the ThreadSanitizer build: the held answers are sent on the connections'
// threads while other threads take the turn.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaNuvMsg/support/TestMsgHandler.h"
#include "support/Waiting.h"

namespace {

using KaNuvMsg::IncomingMsg;
using KaNuvMsg::Messenger;
using KaNuvMsgTest::TestMsgHandler;

constexpr int Rounds = 2;
constexpr int UnreadClients = 4;
constexpr int FreshThreads = 3;
constexpr int FreshAnswersWanted = 30;
// Far more than the socket buffers take, so that each unread answer waits for its client.
constexpr size_t UnreadBodyBytes = 8u << 20;
constexpr auto WholeRunBound = std::chrono::seconds(180);

// An echo that runs one message at a time and counts the messages it has begun and ended.
class SerialEcho : public TestMsgHandler {
public:
    SerialEcho() : TestMsgHandler("serial", false, false) {
        onProcess = [this](IncomingMsg& msg) {
            ++begun;
            std::string body;
            char buffer[16384];
            for (int n; (n = msg.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
            KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
            reply.Write(body.data(), static_cast<int>(body.size()));
            reply.Close();
            ++ended;
        };
    }

    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
};

std::string Message(const std::string& body) {
    return "POST /app/serial/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(MsgHeldAnswerStressTest, UnreadAnswersHoldNoTurnWhileFreshMessagesFlowAndTheHandlerGoes) {
    const auto runEnd = std::chrono::steady_clock::now() + WholeRunBound;
    const std::string unreadMessage = Message(std::string(UnreadBodyBytes, 'u'));
    for (int round = 0; round < Rounds && std::chrono::steady_clock::now() < runEnd; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("APP_NAME", "heldstress");
        Messenger m(config, Messenger::Options().RegisterWithCb(false).SetBasePath("/app"));
        const int port = m.GetBaseAddress().GetPortNumber();
        auto echo = std::make_unique<SerialEcho>();
        m.Register(echo.get(), false, Messenger::Options::NONE);

        std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> unread;
        std::vector<std::thread> unreadSenders;
        for (int i = 0; i < UnreadClients; ++i) {
            unread.push_back(std::make_unique<KaNuvServerTest::RawClient>(port, 60000));
            const int small = 4096;
            ::setsockopt(unread.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            unreadSenders.emplace_back([&unreadMessage, c = unread.back().get()] { c->Send(unreadMessage); });
        }
        // Every unread message has had its turn: its answer waits for its client.
        const bool taken = KaNuvTest::WaitFor([&] { return echo->ended.load() >= UnreadClients; }, 60000);
        EXPECT_TRUE(taken) << "the handler ended " << echo->ended.load() << " of the unread messages";
        if (!taken) {
            for (auto& c : unread) ::shutdown(c->Fd(), SHUT_RDWR);
            for (auto& t : unreadSenders) t.join();
            return;
        }

        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> fresh;
        for (int t = 0; t < FreshThreads; ++t)
            fresh.emplace_back([&, t] {
                for (int i = 0; i < 1000 && !stop.load(); ++i) {
                    KaNuvServerTest::RawClient client(port, 20000);
                    const std::string text = "fresh" + std::to_string(t) + "-" + std::to_string(i);
                    if (!client.Send(Message(text))) continue;
                    if (client.ReadUntil(text).find(text) != std::string::npos) ++answered;
                }
            });
        EXPECT_TRUE(KaNuvTest::WaitFor([&] { return answered.load() >= FreshAnswersWanted; }, 60000))
            << answered.load();

        // The removal waits for the deliveries only, not for the answers their clients do not read.
        auto removal = std::async(std::launch::async, [&] { m.Deregister(echo.get(), false); });
        const bool removed = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(removed) << "the removal waits for an unread answer";
        stop = true;
        for (auto& t : fresh) t.join();
        for (auto& c : unread) ::shutdown(c->Fd(), SHUT_RDWR);
        for (auto& t : unreadSenders) t.join();
        removal.wait();
        m.Close();
        EXPECT_EQ(echo->attaches.load(), echo->detaches.load());
    }
}

}  // namespace
