// Many client threads against an RPC server on its own messenger: a handler registered not
// thread safe never runs twice at once, every result is right and the count of active
// requests returns to 0; a function deregistered while calls to it run is never used after
// it was freed; calls whose trees together pass the memory budget are refused, never held past it.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRpc/RpcClient.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/support/RpcServerFixture.h"

namespace {

using KaNuvRpc::RpcClient;
using KaNuvRpc::RpcServer;

constexpr int Threads = 32;
constexpr int CallsPerThread = 8;

// A server on a messenger of its own, on the loopback interface, known to no broker.
RpcServer OwnServer(const char* budgetMiB = nullptr) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "rpcstress");
    if (budgetMiB != nullptr) config.SetAttrValue("MEMORY_BODY_BUDGET_MB", budgetMiB);
    return RpcServer(config, RpcServer::Options().CreateInternalServer(true).SetMessengerOptions(
                                 KaNuvMsg::Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(
                                     KaNuvMsg::Messenger::Options::NONE)));
}

RpcClient Client() {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "rpcstressclient");
    return RpcClient(config);
}

int CountArgs(const char*, bool, int argc, const char**) { return argc; }

TEST(RpcServerStressTest, ANotThreadSafeHandlerRunsAloneAndEveryResultIsRight) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvRpcTest::SumHandler add;
    RpcServer server = OwnServer();
    add.pauseUs = 200;
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options().SetThreadSafe(false));
    const KaPaxNet::URI_t address = server.GetAddress();
    RpcClient client = Client();
    std::atomic<int> right{0}, wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < CallsPerThread; ++i) {
                const std::string a = std::to_string(t), b = std::to_string(i * 1000);
                const char* args[] = {a.c_str(), b.c_str()};
                try {
                    (client.Call("Add", address, 2, args) == t + i * 1000 ? right : wrong).fetch_add(1);
                } catch (const KaPaxMsg::Exception_t& e) {
                    ADD_FAILURE() << e.GetMessageList().Get(0).GetText().Std();
                    failed.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), Threads * CallsPerThread);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(add.overlaps.load(), 0);
    // The count goes down just after each answer has left.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));
    server.Close();
}

TEST(RpcServerStressTest, AFunctionDeregisteredWhileCallsRunIsFreedOnlyAfterThem) {
    KaNuvServerTest::ConfigKeys keys;
    RpcServer server = OwnServer();
    server.Register("Count", &CountArgs);
    const KaPaxNet::URI_t address = server.GetAddress();
    RpcClient client = Client();
    std::atomic<int> answered{0}, notFound{0}, other{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const char* args[] = {"x", "y", "z"};
            for (int i = 0; i < 200 && !stop.load(); ++i) {
                try {
                    (client.Call("Count", address, 3, args) == 3 ? answered : other).fetch_add(1);
                } catch (const KaNuvRpc::RpcException& e) {
                    (e.GetMessageList().Get(0).GetNumber() == 128 ? notFound : other).fetch_add(1);
                } catch (const KaPaxMsg::Exception_t&) {
                    other.fetch_add(1);
                }
            }
        });
    }
    // Registered and deregistered again while the calls run, until both outcomes were seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
        server.Deregister("Count");
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        server.Register("Count", &CountArgs);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (round > 20 && answered.load() > 0 && notFound.load() > 0) break;
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(other.load(), 0);
    server.Close();
}

// Calls of a MiB of text each, many at once, against a budget of four: the trees the server holds
// together never take the process's total past the budget (what else it counts, the answers,
// is small), each call is answered or refused 503, and what they counted goes with them.
TEST(RpcServerStressTest, TreesOfCallsAtOnceStayWithinTheMemoryBudget) {
    KaNuvServerTest::ConfigKeys keys;
    constexpr long long BudgetBytes = 4ll << 20;
    RpcServer server = OwnServer("4");
    server.Register("Count", &CountArgs);
    const KaPaxNet::URI_t address = server.GetAddress();
    RpcClient client = Client();
    const long long before = KaNuvHttp::MemoryBody::TotalHeld();
    std::atomic<bool> done{false};
    std::atomic<long long> most{0};
    std::thread watcher([&] {
        // Bounded: the calls end within the test's time, and so does this.
        for (int i = 0; i < 2000000 && !done.load(); ++i) {
            const long long held = KaNuvHttp::MemoryBody::TotalHeld() - before;
            if (held > most.load()) most.store(held);
            std::this_thread::yield();
        }
    });
    const std::string text(1u << 20, '7');
    std::atomic<int> answered{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const char* args[] = {text.c_str()};
            for (int i = 0; i < 6; ++i) {
                try {
                    (client.Call("Count", address, 1, args) == 1 ? answered : other).fetch_add(1);
                } catch (const KaNuvRpc::RpcException& e) {
                    // The client reads a 503 as a status it has no envelope for.
                    (e.GetMessageList().Get(0).GetNumber() == 128 ? refused : other).fetch_add(1);
                } catch (const KaPaxMsg::Exception_t&) {
                    other.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    watcher.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(answered.load() + refused.load(), 8 * 6);
    EXPECT_EQ(other.load(), 0);
    EXPECT_LE(most.load(), BudgetBytes + (1ll << 20)) << most.load();
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return KaNuvHttp::MemoryBody::TotalHeld() == before; }, 30000))
        << KaNuvHttp::MemoryBody::TotalHeld() - before;
    server.Close();
}

}  // namespace
