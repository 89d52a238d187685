// The tunnel-completion notifier on a proxy made of a dispatcher, a TLS server, a client engine and
// a store-and-forward client of "nuv.rcp" in RC mode, with a node (support/RcNode.h) whose
// administration channel is open to it, all in process over loopback: a CONNECT is filed, the
// data-channel request goes through store-and-forward to the node, and the notifier pairs or
// refuses. Each case ends with the process's descriptors back to their count.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/RcNode.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvHttp/support/TunnelClient.h"
#include "KaNuvRc/ReverseChannelNotifier.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::WaitFor;
using KaNuvHttp::HttpServerConnection;
using KaNuvRc::ReverseChannelNotifier;
using KaNuvRcTest::TunnelClient;
using KaPaxArray::CharArray_t;
using KaPaxNet::URI_t;

constexpr const char* Turn = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr const char* RcPath = "/com.qx.ka.nuv.rcserver/";
constexpr auto Long = std::chrono::seconds(30);

// The test proxy: the harness's handling of "RCCOMM", and CONNECTs filed for the notifier under
// keys of the test's choice; what then goes to the node is the test's.
class NotifyingProxy : public KaNuvRcTest::RcProxy {
public:
    explicit NotifyingProxy(KaNuvRcTest::RcProxySettings settings) : RcProxy(std::move(settings)) {}
    // No dispatcher thread calls Process once this part of the object is going.
    ~NotifyingProxy() override {
        GetDispatcher().RemoveAllServers();
        GetDispatcher().Deregister(this);
    }
    NotifyingProxy(const NotifyingProxy&) = delete;
    NotifyingProxy& operator=(const NotifyingProxy&) = delete;

    void Process(KaNuvHttp::HttpInputRequest& request, const URI_t& uri) override {
        if (std::string(request.GetMethod().GetName()) != "CONNECT") return RcProxy::Process(request, uri);
        const URI_t target = request->GetURI();
        const std::string node = target.GetHost().Std() + ":" + target.GetPort().Std();
        std::string key;
        std::function<void(const std::string&, const std::string&)> then;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            key = next_.empty() ? "K" + std::to_string(++counter_) : next_;
            next_.clear();
            then = onConnect_;
        }
        ReverseChannelNotifier::QueueConnect(GetDispatcher(), Server(), request, CharArray_t(key.c_str()));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            keys_.push_back(key);
        }
        if (then) then(key, node);
    }

    void OnConnect(std::function<void(const std::string&, const std::string&)> f) {
        std::lock_guard<std::mutex> lock(mutex_);
        onConnect_ = std::move(f);
    }
    void NextKey(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ = key;
    }
    std::vector<std::string> Keys() {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    int Waiting() { return Server()->GetRegistryCount(); }

private:
    std::mutex mutex_;
    std::function<void(const std::string&, const std::string&)> onConnect_;
    std::string next_;
    int counter_ = 0;
    std::vector<std::string> keys_;
};

// A handler of the node under "/fake/" that answers a data-channel request as the test says,
// opening no channel: the status, and the "NUVRcConnKey" to name ("=" echoes the request's).
class ScriptedReply : public KaNuvHttp::URIHandler {
public:
    void Set(int status, std::string key) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        key_ = std::move(key);
    }
    int Calls() const { return calls_.load(); }
    void Process(KaNuvHttp::HttpInputRequest& request, const URI_t&) override {
        int status;
        std::string key;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            status = status_;
            key = key_;
        }
        if (key == "=") {
            const char* asked = request.GetHeader(KaNuvHttp::HttpHeaderKey("NUVRcConnKey"));
            key = asked ? asked : "";
        }
        KaNuvHttp::HttpOutputResponse response = request.CreateResponse(KaNuvHttp::HttpStatus(
            status == 200 ? KaNuvHttp::HttpStatusTable::OK : KaNuvHttp::HttpStatusTable::NotFound));
        if (!key.empty()) response.SetHeader(KaNuvHttp::HttpHeaderKey("NUVRcConnKey"), key.c_str());
        response.SetBodyLength(0);
        response.Close();
        ++calls_;
    }
    const char* GetURI() override { return "/fake/"; }
    bool GetThreadAwareFlag() const override { return true; }

private:
    std::mutex mutex_;
    int status_ = 200;
    std::string key_ = "=";
    std::atomic<int> calls_{0};
};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class ReverseChannelNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyCert = pki.Issue("proxy-core");
        nodeCert = pki.Issue("node-a");
        otherCert = pki.Issue("node-b");
        clientCert = pki.Issue("tunnel-client");
        char pattern[] = "/tmp/rcnotify-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        bufferDir = pattern;
        keys.Set("nuv.rcp", "BUFFER_PATH", bufferDir);
        keys.Set("nuv.rcp", "DELIVERY_INTERVAL", "20");

        KaNuvRcTest::RcProxySettings settings;
        settings.certificateFile = proxyCert.certificateFile;
        settings.keyFile = proxyCert.keyFile;
        settings.caFile = pki.GetCaFile();
        proxy = std::make_unique<NotifyingProxy>(settings);
        node = std::make_unique<KaNuvRcTest::Node>(pki, &nodeCert);
        dataChannels = std::make_unique<KaNuvHttp::NUVReverseChannelHandler>(node->Dispatcher());
        node->Dispatcher().Register(dataChannels.get());
        node->Dispatcher().Register(&scripted);
        ASSERT_NE(node->Open({ProxyUri()}, "proxy-core"), nullptr);
        ASSERT_TRUE(proxy->WaitRecords(1));
        ASSERT_EQ(proxy->Records()[0].outcome, "turned");
        ASSERT_TRUE(WaitFor([&] { return proxy->Client()->InReversePool(NodeUri(), KaNuvHttp::RcOptions()); }, Long));

        snf = KaNuvSnf::SnfClient(RcpConfig(), proxy->Client(), true);
        snf->SetRcMode(true);
        notifier.Set(proxy->GetDispatcher(), proxy->Server(), proxy->Client());
        snf.RegisterForNotification(&notifier);
        // By default a CONNECT asks the node for a data channel at once.
        proxy->OnConnect([this](const std::string& key, const std::string& nodeKey) {
            Buffer("https://" + nodeKey + RcPath + key);
        });

        // One tunnel first: the relay's socket set and what TLS keeps stay for good.
        {
            TunnelClient warmUp(proxy->Port(), pki, clientCert);
            ASSERT_EQ(warmUp.Connect(node->Key()).rfind("HTTP/1.1 200", 0), 0u);
            ASSERT_EQ(warmUp.Ping().rfind("HTTP/1.1 200", 0), 0u);
        }
        ASSERT_TRUE(Settled());
        descriptors = KaNuvRcTest::OpenDescriptors();
    }
    void TearDown() override {
        snf.RegisterForNotification(nullptr);
        snf = KaNuvSnf::SnfClient();
        if (node) {
            node->Dispatcher().Deregister(&scripted);
            node->Dispatcher().Deregister(dataChannels.get());
        }
        proxy.reset();
        node.reset();
        std::error_code ignored;
        std::filesystem::remove_all(bufferDir, ignored);
    }

    static KaPaxConfig::Configuration_t RcpConfig() {
        return KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.rcp"), KaPaxRuntime::App_t::GetKAResourceGroup())
            .Open();
    }
    std::string ProxyUri() const { return "https://127.0.0.1:" + std::to_string(proxy->Port()) + "/"; }
    URI_t NodeUri() const { return URI_t(("https://" + node->Key() + "/").c_str()); }

    // A data-channel request for `target` through store-and-forward.
    unsigned int Buffer(const std::string& target, int timeoutSeconds = 30, bool direct = true) {
        KaNuvSnf::SnfOutputRequest::Options options;
        options.SendDirectly(direct);
        KaNuvSnf::SnfOutputRequest request = snf.CreateSnfOutputRequest(URI_t(target.c_str()), options);
        request.SetTimeout(timeoutSeconds);
        return request.Send();
    }
    // Nothing waits, nothing is buffered, and the node serves its administration channel alone.
    bool Settled() {
        return WaitFor(
            [&] {
                return proxy->Waiting() == 0 && snf.GetRequestCount() == 0 && node->Pool()->GetCounter() == 1 &&
                       node->Server().GetOpenConnectionCount() == 1;
            },
            Long);
    }
    void ExpectNothingLeft() {
        EXPECT_TRUE(Settled()) << proxy->Waiting() << " waiting, " << snf.GetRequestCount() << " buffered, "
                               << node->Pool()->GetCounter() << " on the node";
        EXPECT_TRUE(WaitFor([&] { return KaNuvRcTest::OpenDescriptors() <= descriptors; }, Long))
            << KaNuvRcTest::OpenDescriptors() << " open, " << descriptors << " before";
    }
    // A CONNECT for `nodeKey` on another thread: the status line, or "" when the proxy closed.
    std::future<std::string> ConnectLater(TunnelClient& client, const std::string& nodeKey) {
        return std::async(std::launch::async, [&client, nodeKey] { return client.Connect(nodeKey); });
    }
    bool Queued(size_t count) {
        return WaitFor([&] { return proxy->Keys().size() >= count && proxy->Waiting() >= 1; }, Long);
    }
    // A data channel as a node would open it, from a TLS client with `cert`, announcing `serverKey`.
    std::unique_ptr<TunnelClient> OpenChannel(const KaSecTest::TestPki::Node& cert, const std::string& serverKey,
                                              const std::string& key) {
        auto channel = std::make_unique<TunnelClient>(proxy->Port(), pki, cert);
        channel->Send("RCCOMM / HTTP/1.1\r\nhost: 127.0.0.1\r\nnuvconnkey: " + key + "\r\nnuvserverkey: " + serverKey +
                      "\r\ncontent-length: 0\r\n\r\n");
        if (channel->ReadHead().rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("RCCOMM refused");
        channel->Send(Turn);
        return channel;
    }
    // Takes the data channel `key` out of the proxy's pool and frees it.
    void DropPooled(const std::string& key) {
        KaNuvHttp::HttpClientConnection* channel =
            proxy->Client()->GetConnectionObject(NodeUri(), KaNuvHttp::RcOptions(CharArray_t(key.c_str()), {}, {}));
        if (!channel) return;
        channel->Shutdown();
        KaNuvHttp::HttpClientImpl::Destroy(channel);
    }
    std::unique_ptr<TunnelClient> Client() { return std::make_unique<TunnelClient>(proxy->Port(), pki, clientCert); }
    // The first pairing fails as a failed AddPair would; `faults` counts the pairings.
    void FailFirstPairing(std::atomic<int>& faults) {
        notifier.SetPairFault([&faults] {
            if (faults++ == 0) throw std::runtime_error("injected");
        });
    }
    // Two CONNECTs for the node, one after the other, whose data-channel requests are buffered
    // (delivery paused): the clients and the answers to come.
    std::tuple<std::unique_ptr<TunnelClient>, std::future<std::string>, std::unique_ptr<TunnelClient>,
               std::future<std::string>>
    TwoBufferedConnects() {
        proxy->OnConnect([this](const std::string& key, const std::string& nodeKey) {
            Buffer("https://" + nodeKey + RcPath + key, 30, false);
        });
        auto first = Client();
        auto firstAnswer = ConnectLater(*first, node->Key());
        EXPECT_TRUE(WaitFor([&] { return snf.GetRequestCount() == 1; }, Long));
        auto second = Client();
        auto secondAnswer = ConnectLater(*second, node->Key());
        EXPECT_TRUE(WaitFor([&] { return snf.GetRequestCount() == 2 && proxy->Waiting() == 2; }, Long));
        return {std::move(first), std::move(firstAnswer), std::move(second), std::move(secondAnswer)};
    }
    // A CONNECT that waits, filed with no request sent for it: its client, the answer to come and
    // its key ("" when it was not filed).
    std::tuple<std::unique_ptr<TunnelClient>, std::future<std::string>, std::string> WaitingConnect() {
        proxy->OnConnect(nullptr);
        auto client = Client();
        auto answer = ConnectLater(*client, node->Key());
        std::string key = Queued(1) ? proxy->Keys().back() : "";
        return {std::move(client), std::move(answer), std::move(key)};
    }
    // The data-channel requests go to the node's scripted handler instead, which answers `status`
    // naming `named`; the next CONNECT is filed under `nextKey` when one is given.
    void AskTheScript(int status, const std::string& named, const std::string& nextKey = "") {
        scripted.Set(status, named);
        if (!nextKey.empty()) proxy->NextKey(nextKey);
        proxy->OnConnect([this](const std::string& key, const std::string& nodeKey) {
            Buffer("https://" + nodeKey + "/fake/x/" + key);
        });
    }
    // A CONNECT for the node is answered 503 and closed.
    void ExpectRefused(const std::string& why = "") {
        TunnelClient client(proxy->Port(), pki, clientCert);
        EXPECT_EQ(client.Connect(node->Key()).rfind("HTTP/1.1 503", 0), 0u) << why;
        EXPECT_TRUE(client.Ended()) << why;
    }
    // A data channel under `key` that the proxy has pooled.
    std::unique_ptr<TunnelClient> PooledChannel(const KaSecTest::TestPki::Node& cert, const std::string& key) {
        auto channel = OpenChannel(cert, node->Key(), key);
        EXPECT_TRUE(WaitFor([&] { return Pooled(key); }, Long)) << key;
        return channel;
    }
    bool Pooled(const std::string& key) {
        KaPaxNet::URI_t probe = NodeUri();
        return proxy->Client()->GetReverseConnectionPool().InPool(probe, CharArray_t(key.c_str()));
    }

    KaNuvServerTest::ConfigKeys keys;
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node proxyCert;
    KaSecTest::TestPki::Node nodeCert;
    KaSecTest::TestPki::Node otherCert;
    KaSecTest::TestPki::Node clientCert;
    std::string bufferDir;
    std::unique_ptr<NotifyingProxy> proxy;
    std::unique_ptr<KaNuvRcTest::Node> node;
    std::unique_ptr<KaNuvHttp::NUVReverseChannelHandler> dataChannels;
    ScriptedReply scripted;
    ReverseChannelNotifier notifier;
    KaNuvSnf::SnfClient snf;
    int descriptors = 0;
};

TEST_F(ReverseChannelNotifierTest, ACompletedTunnelReachesTheNodeAndLeavesNothingWhenClosed) {
    {
        TunnelClient client(proxy->Port(), pki, clientCert);
        ASSERT_EQ(client.Connect(node->Key()).rfind("HTTP/1.1 200", 0), 0u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Ping().rfind("HTTP/1.1 200", 0), 0u) << i;
        // The node serves the tunnel over the data channel.
        EXPECT_EQ(node->Pool()->GetCounter(), 2);
    }
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, ANullResponseAnswers503WithoutLookingInThePool) {
    auto [client, answer, key] = WaitingConnect();
    ASSERT_FALSE(key.empty());
    // A data channel under the same key stays pooled: nothing looks for it.
    auto channel = PooledChannel(nodeCert, key);

    KaNuvHttp::HttpInputResponse none;
    notifier.RequestProcessingFinished(0, none, URI_t(("https://" + node->Key() + RcPath + key).c_str()));
    EXPECT_EQ(answer.get().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_TRUE(client->Ended());
    EXPECT_TRUE(Pooled(key));

    DropPooled(key);
    channel.reset();
    client.reset();
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, A404Answers503AndClosesTheConnect) {
    AskTheScript(404, "=");
    ExpectRefused();
    EXPECT_GE(scripted.Calls(), 1);
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, A200NamingNoPooledChannelAnswers503) {
    AskTheScript(200, "=");
    const auto start = std::chrono::steady_clock::now();
    ExpectRefused();
    // The notifier gave the channel its time to turn.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(ReverseChannelNotifier::DataChannelWaitMs));
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, AChannelThatTurnsAfterTheReplyIsPairedAsItArrives) {
    // The reply is read before the node's channel has turned here: the hook sees the reply read
    // and only then does the channel open, so the pairing must wait for its arrival in the pool.
    AskTheScript(200, "=", "Klate");
    std::mutex mutex;
    std::string readTarget;
    std::future<std::unique_ptr<TunnelClient>> opening;
    notifier.SetReplyRead([&](const URI_t& target) {
        std::lock_guard<std::mutex> lock(mutex);
        readTarget = target.ToString().Std();
        opening = std::async(std::launch::async, [this] { return OpenChannel(nodeCert, node->Key(), "Klate"); });
    });
    auto client = Client();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->Connect(node->Key()).rfind("HTTP/1.1 200", 0), 0u);
    // Woken by the arrival, before the wait's bound: the wait starts after `start`, so a pairing
    // that was not woken answers no sooner than DataChannelWaitMs after it, however loaded the
    // machine, while this leaves the channel's handshake most of that time.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(ReverseChannelNotifier::DataChannelWaitMs * 9 / 10));
    std::unique_ptr<TunnelClient> channel;
    {
        // After the hook has run (its lock), so that the hook is let go of no sooner.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(readTarget, "https://" + node->Key() + "/fake/x/Klate");
        ASSERT_TRUE(opening.valid());
        channel = opening.get();
    }
    notifier.SetReplyRead(nullptr);
    // The two ends are relayed: what the client sends reaches the channel.
    client->Send("ping\r\n\r\n");
    EXPECT_EQ(channel->ReadHead(), "ping\r\n\r\n");
    channel.reset();
    client.reset();
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, A200NamingAClosedChannelAnswers503AndFreesTheChannel) {
    AskTheScript(200, "=", "Kclosed");
    auto channel = PooledChannel(nodeCert, "Kclosed");
    channel.reset();
    ExpectRefused();
    EXPECT_FALSE(Pooled("Kclosed"));
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, ADataChannelForAConnectThatIsGoneIsClosedAndNothingIsAnswered) {
    ASSERT_TRUE(snf.StopDelivery());
    proxy->OnConnect([this](const std::string& key, const std::string& nodeKey) {
        Buffer("https://" + nodeKey + RcPath + key, 30, false);
    });
    auto client = Client();
    auto answer = ConnectLater(*client, node->Key());
    ASSERT_TRUE(Queued(1));
    ASSERT_TRUE(WaitFor([&] { return snf.GetRequestCount() == 1; }, Long));
    // The CONNECT goes before the node answers: taken out and closed, as a failed client would.
    HttpServerConnection gone = proxy->Server()->GetConnectionObject(CharArray_t(proxy->Keys().back().c_str()));
    ASSERT_FALSE(gone.IsNull());
    gone->SetRcMode(false);
    gone->Cleanup();
    delete gone->GetServerConnection();
    gone->SetServerConnection(nullptr);
    gone = HttpServerConnection();
    EXPECT_EQ(answer.get(), "");
    client.reset();

    ASSERT_TRUE(snf.StartDelivery());
    // The node opened the data channel; the proxy closed it, and the node's side ended.
    ExpectNothingLeft();
    EXPECT_EQ(proxy->Client()->GetReverseConnectionPool().GetKeyCount(), 1);
}

TEST_F(ReverseChannelNotifierTest, AFailedPairingAnswers503AndGivesTheChannelToAnotherConnectForTheNode) {
    std::atomic<int> faults{0};
    FailFirstPairing(faults);
    ASSERT_TRUE(snf.StopDelivery());
    auto [first, firstAnswer, second, secondAnswer] = TwoBufferedConnects();
    ASSERT_EQ(proxy->Waiting(), 2);

    ASSERT_TRUE(snf.StartDelivery());
    EXPECT_EQ(firstAnswer.get().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_TRUE(first->Ended());
    EXPECT_EQ(secondAnswer.get().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(second->Ping().rfind("HTTP/1.1 200", 0), 0u);
    // The second request was cancelled in the buffer: the node opened one data channel.
    EXPECT_TRUE(WaitFor([&] { return snf.GetRequestCount() == 0; }, Long));
    EXPECT_EQ(faults.load(), 2);
    EXPECT_EQ(node->Pool()->GetCounter(), 2);
    first.reset();
    second.reset();
    ExpectNothingLeft();
}

// The other CONNECT's request also goes to a second target of the node, after the first in the
// node's queue: cancelling the first does not finish the request, so the search cannot take its
// delivery over and answers that CONNECT 503 at once.
TEST_F(ReverseChannelNotifierTest, AWaitingConnectWhoseRequestCannotBeCancelledIsAnswered503) {
    std::atomic<int> faults{0};
    FailFirstPairing(faults);
    scripted.Set(404, "");
    ASSERT_TRUE(snf.StopDelivery());
    std::atomic<int> connects{0};
    proxy->OnConnect([this, &connects](const std::string& key, const std::string& nodeKey) {
        KaNuvSnf::SnfOutputRequest::Options options;
        options.SendDirectly(false);
        KaNuvSnf::SnfOutputRequest request =
            snf.CreateSnfOutputRequest(URI_t(("https://" + nodeKey + RcPath + key).c_str()), options);
        if (connects++ == 1) request.AddTarget(URI_t(("https://" + nodeKey + "/fake/x/Z").c_str()));
        request.Send();
    });
    auto first = Client();
    auto firstAnswer = ConnectLater(*first, node->Key());
    ASSERT_TRUE(WaitFor([&] { return snf.GetRequestCount() == 1; }, Long));
    auto second = Client();
    auto secondAnswer = ConnectLater(*second, node->Key());
    ASSERT_TRUE(WaitFor([&] { return snf.GetRequestCount() == 2 && proxy->Waiting() == 2; }, Long));

    ASSERT_TRUE(snf.StartDelivery());
    EXPECT_EQ(firstAnswer.get().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_EQ(secondAnswer.get().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_TRUE(second->Ended());
    EXPECT_EQ(faults.load(), 1);
    // Its other target was still delivered.
    EXPECT_TRUE(WaitFor([&] { return scripted.Calls() == 1; }, Long));
    first.reset();
    second.reset();
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, AFailedPairingWithNobodyElseWaitingAnswers503AndClosesTheChannel) {
    notifier.SetPairFault([] { throw std::runtime_error("injected"); });
    ExpectRefused();
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, WithoutALiveClientOfTheBufferThereIsNoSearch) {
    // The program's client buffers elsewhere: no live client holds the directory "nuv.rcp" names.
    snf.RegisterForNotification(nullptr);
    char pattern[] = "/tmp/rcnotify-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string elsewhere = pattern;
    KaPaxConfig::Configuration_t cfg = RcpConfig();
    cfg.SetAttrValue("BUFFER_PATH", elsewhere.c_str());
    snf = KaNuvSnf::SnfClient(cfg, proxy->Client(), false);
    snf->SetRcMode(true);
    snf.RegisterForNotification(&notifier);
    std::atomic<int> faults{0};
    FailFirstPairing(faults);
    auto [first, firstAnswer, second, secondAnswer] = TwoBufferedConnects();
    ASSERT_EQ(proxy->Waiting(), 2);
    ASSERT_TRUE(snf.StartDelivery());
    EXPECT_EQ(firstAnswer.get().rfind("HTTP/1.1 503", 0), 0u);
    // The second request was not cancelled: the node opened a channel for it too.
    EXPECT_EQ(secondAnswer.get().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(faults.load(), 2);
    first.reset();
    second.reset();
    ExpectNothingLeft();
    snf.RegisterForNotification(nullptr);
    snf = KaNuvSnf::SnfClient(RcpConfig(), proxy->Client(), true);
    std::error_code ignored;
    std::filesystem::remove_all(elsewhere, ignored);
}

TEST_F(ReverseChannelNotifierTest, ATimeOutAnswers503WithConnectionClose) {
    // No node announced this key: the request waits in the buffer until it times out.
    proxy->OnConnect([this](const std::string& key, const std::string&) {
        Buffer("https://127.0.0.1:1" + std::string(RcPath) + key, 1);
    });
    {
        TunnelClient client(proxy->Port(), pki, clientCert);
        client.Send("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
        const std::string head = Lower(client.ReadHead());
        EXPECT_EQ(head.rfind("http/1.1 503", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nconnection: close\r\n"), std::string::npos) << head;
        EXPECT_TRUE(client.Ended());
    }
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, ADataChannelFromANodeWithAnotherCertificateIsNotPaired) {
    AskTheScript(200, "=", "Kimpostor");
    // Another node's certificate, the right node's server key and the right key.
    auto impostor = PooledChannel(otherCert, "Kimpostor");
    ExpectRefused();
    // The impostor's channel was closed, not kept.
    EXPECT_TRUE(impostor->Ended());
    EXPECT_FALSE(Pooled("Kimpostor"));
    impostor.reset();
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, RepliesWithoutTheirKeyOrWithAnotherAnswer503) {
    for (const char* named : {"", "Kother"}) {
        AskTheScript(200, named);
        // A channel under the key the reply names stays its own.
        std::unique_ptr<TunnelClient> other;
        if (std::string(named) == "Kother") {
            other = PooledChannel(nodeCert, "Kother");
        }
        ExpectRefused(named);
        if (other) {
            EXPECT_TRUE(Pooled("Kother"));
            DropPooled("Kother");
            other.reset();
        }
    }
    ExpectNothingLeft();
}

TEST_F(ReverseChannelNotifierTest, ATargetWithoutASlashIsAKeyAloneAndItsConnectGets503OnTimeOut) {
    auto [client, answer, key] = WaitingConnect();
    ASSERT_FALSE(key.empty());
    KaNuvSnf::RequestStatus status;
    KaNuvSnf::SnfBufferedRequest request;
    // The slots that do nothing leave the connection waiting.
    notifier.RequestProcessingFinished(1, status);
    notifier.RequestTimedOut(1, status, request);
    EXPECT_EQ(proxy->Waiting(), 1);
    notifier.RequestTimedOut(1, status, request, URI_t(key.c_str()));
    EXPECT_EQ(answer.get().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_TRUE(client->Ended());
    client.reset();
    ExpectNothingLeft();
}

// CONNECTs from eight threads at once, filed while the node's delivery worker completes others,
// with every fifth pairing failing so that searches take waiting connections meanwhile: each
// CONNECT is answered once, 200 with a working tunnel or 503, and nothing is left. (The node's
// one administration channel carries one request at a time: a request sent directly while it is
// busy fails for good, so the data-channel requests are buffered and go one after another.)
TEST_F(ReverseChannelNotifierTest, ConnectsFromEightThreadsAreEachAnsweredOnce) {
    constexpr int Threads = 8;
    constexpr int Rounds = 3;
    proxy->OnConnect([this](const std::string& key, const std::string& nodeKey) {
        Buffer("https://" + nodeKey + RcPath + key, 30, false);
    });
    std::atomic<int> pairings{0};
    notifier.SetPairFault([&] {
        if (++pairings % 5 == 0) throw std::runtime_error("injected");
    });
    std::atomic<int> tunnels{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < Rounds; ++round) {
                TunnelClient client(proxy->Port(), pki, clientCert);
                const std::string status = client.Connect(node->Key());
                if (status.rfind("HTTP/1.1 200", 0) == 0 && client.Ping().rfind("HTTP/1.1 200", 0) == 0)
                    ++tunnels;
                else if (status.rfind("HTTP/1.1 503", 0) == 0 && client.Ended())
                    ++refused;
                else
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(tunnels.load() + refused.load(), Threads * Rounds);
    EXPECT_GT(tunnels.load(), 0);
    // A failed pairing answers its own CONNECT 503; another one takes the channel when it can.
    EXPECT_LE(refused.load(), pairings.load() / 5);
    ExpectNothingLeft();
}

TEST(ReverseChannelNotifierSplit, TheTargetIsCutAtItsLastSlash) {
    URI_t base;
    CharArray_t key;
    ReverseChannelNotifier::SplitTargetUri(URI_t("https://node:8080/a/b/K17"), base, key);
    EXPECT_EQ(base.ToString().Std(), "https://node:8080/a/b");
    EXPECT_EQ(base.GetPath().Std(), "/a/b");
    EXPECT_EQ(key.ToStdString(), "K17");
    ReverseChannelNotifier::SplitTargetUri(URI_t("https://node:8080/com.qx.ka.nuv.rcserver/"), base, key);
    EXPECT_EQ(base.GetPath().Std(), "/com.qx.ka.nuv.rcserver");
    EXPECT_EQ(key.ToStdString(), "");
    ReverseChannelNotifier::SplitTargetUri(URI_t("K9"), base, key);
    EXPECT_TRUE(base.IsEmpty());
    EXPECT_EQ(key.ToStdString(), "K9");
}

TEST(ReverseChannelNotifierPattern, TheFirstTextIsTheCaseSensitivePattern) {
    EXPECT_TRUE(ReverseChannelNotifier::MatchesPattern(KaPaxStr::String_t("https://n:1/a/*"),
                                                       KaPaxStr::String_t("https://n:1/a/K1")));
    EXPECT_FALSE(ReverseChannelNotifier::MatchesPattern(KaPaxStr::String_t("https://n:1/a/K1"),
                                                        KaPaxStr::String_t("https://n:1/a/*")));
    EXPECT_FALSE(ReverseChannelNotifier::MatchesPattern(KaPaxStr::String_t("https://N:1/a"),
                                                        KaPaxStr::String_t("https://n:1/a")));
    // A pattern too long to compile matches nothing.
    const std::string huge(70000, '*');
    EXPECT_FALSE(ReverseChannelNotifier::MatchesPattern(KaPaxStr::String_t(huge), KaPaxStr::String_t("x")));
}

}  // namespace
