// Many client threads against an RPC server on its own messenger: a handler registered not
// thread safe never runs twice at once, every result is right and the count of active
// requests returns to 0; a function deregistered while calls to it run is never used after
// it was freed.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpStatus.h"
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
RpcServer OwnServer() {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "rpcstress");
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
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 5000));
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

}  // namespace
