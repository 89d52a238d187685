// Messages from 8 threads to a handler that is not thread-safe and to a thread-safe one, over
// loopback, while another thread registers and deregisters a handler and the reply handler: the
// first never runs twice at once, and every reply carries its own message's body.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgReplyHandler.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaNuvMsg/support/TestMsgHandler.h"

namespace {

using KaNuvMsg::IncomingMsg;
using KaNuvMsg::Messenger;
using KaNuvMsgTest::TestMsgHandler;

constexpr int SenderThreads = 8;
constexpr int MessagesPerThread = 500;
// The whole run stops sending after this, so that a slow (sanitised) build still ends.
constexpr auto SendingTime = std::chrono::seconds(60);

std::string ReadAll(KaNuvMsg::InputMsg& in) {
    std::string body;
    char buf[1024];
    for (int n; (n = in.Read(buf, sizeof buf)) >= 0;) body.append(buf, static_cast<size_t>(n));
    return body;
}

// Echoes the body; counts the messages inside Process at once.
class EchoHandler : public TestMsgHandler {
public:
    using TestMsgHandler::TestMsgHandler;

    void Process(IncomingMsg& msg) override {
        if (++inside > 1) ++overlaps;
        ++processes;
        const std::string body = ReadAll(msg);
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.Write(body.data(), static_cast<int>(body.size()));
        reply.Close();
        --inside;
    }

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};

class CountingReplyHandler : public KaNuvMsg::MsgReplyHandler {
public:
    void Process(KaNuvMsg::IncomingReply&) override {}
    void Attach() override { ++attaches; }
    void Detach() override { ++detaches; }
    std::atomic<int> attaches{0};
    std::atomic<int> detaches{0};
};

TEST(MessengerStress, ManySendersWhileHandlersComeAndGo) {
    KaNuvServerTest::ConfigKeys keys;
    EchoHandler serial("serial", false);
    EchoHandler parallel("parallel", true);
    CountingReplyHandler replies;
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "msgstress");
    Messenger m(config, Messenger::Options().RegisterWithCb(false).SetBasePath("/app"));
    m.Register(&serial, false, Messenger::Options::NONE);
    m.Register(&parallel, false, Messenger::Options::NONE);
    const std::string base = m.GetBaseAddress().ToString().Std();

    std::atomic<int> running{SenderThreads};
    std::atomic<int> sent{0};
    std::atomic<int> wrong{0};
    const auto until = std::chrono::steady_clock::now() + SendingTime;
    std::vector<std::thread> senders;
    for (int t = 0; t < SenderThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < MessagesPerThread && std::chrono::steady_clock::now() < until; ++i) {
                const bool toSerial = (i + t) % 2 == 0;
                const std::string body = "message " + std::to_string(t) + "-" + std::to_string(i);
                try {
                    KaNuvMsg::OutgoingMsg msg =
                        m.CreateMsg(KaPaxNet::URI_t((base + (toSerial ? "/serial/" : "/parallel/")).c_str()),
                                    KaNuvMsg::OutputMsg::Options());
                    msg.Write(body.data(), static_cast<int>(body.size()));
                    KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
                    const std::string answer = ReadAll(reply);
                    if (answer != body || std::string(reply.GetStatus().GetMsg()) != "OK" ||
                        reply.GetMessageID() != msg.GetMessageID())
                        ++wrong;
                } catch (const KaPaxMsg::Exception_t&) {
                    ++wrong;
                }
                ++sent;
            }
            --running;
        });
    }

    int cycles = 0;
    while (running.load() > 0 && cycles < 100000) {
        auto churn = std::make_unique<EchoHandler>("churn", false);
        m.Register(churn.get(), false, Messenger::Options::NONE);
        m.RegisterReplyHandler(&replies);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m.Deregister(churn.get(), false);
        m.RegisterReplyHandler(nullptr);
        EXPECT_EQ(churn->attaches.load(), churn->detaches.load());
        churn.reset();
        ++cycles;
    }
    for (std::thread& s : senders) s.join();

    EXPECT_GT(sent.load(), SenderThreads * 10);
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, serial.overlaps.load());
    EXPECT_EQ(sent.load(), serial.processes.load() + parallel.processes.load());
    EXPECT_EQ(replies.attaches.load(), replies.detaches.load());
    EXPECT_GT(cycles, 0);
}

}  // namespace
