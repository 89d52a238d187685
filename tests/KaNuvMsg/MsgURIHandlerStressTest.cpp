// Handlers taken away while their calls wait for clients that stopped sending (streamed bodies
// read by the handler, memory-based bodies of a handler that takes one message at a time) and
// while complete messages keep coming: each Deregister returns at once, and no call of the handler
// runs after it has returned.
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

constexpr int Rounds = 6;
constexpr int StalledPerHandler = 4;
// Each round's removals; generous for the sanitizer builds on a busy machine, far below the
// request time-out they would otherwise wait for.
constexpr auto RemovalBound = std::chrono::seconds(5);
constexpr auto WholeRunBound = std::chrono::seconds(120);

// A handler that counts its calls under way.
class WatchedHandler : public TestMsgHandler {
public:
    WatchedHandler(const char* path, bool threadSafe, bool memoryBased)
        : TestMsgHandler(path, threadSafe, memoryBased) {
        onProcess = [this](IncomingMsg& msg) {
            ++running;
            ++begun;
            try {
                std::string body;
                char buffer[4096];
                for (int n; (n = msg.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
                KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
                reply.Write(body.data(), static_cast<int>(body.size()));
                reply.Close();
            } catch (...) {
                --running;
                throw;
            }
            --running;
        };
    }

    std::atomic<int> running{0};
    std::atomic<int> begun{0};
};

std::string Head(const char* path, const char* framing) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\n" + framing + "\r\n";
}

TEST(MsgURIHandlerStressTest, DeregisteringEndsCallsHeldByStalledClientsWhileMessagesFlow) {
    const auto runEnd = std::chrono::steady_clock::now() + WholeRunBound;
    for (int round = 0; round < Rounds && std::chrono::steady_clock::now() < runEnd; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("APP_NAME", "msgstress");
        config.SetAttrValue("REQUEST_TIMEOUT", "120");
        Messenger m(config, Messenger::Options().RegisterWithCb(false).SetBasePath("/app"));
        const int port = m.GetBaseAddress().GetPortNumber();
        auto streamed = std::make_unique<WatchedHandler>("stream", true, false);
        auto serial = std::make_unique<WatchedHandler>("serial", false, true);
        m.Register(streamed.get(), false, Messenger::Options::NONE);
        m.Register(serial.get(), false, Messenger::Options::NONE);

        std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> stalled;
        for (int i = 0; i < StalledPerHandler; ++i) {
            const char* framing = i % 2 ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 100000\r\n";
            const char* start = i % 2 ? "186a0\r\nabc" : "abc";
            for (const char* path : {"/app/stream/", "/app/serial/"}) {
                stalled.push_back(std::make_unique<KaNuvServerTest::RawClient>(port, 30000));
                ASSERT_TRUE(stalled.back()->Send(Head(path, framing) + start));
            }
        }
        ASSERT_TRUE(KaNuvTest::WaitFor([&] { return streamed->begun.load() == StalledPerHandler; }, 20000))
            << streamed->begun.load();

        // Complete messages to both handlers until both are gone.
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> senders;
        for (const char* path : {"/app/stream/", "/app/serial/"})
            senders.emplace_back([&, path] {
                while (!stop.load()) {
                    KaNuvServerTest::RawClient client(port, 10000);
                    if (!client.Send(Head(path, "Content-Length: 5\r\n") + "hello")) continue;
                    if (client.ReadUntil("\r\n\r\n").find(" 200 ") != std::string::npos) ++answered;
                }
            });
        ASSERT_TRUE(KaNuvTest::WaitFor([&] { return answered.load() >= 2; }, 20000));

        std::vector<std::future<std::chrono::steady_clock::duration>> removals;
        for (WatchedHandler* h : {streamed.get(), serial.get()})
            removals.push_back(std::async(std::launch::async, [&m, h] {
                const auto from = std::chrono::steady_clock::now();
                m.Deregister(h, false);
                // Nothing runs in the handler once its removal has returned.
                EXPECT_EQ(0, h->running.load());
                return std::chrono::steady_clock::now() - from;
            }));
        for (auto& r : removals) {
            const bool ended = r.wait_for(RemovalBound) == std::future_status::ready;
            EXPECT_TRUE(ended) << "a removal waits for the stalled clients";
            if (!ended)
                for (auto& c : stalled) ::shutdown(c->Fd(), SHUT_RDWR);
            EXPECT_LT(r.get(), RemovalBound);
        }
        stop = true;
        for (auto& t : senders) t.join();
        // Every Attach has its Detach, the registry's last one included.
        for (WatchedHandler* h : {streamed.get(), serial.get()}) EXPECT_EQ(h->attaches.load(), h->detaches.load());
        m.Close();
        for (auto& c : stalled) ::shutdown(c->Fd(), SHUT_RDWR);
    }
}

}  // namespace
