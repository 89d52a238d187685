// The reverse-channel handler of a node's dispatcher, with its real establishers, under load from
// eight threads: servers added, removed and reconfigured, failed proxies retried, reports written,
// while the test proxy drops administration channels at random (the dispatcher then reports them
// broken from its socket-set threads) and drops handshakes half-way. Afterwards every establisher
// made has been stopped before its end, no worker thread runs, no administration channel is left
// open on the node, a server added again gets its channel, and the descriptors are back. Run in the
// ThreadSanitizer build too.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/RcNode.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/RACEstablisher.h"
#include "KaNuvRc/RACEstablisherEx.h"
#include "KaNuvRc/RACEstablisherFactory.h"
#include "KaNuvRc/RACEstablisherThread.h"
#include "KaNuvRc/support/TcpGate.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "platform/KaSec/TestPki.h"
#include "support/ThreadCount.h"

namespace {

using Clock = std::chrono::steady_clock;
using KaNuvDisTest::WaitFor;
using KaNuvHttp::HttpServer;

constexpr int Threads = 8;
constexpr int RoundsPerThread = 500;
constexpr auto TimeLimit = std::chrono::seconds(20);
constexpr int Servers = 3;
constexpr const char* ProxyId = "stress-proxy";
constexpr const char* BindAddress = "127.0.0.2";

// What became of the establishers the handler made.
struct EstablisherLog {
    std::atomic<int> made{0};
    std::atomic<int> deleted{0};
    // Deleted without Stop, or with workers still counted.
    std::atomic<int> deletedRunning{0};
};

// The real establisher, counted: the handler drives it through this, its workers use it directly.
class CountedEstablisher : public KaNuvRc::RACEstablisher {
public:
    CountedEstablisher(KaNuvRc::RACEstablisher* real, EstablisherLog& log) : real_(real), log_(log) { ++log_.made; }
    ~CountedEstablisher() override {
        const auto* ex = static_cast<KaNuvRc::RACEstablisherEx*>(real_.get());
        if (!stopped_ || const_cast<KaNuvRc::RACEstablisherEx*>(ex)->GetWorkerCount() != 0) ++log_.deletedRunning;
        real_.reset();
        ++log_.deleted;
    }
    void Establish() override { real_->Establish(); }
    void Stop() override {
        real_->Stop();
        stopped_ = true;
    }
    void GetRCProxyListInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) override {
        real_->GetRCProxyListInfo(out, html, verbose);
    }
    bool ReloadConfig() override { return real_->ReloadConfig(); }
    bool SetRCChannelStatus(KaPaxStr::String_t key, KaNuvHttp::RcStatusEntry status) override {
        return real_->SetRCChannelStatus(std::move(key), std::move(status));
    }
    KaNuvHttp::RcStatusEntry GetRCChannelStatus(KaPaxStr::String_t key) override {
        return real_->GetRCChannelStatus(std::move(key));
    }
    int RetryFailedRAChannels() override { return real_->RetryFailedRAChannels(); }

private:
    std::unique_ptr<KaNuvRc::RACEstablisher> real_;
    EstablisherLog& log_;
    std::atomic<bool> stopped_{false};
};

// A small generator per thread: the rounds differ from thread to thread and from run to run.
class Rng {
public:
    explicit Rng(unsigned seed) : state_(seed * 2654435761u + 1u) {}
    unsigned Next(unsigned bound) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % bound;
    }

private:
    unsigned state_;
};

class NUVReverseChannelStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyCert = pki.Issue(ProxyId);
        nodeCert = pki.Issue("stress-node");
    }

    // The reverse-channel settings of a node server: enabled with `channels`, or disabled.
    std::vector<std::pair<std::string, std::string>> Settings(const std::string& channels, bool enabled = true) {
        return {{"SSL_OWN_CERTIFICATE_FILENAME", nodeCert.certificateFile},
                {"SSL_PRIVATE_KEY_FILENAME", nodeCert.keyFile},
                {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()},
                {"ENABLE_REVERSE_ADMIN_CHANNELS", enabled ? "TRUE" : "FALSE"},
                {"SERVER_BIND_ADDR", BindAddress},
                {"RC_CHANNELS", channels},
                {"RETRY_INTERVAL", "1"},
                {"MAX_RECONNECT_TRIES", "3"},
                {"RC_MAX_WORKER_THREADS", "2"}};
    }
    KaNuvRcTest::RcProxySettings ProxySettings() {
        KaNuvRcTest::RcProxySettings settings;
        settings.certificateFile = proxyCert.certificateFile;
        settings.keyFile = proxyCert.keyFile;
        settings.caFile = pki.GetCaFile();
        return settings;
    }
    static KaPaxConfig::Configuration_t Config(const std::vector<std::pair<std::string, std::string>>& keys) {
        KaPaxConfig::Configuration_t configuration;
        for (const auto& [k, v] : keys) configuration.SetAttrValue(k.c_str(), v.c_str());
        return configuration;
    }
    static std::string Key(int port) { return "127.0.0.1:" + std::to_string(port); }
    static std::string NodeKey(HttpServer& server) {
        return std::string(BindAddress) + ":" + std::to_string(server.GetPort());
    }
    // One channel opened, used and ended.
    void WarmUp() {
        KaNuvRcTest::RcProxy proxy(ProxySettings());
        KaNuvDisTest::OkHandler ok;
        KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
        dispatcher.Register(&ok);
        HttpServer server = KaNuvServerTest::MakeServer(Settings(Key(proxy.Port()) + "," + ProxyId), "rcstressnode");
        ASSERT_TRUE(dispatcher.AddServer(server, false));
        std::string answer;
        EXPECT_TRUE(WaitFor([&] { return (answer = proxy.Get(NodeKey(server), "/warm")) == "200 ok"; },
                            std::chrono::seconds(20)))
            << answer;
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&ok);
    }
    std::string Report(const std::shared_ptr<KaNuvHttp::NUVReverseChannelHandler>& handler) {
        KaPaxIo::CharArrayOutputStream_t out;
        handler->WriteServerInfo(out, false, true);
        return out.ToCharArray().ToStdString();
    }

    KaNuvServerTest::ConfigKeys configKeys;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyCert;
    KaSecTest::TestPki::Node nodeCert;
};

TEST_F(NUVReverseChannelStressTest, ServersComeGoAndReloadFromEightThreadsWhileTheProxyDropsChannels) {
    // The process-wide parts a first channel sets up (configuration watch, timers) stay: counted
    // in the descriptors before.
    WarmUp();
    const int descriptors = KaNuvRcTest::OpenDescriptors();
    // Every fifth handshake is dropped while the storm lasts.
    std::atomic<bool> dropping{true};
    std::atomic<unsigned> handshakes{0};
    KaNuvRcTest::RcProxySettings settings = ProxySettings();
    settings.dropHandshake = [&](const std::string&) { return dropping.load() && ++handshakes % 5 == 0; };
    auto proxy = std::make_unique<KaNuvRcTest::RcProxy>(settings);
    // Another way to the same proxy, for an entry with a core ID the proxy does not have: Failed,
    // until a retry makes it Pending again.
    auto gate = std::make_unique<KaNuvRcTest::TcpGate>(proxy->Port());
    gate->SetOpen(true);
    const std::string one = Key(proxy->Port()) + "," + ProxyId;
    // The same proxy, plus one that fails for good and one that refuses (Failed at the third try).
    const std::string three = one + ";" + Key(gate->Port()) + ",another-core;127.0.0.1:1";
    const KaPaxConfig::Configuration_t changes[] = {Config(Settings(one)), Config(Settings(three)),
                                                    Config(Settings(one, false))};

    KaNuvRc::RACEstablisherThread::SetBackOffStepForTests(20);
    KaNuvDisTest::OkHandler ok;
    auto dispatcher = std::make_unique<KaNuvHttp::Dispatcher>(KaPaxConfig::Configuration_t(), true, false);
    dispatcher->Register(&ok);
    std::vector<HttpServer> servers;
    for (int s = 0; s < Servers; ++s) {
        // Each server in a resource group of its own, so that a retry reaches each.
        auto keys = Settings(s == 1 ? three : one);
        keys.emplace_back("HARG_ID", "rcstress" + std::to_string(s));
        servers.push_back(KaNuvServerTest::MakeServer(keys, "rcstressnode"));
        ASSERT_TRUE(dispatcher->AddServer(servers.back(), false));
    }
    std::shared_ptr<KaNuvHttp::NUVReverseChannelHandler> handler = (*dispatcher)->GetReverseChannelHandler();
    ASSERT_TRUE(handler);
    // From here on the handler's establishers are counted: the first ones are made again.
    EstablisherLog log;
    handler->SetEstablisherMaker([&log](const KaNuvHttp::Dispatcher& d, const HttpServer& server) {
        return new CountedEstablisher(KaNuvRc::RACEstablisherFactory::Create(d, server), log);
    });
    for (HttpServer& server : servers) {
        handler->RemoveServer(server);
        handler->AddServer(server);
    }
    ASSERT_EQ(handler->GetServerCount(), Servers);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string report = Report(handler);
            size_t opened = 0;
            for (size_t at = 0; (at = report.find(" \t" + std::string(ProxyId) + "  ", at)) != std::string::npos; ++at)
                ++opened;
            return opened == Servers;
        },
        std::chrono::seconds(60)))
        << Report(handler);

    const auto deadline = Clock::now() + TimeLimit;
    std::atomic<int> rounds{0};
    std::atomic<int> drops{0};
    std::atomic<int> reports{0};
    std::atomic<int> badRetries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            Rng rng(static_cast<unsigned>(t + 1) * static_cast<unsigned>(Clock::now().time_since_epoch().count()));
            for (int i = 0; i < RoundsPerThread && Clock::now() < deadline; ++i, ++rounds) {
                HttpServer server = servers[rng.Next(Servers)];
                switch (rng.Next(16)) {
                    case 0:
                    case 1: handler->AddServer(server); break;
                    case 2: handler->RemoveServer(server); break;
                    case 3:
                    case 4: EXPECT_TRUE(handler->ConfigUpdated(changes[rng.Next(3)], server)); break;
                    case 5:
                    case 6: {
                        const int status =
                            handler->RetryFailedRCPConnections(server->GetConfigObject()->GetResourceGroup());
                        if (status != KaNuvCb::CBProcessOk && status != KaNuvCb::CBProcessNothingChanged &&
                            status != KaNuvCb::CBProcessNoServer)
                            ++badRetries;
                        break;
                    }
                    case 7:
                    case 8: {
                        KaPaxIo::CharArrayOutputStream_t out;
                        handler->WriteServerInfo(out, rng.Next(2) == 0, rng.Next(2) == 0);
                        if (out.GetLength() > 0) ++reports;
                        break;
                    }
                    default:
                        // The proxy drops the server's channel: the node's socket set sees it end and
                        // reports it broken to the handler.
                        if (proxy->DropChannel(NodeKey(server))) ++drops;
                        break;
                }
                // Channels get the time to open between the rounds.
                std::this_thread::sleep_for(std::chrono::milliseconds(rng.Next(20)));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    dropping = false;
    EXPECT_GT(rounds.load(), Threads * 10);
    EXPECT_GT(drops.load(), 0);
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(badRetries.load(), 0);

    // Whatever the storm left, each server managed with the proxy alone gets a channel that serves
    // it: none is left reported open without one, nor waiting for a report that never comes.
    for (HttpServer& server : servers) {
        EXPECT_TRUE(handler->ConfigUpdated(changes[0], server));
        handler->AddServer(server);
    }
    for (HttpServer& server : servers) {
        std::string answer;
        EXPECT_TRUE(WaitFor([&] { return (answer = proxy->Get(NodeKey(server), "/after")) == "200 ok"; },
                            std::chrono::seconds(30)))
            << "port " << server.GetPort() << ": " << answer << "\n"
            << Report(handler);
        // That channel alone: none of the earlier ones is left open without an owner.
        KaNuvHttp::DisSocketSetPool* pool = (*dispatcher)->GetServerPool()->GetSocketSetPool(server);
        ASSERT_NE(pool, nullptr);
        EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == 1; }, std::chrono::seconds(10)))
            << "port " << server.GetPort() << ": " << pool->GetCounter() << " connections";
    }

    // Every server goes: each establisher is stopped before its end, with its workers gone, and
    // takes its channels with it.
    const auto start = Clock::now();
    for (HttpServer& server : servers) handler->RemoveServer(server);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(handler->GetServerCount(), 0);
    EXPECT_GT(log.made.load(), Servers);
    EXPECT_EQ(log.deleted.load(), log.made.load());
    EXPECT_EQ(log.deletedRunning.load(), 0);
    EXPECT_TRUE(
        KaNuvTest::ThreadsNamedEnded(KaNuvRc::RACEstablisherThread::ThreadNamePrefix, 0, std::chrono::seconds(10)));
    for (HttpServer& server : servers) {
        KaNuvHttp::DisSocketSetPool* pool = (*dispatcher)->GetServerPool()->GetSocketSetPool(server);
        ASSERT_NE(pool, nullptr);
        EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == 0; }, std::chrono::seconds(10)))
            << "port " << server.GetPort() << ": " << pool->GetCounter() << " connections left";
    }

    // The handler still works: a server added again gets its channel, which serves the proxy.
    (void)servers[0]->RcProxyConfigUpdated(changes[0]);
    handler->AddServer(servers[0]);
    std::string answer;
    EXPECT_TRUE(WaitFor([&] { return (answer = proxy->Get(NodeKey(servers[0]), "/again")) == "200 ok"; },
                        std::chrono::seconds(20)))
        << answer << "\n"
        << Report(handler);

    // The dispatcher's end ends the handler, which stops what it still manages.
    handler.reset();
    dispatcher->RemoveAllServers();
    EXPECT_EQ(log.deleted.load(), log.made.load());
    EXPECT_EQ(log.deletedRunning.load(), 0);
    dispatcher->Deregister(&ok);
    dispatcher.reset();
    gate.reset();
    proxy.reset();
    servers.clear();
    KaNuvRc::RACEstablisherThread::SetBackOffStepForTests(0);
    EXPECT_TRUE(
        KaNuvTest::ThreadsNamedEnded(KaNuvRc::RACEstablisherThread::ThreadNamePrefix, 0, std::chrono::seconds(10)));
    EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= descriptors; }, std::chrono::seconds(10)))
        << KaNuvRcTest::OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

// Proxies that each ask over their administration channel for data channels, all at once: the
// node's socket-set threads open them together through the one client engine of the server, and
// each answer names the channel that was opened for it. Removing the server lets go of that engine
// and of every channel. Run in the ThreadSanitizer build too.
TEST_F(NUVReverseChannelStressTest, DataChannelsForSeveralProxiesOpenAtOnce) {
    constexpr int Proxies = 4;
    constexpr int ChannelsPerProxy = 25;
    WarmUp();
    const int descriptors = KaNuvRcTest::OpenDescriptors();
    std::vector<std::unique_ptr<KaNuvRcTest::RcProxy>> proxies;
    std::string channels;
    for (int p = 0; p < Proxies; ++p) {
        proxies.push_back(std::make_unique<KaNuvRcTest::RcProxy>(ProxySettings()));
        channels += (channels.empty() ? "" : ";") + Key(proxies.back()->Port()) + "," + ProxyId;
    }
    KaNuvDisTest::OkHandler ok;
    auto dispatcher = std::make_unique<KaNuvHttp::Dispatcher>(KaPaxConfig::Configuration_t(), true, false);
    dispatcher->Register(&ok);
    HttpServer server = KaNuvServerTest::MakeServer(Settings(channels), "rcstressnode");
    ASSERT_TRUE(dispatcher->AddServer(server, false));
    const std::string nodeKey = NodeKey(server);
    for (auto& proxy : proxies) {
        std::string answer;
        ASSERT_TRUE(
            WaitFor([&] { return (answer = proxy->Get(nodeKey, "/ready")) == "200 ok"; }, std::chrono::seconds(30)))
            << answer;
    }

    const auto deadline = Clock::now() + TimeLimit;
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    std::vector<std::vector<std::string>> keys(Proxies);
    std::vector<std::thread> threads;
    for (int p = 0; p < Proxies; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < ChannelsPerProxy && Clock::now() < deadline; ++i) {
                const std::string key = "P" + std::to_string(p) + "K" + std::to_string(i);
                ++asked;
                try {
                    const std::string target = "https://" + nodeKey + "/com.qx.ka.nuv.rcserver/" + key;
                    KaNuvHttp::HttpOutputRequest request = proxies[p]->Client()->CreateRcRequest(
                        KaNuvHttp::HttpMethod("GET"), KaPaxNet::URI_t(target.c_str()),
                        KaNuvHttp::HttpOutputRequest::Options());
                    request.Close();
                    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
                    const char* named = response.GetHeader(KaNuvHttp::HttpHeaderKey("NUVRcConnKey"));
                    const bool right = std::string(response.GetStatus().GetCode()) == "200" && named && key == named;
                    response.Close();
                    EXPECT_TRUE(right) << key;
                    if (!right) continue;
                    keys[p].push_back(key);
                    ++answered;
                } catch (const KaPaxMsg::Exception_t& e) {
                    ADD_FAILURE() << key << ": " << e.what();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GE(asked.load(), Proxies * 2);
    EXPECT_EQ(answered.load(), asked.load());
    // Each proxy took, besides its administration channel, every channel it asked for, turned (it
    // records one once it has read the turn-around, which may come after the node's answer).
    for (int p = 0; p < Proxies; ++p) {
        EXPECT_TRUE(proxies[p]->WaitRecords(keys[p].size() + 1)) << "proxy " << p;
        const std::vector<KaNuvRcTest::RccommRecord> records = proxies[p]->Records();
        EXPECT_EQ(records.size(), keys[p].size() + 1) << "proxy " << p;
        for (const std::string& key : keys[p]) {
            const auto found = std::find_if(records.begin(), records.end(),
                                            [&](const KaNuvRcTest::RccommRecord& r) { return r.connKey == key; });
            ASSERT_NE(found, records.end()) << "proxy " << p << " " << key;
            EXPECT_EQ(found->outcome, "turned") << "proxy " << p << " " << key;
        }
    }
    // The node serves each data channel beside the administration channels.
    KaNuvHttp::DisSocketSetPool* pool = (*dispatcher)->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == Proxies + answered.load(); }, std::chrono::seconds(10)))
        << pool->GetCounter() << " connections for " << Proxies << " + " << answered.load();

    dispatcher->RemoveAllServers();
    EXPECT_EQ((*dispatcher)->GetReverseChannelHandler(), nullptr);
    dispatcher->Deregister(&ok);
    dispatcher.reset();
    proxies.clear();
    server = HttpServer();
    EXPECT_TRUE(
        KaNuvTest::ThreadsNamedEnded(KaNuvRc::RACEstablisherThread::ThreadNamePrefix, 0, std::chrono::seconds(10)));
    EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= descriptors; }, std::chrono::seconds(10)))
        << KaNuvRcTest::OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

// A server removed and at once added again while its old establisher still waits for a worker in
// an attempt: the old establisher, ending after the new one has opened the server's channel to the
// same proxy, leaves that channel alone.
TEST_F(NUVReverseChannelStressTest, AnEstablisherThatEndsLateLeavesTheChannelOfTheServersNewOne) {
    KaNuvRcTest::RcProxy proxy(ProxySettings());
    const std::string refusing = "127.0.0.1:1";
    // The first attempt on the refusing entry is held until released.
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
    bool release = false;
    KaNuvRc::RACEstablisherThread::SetAttemptObserverForTests([&](const KaPaxStr::String_t& key) {
        if (key.Std() != refusing) return;
        std::unique_lock<std::mutex> lock(mutex);
        if (taken) return;
        taken = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    });
    const auto releaseWorker = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    };
    KaNuvDisTest::OkHandler ok;
    auto dispatcher = std::make_unique<KaNuvHttp::Dispatcher>(KaPaxConfig::Configuration_t(), true, false);
    dispatcher->Register(&ok);
    HttpServer server =
        KaNuvServerTest::MakeServer(Settings(Key(proxy.Port()) + "," + ProxyId + ";" + refusing), "rcstressnode");
    ASSERT_TRUE(dispatcher->AddServer(server, false));
    std::shared_ptr<KaNuvHttp::NUVReverseChannelHandler> handler = (*dispatcher)->GetReverseChannelHandler();
    ASSERT_TRUE(handler);
    std::string answer;
    ASSERT_TRUE(
        WaitFor([&] { return (answer = proxy.Get(NodeKey(server), "/first")) == "200 ok"; }, std::chrono::seconds(20)))
        << answer;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return taken; }));
    }
    const auto turned = [&] {
        int n = 0;
        for (const KaNuvRcTest::RccommRecord& r : proxy.Records()) n += r.outcome == "turned" ? 1 : 0;
        return n;
    };
    ASSERT_EQ(turned(), 1);

    // The old establisher's Stop waits for the held worker.
    std::thread removal([&] { handler->RemoveServer(server); });
    const bool removed = WaitFor([&] { return handler->GetServerCount() == 0; });
    std::atomic<bool> added{false};
    std::thread adding([&] {
        handler->AddServer(server);
        added = true;
    });
    // A new establisher that did not wait for the old one has its channel at the proxy by now.
    (void)WaitFor([&] { return turned() >= 2; }, std::chrono::seconds(2));
    EXPECT_FALSE(added.load());
    releaseWorker();
    removal.join();
    adding.join();

    EXPECT_TRUE(removed);

    EXPECT_TRUE(
        WaitFor([&] { return (answer = proxy.Get(NodeKey(server), "/again")) == "200 ok"; }, std::chrono::seconds(10)))
        << answer << "\n"
        << Report(handler);
    KaNuvHttp::DisSocketSetPool* pool = (*dispatcher)->GetServerPool()->GetSocketSetPool(server);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == 1; }, std::chrono::seconds(10)))
        << pool->GetCounter() << " connections";
    // The new establisher's first channel is that channel: the old one closed only its own.
    EXPECT_EQ(turned(), 2) << Report(handler);

    KaNuvRc::RACEstablisherThread::SetAttemptObserverForTests({});
    handler.reset();
    dispatcher->RemoveAllServers();
    dispatcher->Deregister(&ok);
}

}  // namespace
