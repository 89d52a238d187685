// The RPC server tests' pieces: handlers that sum their arguments (recording overlaps and
// what they saw) or throw what the test says, and a dispatcher on a loopback server with
// an RpcServer mounted on it.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRpc/RpcCharHandler.h"
#include "KaNuvRpc/RpcServer.h"
#include "KaNuvRpc/support/RpcServerTestSupport.h"

namespace KaNuvRpcTest {

// Answers the sum of its arguments as integers; counts its uses and whether two ran at once.
class SumHandler : public KaNuvRpc::RpcCharHandler {
public:
    using KaNuvRpc::RpcCharHandler::Process;
    int Process(const char*, bool, int argc, const char** argv) override {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        int sum = 0;
        for (int i = 0; i < argc; ++i) sum += std::atoi(argv[i]);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (argc > 0) first = argv[0];
        }
        if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        calls.fetch_add(1);
        inside.fetch_sub(1);
        return sum;
    }
    void Attach() override { attached.fetch_add(1); }
    void Detach() override { detached.fetch_add(1); }
    std::string First() {
        std::lock_guard<std::mutex> lock(mutex);
        return first;
    }

    int pauseUs = 0;
    std::atomic<int> inside{0}, overlaps{0}, calls{0}, attached{0}, detached{0};
    std::mutex mutex;
    std::string first;
};

// Throws what `toThrow` throws; counts Attach and Detach.
class ThrowingHandler : public KaNuvRpc::RpcServerHandler {
public:
    void Process(KaNuvRpc::RpcServerCall&) override {
        processed.fetch_add(1);
        toThrow();
    }
    void Attach() override { attached.fetch_add(1); }
    void Detach() override { detached.fetch_add(1); }

    std::function<void()> toThrow = [] {};
    std::atomic<int> processed{0}, attached{0}, detached{0};
};

// A dispatcher on a loopback server; Mount registers an RpcServer's URI-handler face with it.
class MountedServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        http = KaNuvServerTest::MakeServer();
        ASSERT_TRUE(dispatcher.AddServer(http, false));
        port = http.GetPort();
    }
    void TearDown() override {
        dispatcher.RemoveAllServers();
        if (mounted) dispatcher.Deregister(static_cast<KaNuvHttp::URIHandler*>(server));
        server = KaNuvRpc::RpcServer();
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }
    void Mount(const KaNuvRpc::RpcServer& s) {
        server = s;
        dispatcher.Register(static_cast<KaNuvHttp::URIHandler*>(server));
        mounted = true;
    }
    // A server under "/calc/" with the configuration keys given.
    void MountNew(std::vector<std::pair<std::string, std::string>> keys = {}) {
        KaPaxConfig::Configuration_t config;
        for (const auto& [k, v] : keys) config.SetAttrValue(k.c_str(), v.c_str());
        Mount(KaNuvRpc::RpcServer(config, "/calc/", true));
    }
    RawAnswer Exchange(const std::string& request, bool waitForClose = true) {
        KaNuvServerTest::RawClient client(port);
        EXPECT_TRUE(client.Send(request));
        return ReadAnswer(client, waitForClose);
    }

    int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    KaNuvHttp::HttpServer http;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    // Handlers outlive the server, whose end detaches them.
    SumHandler add, second;
    ThrowingHandler handler;
    KaNuvRpc::RpcServer server;
    bool mounted = false;
    int port = 0;
};

}  // namespace KaNuvRpcTest
