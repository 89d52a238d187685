// The promises of a handler's record under load, over loopback: a handler that runs one call at a
// time never has two calls at once while bodies come whole, stop or trickle (each body is gathered
// before the call's turn); and a Deregister while clients are still sending returns within a bound
// (it ends the waits for the clients of the calls under way), after which the handler's Process
// never runs. Both dispatching modes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvHttp/URIHandler.h"

namespace {

using KaNuvDisTest::WaitFor;

constexpr int BodyBytes = 64;

// Reads its body itself; counts its calls, the most at once, and those that began after it was
// deregistered.
class CountingHandler : public KaNuvHttp::URIHandler {
public:
    CountingHandler(const char* uri, bool threadAware) : uri_(uri), threadAware_(threadAware) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        if (gone.load()) ++late;
        ++entered;
        const int now = ++inside_;
        int most = mostInside.load();
        while (now > most && !mostInside.compare_exchange_weak(most, now)) {
        }
        char buffer[256];
        size_t total = 0;
        try {
            for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) total += static_cast<size_t>(n);
            KaNuvDisTest::AnswerOk(request, "got " + std::to_string(total));
        } catch (...) {
            --inside_;
            throw;
        }
        --inside_;
    }
    const char* GetURI() override { return uri_; }
    bool GetThreadAwareFlag() const override { return threadAware_; }
    bool GetMemoryBasedFlag() const override { return false; }

    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    std::atomic<int> entered{0};
    std::atomic<int> mostInside{0};

private:
    const char* const uri_;
    const bool threadAware_;
    std::atomic<int> inside_{0};
};

// One client: its body comes whole (kind 0), stops after three bytes (1) or trickles a byte at a
// time (2), until the body is done, the server ends the connection or `stop` is set.
void RunClient(int port, const std::string& path, int kind, const std::atomic<bool>& stop) {
    KaNuvServerTest::RawClient client(port, 2000);
    const std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(BodyBytes) + "\r\n\r\n";
    const std::string body(BodyBytes, 'b');
    if (kind == 0) {
        if (client.Send(head + body)) (void)client.ReadUntil("got ");
        return;
    }
    if (!client.Send(head + body.substr(0, 3))) return;
    for (int sent = 3; sent < BodyBytes && !stop.load(); ++sent) {
        if (kind == 2 && !client.Send(body.substr(sent, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(client.Fd(), SHUT_RDWR);
}

class DisHandlerUseStressTest : public ::testing::TestWithParam<bool> {};

TEST_P(DisHandlerUseStressTest, OneCallAtATimeAndNoCallAfterDeregisterWhileClientsSend) {
    constexpr int Rounds = 4;
    constexpr int Clients = 12;
    KaPaxConfig::Configuration_t mode;
    if (GetParam()) mode.SetAttrValue("OPTIMIZATION", "pipelining");
    KaNuvHttp::Dispatcher dispatcher(mode, true, false);
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer({{"REQUEST_TIMEOUT", "30"}});
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int port = server.GetPort();
    for (int round = 0; round < Rounds && !HasFailure(); ++round) {
        CountingHandler turns("/turn/", false);
        CountingHandler free("/free/", true);
        dispatcher.Register(&turns);
        dispatcher.Register(&free);
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < Clients; ++i)
            clients.emplace_back([&, i] { RunClient(port, i % 2 ? "/turn/" : "/free/", i % 3, stop); });
        // Calls of both handlers are under way, the free one's reading bodies that do not come.
        EXPECT_TRUE(
            WaitFor([&] { return turns.entered.load() > 0 && free.entered.load() > 1; }, std::chrono::seconds(20)))
            << round;
        const auto start = std::chrono::steady_clock::now();
        dispatcher.Deregister(&turns);
        turns.gone = true;
        dispatcher.Deregister(&free);
        free.gone = true;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << round;
        stop = true;
        for (auto& c : clients) c.join();
        EXPECT_EQ(turns.late.load(), 0) << round;
        EXPECT_EQ(free.late.load(), 0) << round;
        EXPECT_EQ(turns.mostInside.load(), 1) << round;
    }
    dispatcher.RemoveAllServers();
}

INSTANTIATE_TEST_SUITE_P(Modes, DisHandlerUseStressTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Pipelining" : "SocketSets");
                         });

}  // namespace
