// The dispatcher's reverse-channel hooks: the life of its reverse-channel handler, and connections
// handed to its socket sets, taken out of them and ended by name, over real loopback connections.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvDisTest::CountThreadsNamed;
using KaNuvDisTest::ReverseChannelConfig;
using KaNuvDisTest::WaitFor;
using KaNuvHttp::DispatcherImpl;
using KaNuvHttp::DisSocketHandler;
using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// A server whose reverse administration channels are enabled, bound to `bindAddress`.
HttpServer RcServer(const char* bindAddress, std::vector<std::pair<std::string, std::string>> keys = {}) {
    keys.emplace_back("ENABLE_REVERSE_ADMIN_CHANNELS", "true");
    keys.emplace_back("SERVER_BIND_ADDR", bindAddress);
    return MakeServer(keys);
}

// Answers "first" to the one request the test reads itself on a connection before handing it over.
void AnswerFirst(HttpServerConnection& connection) {
    KaNuvHttp::HttpInputRequest request = connection.ReceiveRequest(false);
    KaNuvDisTest::AnswerOk(request, "first " + request.GetURI().GetPath().Std());
}

// The connection was left to the caller: its next request waits for the caller.
void ExpectStillTheCallers(RawClient& client, HttpServerConnection& connection) {
    ASSERT_TRUE(client.Send(Get("/still/mine")));
    AnswerFirst(connection);
    EXPECT_NE(client.ReadUntil("first /still/mine").find("first /still/mine"), std::string::npos);
}

// Takes the connection of its request out of the dispatcher's socket sets, as the reverse-channel
// code does before it uses a connection for itself, and keeps the connection object.
class TakeHandler : public KaNuvHttp::URIHandler {
public:
    TakeHandler(KaNuvHttp::Dispatcher& dispatcher, HttpServer& server) : dispatcher_(dispatcher), server_(server) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        KaNuvHttp::HttpServerConnectionImpl* connection = request.GetConnection().operator->();
        // Kept open when the dispatcher lets go of it.
        connection->SetRcMode(true);
        dispatcher_->RemoveConnection(server_, request.GetConnection());
        KaNuvDisTest::AnswerOk(request, "taken");
        taken.store(connection->GetServerConnection());
    }
    const char* GetURI() override { return "/take/"; }
    bool GetThreadAwareFlag() const override { return true; }

    std::atomic<HttpServerConnection*> taken{nullptr};

private:
    KaNuvHttp::Dispatcher& dispatcher_;
    HttpServer& server_;
};

// Holds its request until released, so that its connection stays busy.
class HoldHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        entered.set_value();
        (void)release.get_future().wait_for(std::chrono::seconds(20));
        KaNuvDisTest::AnswerOk(request, "held");
    }
    const char* GetURI() override { return "/hold/"; }
    bool GetThreadAwareFlag() const override { return true; }

    std::promise<void> entered;
    std::promise<void> release;
};

class DispatcherRcTest : public ::testing::Test {
protected:
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&served);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }
    DispatcherImpl& Impl() { return *dispatcher.operator->(); }
    // The handler the reverse-channel path routes to, null when none.
    KaNuvHttp::URIHandler* RcPathHandler() {
        KaPaxThread::Mutex_t* lock = nullptr;
        KaPaxNet::URI_t uri("http://127.0.0.1/com.qx.ka.nuv.rcserver/");
        bool isDefault = false;
        return Impl().GetURIHandler(KaPaxStr::String_t(DispatcherImpl::RcServerPath), lock, uri, isDefault);
    }
    KaNuvHttp::DisSocketSetPool* PoolOf(const HttpServer& server) {
        return Impl().GetServerPool()->GetSocketSetPool(server);
    }
    // A connection accepted on `feeder`, a server the dispatcher does not serve, with `client` at
    // its other end.
    std::unique_ptr<HttpServerConnection> Accept(HttpServer& feeder) {
        return std::make_unique<HttpServerConnection>(feeder.AcceptConnection());
    }

    // `plain` served with `handler`, and the connection of `client` accepted on `feeder`, which the
    // dispatcher does not serve.
    std::unique_ptr<HttpServerConnection> ServeAndAccept(KaNuvHttp::URIHandler& handler, RawClient& client) {
        dispatcher.Register(&handler);
        EXPECT_TRUE(dispatcher.AddServer(plain, false));
        EXPECT_TRUE(client.Connected());
        return Accept(feeder);
    }

    const int threadsBefore = CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    HttpServer plain = MakeServer();
    HttpServer feeder = MakeServer();
    KaNuvDisTest::ServedHandler served;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(DispatcherRcTest, ServerBoundToLoopbackByNameOrNumberMakesNoHandler) {
    KaNuvServerTest::LogCapture log;
    HttpServer byName = RcServer("localhost");
    HttpServer byNumber = RcServer("127.0.0.1");
    ASSERT_TRUE(dispatcher.AddServer(byName, false));
    ASSERT_TRUE(dispatcher.AddServer(byNumber, false));
    // Each server that asked for channels is told of once, with its port and its bind address.
    EXPECT_EQ(log.Count(1181), 2) << log.All();
    for (HttpServer server : {byName, byNumber})
        EXPECT_NE(log.All().find("The server on port " + std::to_string(server.GetPort()) +
                                 " opens no reverse administration channels"),
                  std::string::npos)
            << log.All();
    EXPECT_NE(log.All().find("bound to localhost"), std::string::npos) << log.All();
    EXPECT_NE(log.All().find("bound to 127.0.0.1"), std::string::npos) << log.All();
    EXPECT_EQ(Impl().GetReverseChannelHandler(), nullptr);
    EXPECT_FALSE(Impl().IsRcProxyCreated());
    EXPECT_EQ(RcPathHandler(), nullptr);
    KaPaxArray::CharArray_t group = byName->GetConfigObject()->GetResourceGroup();
    EXPECT_EQ(dispatcher.RetryFailedRCPConnections(group, false), KaNuvCb::CBProcessNoHandler);
}

TEST_F(DispatcherRcTest, BindAddressTestIsCaseSensitive) {
    // "LOCALHOST" is not the text "localhost": such a server hosts reverse channels.
    HttpServer server = RcServer("LOCALHOST");
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const auto handler = Impl().GetReverseChannelHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->GetServerCount(), 1);
}

TEST_F(DispatcherRcTest, ServerWithoutReverseChannelsMakesNoHandler) {
    KaNuvServerTest::LogCapture log;
    HttpServer server = MakeServer({{"SERVER_BIND_ADDR", "127.0.0.2"}});
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    // A loopback server that asked for no channels is no news for the log.
    HttpServer loopback = MakeServer({{"SERVER_BIND_ADDR", "127.0.0.1"}});
    ASSERT_TRUE(dispatcher.AddServer(loopback, false));
    EXPECT_EQ(log.Count(1181), 0) << log.All();
    EXPECT_EQ(Impl().GetReverseChannelHandler(), nullptr);
    EXPECT_FALSE(Impl().IsRcProxyCreated());
}

TEST_F(DispatcherRcTest, TwoServersShareOneHandlerThatGoesWithTheLast) {
    HttpServer first = RcServer("127.0.0.2");
    HttpServer second = RcServer("127.0.0.3");
    ASSERT_TRUE(dispatcher.AddServer(first, false));
    const std::weak_ptr<KaNuvHttp::NUVReverseChannelHandler> handler = Impl().GetReverseChannelHandler();
    ASSERT_FALSE(handler.expired());
    EXPECT_TRUE(Impl().IsRcProxyCreated());
    EXPECT_EQ(RcPathHandler(), handler.lock().get());
    EXPECT_STREQ(handler.lock()->GetURI(), "/com.qx.ka.nuv.rcserver/");

    ASSERT_TRUE(dispatcher.AddServer(second, false));
    EXPECT_EQ(Impl().GetReverseChannelHandler(), handler.lock());
    EXPECT_EQ(handler.lock()->GetServerCount(), 2);

    dispatcher.RemoveServer(first);
    EXPECT_EQ(Impl().GetReverseChannelHandler(), handler.lock());
    EXPECT_EQ(handler.lock()->GetServerCount(), 1);
    EXPECT_TRUE(Impl().IsRcProxyCreated());

    dispatcher.RemoveServer(second);
    EXPECT_TRUE(handler.expired());
    EXPECT_EQ(Impl().GetReverseChannelHandler(), nullptr);
    EXPECT_FALSE(Impl().IsRcProxyCreated());
    EXPECT_EQ(RcPathHandler(), nullptr);
}

TEST_F(DispatcherRcTest, RemoveAllServersReleasesTheHandler) {
    HttpServer server = RcServer("127.0.0.2");
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const std::weak_ptr<KaNuvHttp::NUVReverseChannelHandler> handler = Impl().GetReverseChannelHandler();
    ASSERT_FALSE(handler.expired());
    dispatcher.RemoveAllServers();
    EXPECT_TRUE(handler.expired());
    EXPECT_FALSE(Impl().IsRcProxyCreated());
    EXPECT_EQ(RcPathHandler(), nullptr);
    // The dispatcher serves again, with a handler of its own again.
    HttpServer again = RcServer("127.0.0.2");
    ASSERT_TRUE(dispatcher.AddServer(again, false));
    EXPECT_NE(Impl().GetReverseChannelHandler(), nullptr);
}

TEST_F(DispatcherRcTest, RetryGoesToTheHandlerOnlyWhileThereIsOne) {
    HttpServer server = RcServer("127.0.0.2");
    KaPaxArray::CharArray_t group = server->GetConfigObject()->GetResourceGroup();
    KaPaxArray::CharArray_t other("no-such-group");
    EXPECT_EQ(dispatcher.RetryFailedRCPConnections(group, false), 13);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    EXPECT_EQ(dispatcher.RetryFailedRCPConnections(other, true), 10);
    // Nothing has failed on a node whose channels are not established yet.
    EXPECT_EQ(dispatcher.RetryFailedRCPConnections(group, false), 11);
    dispatcher.RemoveServer(server);
    EXPECT_EQ(dispatcher.RetryFailedRCPConnections(group, false), 13);
}

TEST_F(DispatcherRcTest, ConfigurationEnablingChannelsMakesTheHandlerAndDisablingReleasesIt) {
    HttpServer server = MakeServer({{"SERVER_BIND_ADDR", "127.0.0.2"}});
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    ASSERT_EQ(Impl().GetReverseChannelHandler(), nullptr);
    // A configuration on the loopback address by name does not enable them.
    EXPECT_TRUE(Impl().RcConfigUpdated(ReverseChannelConfig("true", "localhost"), server));
    EXPECT_EQ(Impl().GetReverseChannelHandler(), nullptr);

    EXPECT_TRUE(Impl().RcConfigUpdated(ReverseChannelConfig("true", "127.0.0.2"), server));
    const std::weak_ptr<KaNuvHttp::NUVReverseChannelHandler> handler = Impl().GetReverseChannelHandler();
    ASSERT_FALSE(handler.expired());
    EXPECT_EQ(handler.lock()->GetServerCount(), 1);
    EXPECT_TRUE(Impl().IsRcProxyCreated());
    EXPECT_EQ(RcPathHandler(), handler.lock().get());

    EXPECT_TRUE(Impl().RcConfigUpdated(ReverseChannelConfig("false", "127.0.0.2"), server));
    EXPECT_TRUE(handler.expired());
    EXPECT_FALSE(Impl().IsRcProxyCreated());
    EXPECT_EQ(RcPathHandler(), nullptr);
}

TEST_F(DispatcherRcTest, StatusPageTakesTheProxyFormExactlyWhileTheHandlerExists) {
    const std::string proxyTitle = "Reverse Channel Connections";
    auto status = [&] {
        KaPaxIo::CharArrayOutputStream_t out;
        EXPECT_TRUE(Impl().WriteServerInfo(out, false, false));
        return std::string(out.GetData(), static_cast<size_t>(out.GetLength()));
    };
    HttpServer server = RcServer("127.0.0.2");
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    EXPECT_NE(status().find(proxyTitle), std::string::npos);
    dispatcher.RemoveServer(server);
    HttpServer plain = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(plain, false));
    EXPECT_EQ(status().find(proxyTitle), std::string::npos) << status();
}

TEST_F(DispatcherRcTest, RequestOnTheReverseChannelPathOfTheNodesOwnPortGets403) {
    // On 127.0.0.1, where the raw client connects to. Only a proxy over one of the node's own
    // administration channels may ask for a data channel: an accepted connection is refused before
    // its key is looked at.
    HttpServer server = RcServer("LOCALHOST");
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Get("/com.qx.ka.nuv.rcserver/")));
    bool closed = false;
    const std::string answer = client.ReadAll(&closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_TRUE(closed);
}

TEST_F(DispatcherRcTest, HandedOverConnectionIsServedAndFreedWithItsEnd) {
    RawClient client(feeder.GetPort());
    std::unique_ptr<HttpServerConnection> connection = ServeAndAccept(served, client);
    // Its first request is the owner's own, as the reverse-channel handshake is.
    ASSERT_TRUE(client.Send(Get("/hello")));
    AnswerFirst(*connection);
    EXPECT_NE(client.ReadUntil("first /hello").find("first /hello"), std::string::npos);

    ASSERT_TRUE(Impl().AddConnection(connection.release(), plain, DisSocketHandler::Options()));
    for (const char* path : {"/a/one", "/a/two"}) {
        ASSERT_TRUE(client.Send(Get(path)));
        const std::string expected = std::string("served ") + (path + 2);
        EXPECT_NE(client.ReadUntil(expected).find(expected), std::string::npos) << path;
    }
    KaNuvHttp::DisSocketSetPool* pool = PoolOf(plain);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->GetCounter(), 1);
    // The client's end ends the handler, which frees the connection it was given (ASan: no leak).
    client.ShutdownOutput();
    EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == 0; }));
}

TEST_F(DispatcherRcTest, HandedOverTlsConnectionGoesOnInItsSession) {
    if (!KaNuvServerTest::Have("openssl")) GTEST_SKIP() << "openssl is missing";
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node node = pki.Issue("dispatcher-node");
    HttpServer tlsFeeder = MakeServer({{"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
                                       {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
                                       {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}});
    dispatcher.Register(&served);
    ASSERT_TRUE(dispatcher.AddServer(plain, false));
    // The handshake and the first request on the owner's side, while the client makes its handshake.
    auto owner = std::async(std::launch::async, [&] {
        std::unique_ptr<HttpServerConnection> connection = Accept(tlsFeeder);
        AnswerFirst(*connection);
        return connection;
    });
    KaNuvDisTest::TlsRecordClient client(tlsFeeder.GetPort(), pki.GetCaFile());
    ASSERT_TRUE(client.Send(Get("/hello")));
    EXPECT_NE(client.ReadUntil("first /hello").find("first /hello"), std::string::npos);
    ASSERT_EQ(owner.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // A connection object of the handler's own on the socket would take the next TLS record for
    // a new handshake: the session goes on instead.
    ASSERT_TRUE(Impl().AddConnection(owner.get().release(), plain, DisSocketHandler::Options()));
    ASSERT_TRUE(client.Send(Get("/a/secret")));
    const std::string answer = client.ReadUntil("served /secret");
    EXPECT_NE(answer.find("served /secret"), std::string::npos) << answer;
}

TEST_F(DispatcherRcTest, ConnectionTakenOutAndHandedBackIsServedAgain) {
    TakeHandler take(dispatcher, plain);
    dispatcher.Register(&served);
    dispatcher.Register(&take);
    ASSERT_TRUE(dispatcher.AddServer(plain, false));
    RawClient client(plain.GetPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Get("/a/before")));
    EXPECT_NE(client.ReadUntil("served /before").find("served /before"), std::string::npos);

    ASSERT_TRUE(client.Send(Get("/take/it")));
    EXPECT_NE(client.ReadUntil("taken").find("taken"), std::string::npos);
    KaNuvHttp::DisSocketSetPool* pool = PoolOf(plain);
    ASSERT_NE(pool, nullptr);
    // The dispatcher lets go of the connection once the request that took it has ended.
    ASSERT_TRUE(WaitFor([&] { return pool->GetCounter() == 0 && pool->GetNumberOfOpenConnections() == 0; }));
    std::unique_ptr<HttpServerConnection> connection(take.taken.load());
    ASSERT_NE(connection, nullptr);

    // Ours now: the next request waits for us, not for the dispatcher.
    ASSERT_TRUE(client.Send(Get("/mine")));
    AnswerFirst(*connection);
    EXPECT_NE(client.ReadUntil("first /mine").find("first /mine"), std::string::npos);

    ASSERT_TRUE(Impl().AddConnection(connection.release(), plain, DisSocketHandler::Options()));
    ASSERT_TRUE(client.Send(Get("/a/after")));
    EXPECT_NE(client.ReadUntil("served /after").find("served /after"), std::string::npos);
    client.ShutdownOutput();
    EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == 0; }));
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&take);
}

TEST_F(DispatcherRcTest, PipeliningDispatcherLeavesHandedOverConnectionsAlone) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("OPTIMIZATION", "pipelining");
    KaNuvHttp::Dispatcher pipelining(config, true, false);
    HttpServer server = RcServer("127.0.0.2");
    ASSERT_TRUE(pipelining.AddServer(server, false));
    // No reverse-channel handler in this mode either.
    EXPECT_EQ(pipelining->GetReverseChannelHandler(), nullptr);
    RawClient client(feeder.GetPort());
    ASSERT_TRUE(client.Connected());
    std::unique_ptr<HttpServerConnection> connection = Accept(feeder);
    EXPECT_FALSE(pipelining->AddConnection(connection.get(), server, DisSocketHandler::Options()));
    EXPECT_FALSE(pipelining->RemoveRAConnection(server, KaPaxStr::String_t("127.0.0.1")));
    ExpectStillTheCallers(client, *connection);
    pipelining.RemoveAllServers();
}

TEST_F(DispatcherRcTest, AddConnectionForAServerNotServedLeavesTheConnectionWithTheCaller) {
    RawClient client(feeder.GetPort());
    ASSERT_TRUE(client.Connected());
    std::unique_ptr<HttpServerConnection> connection = Accept(feeder);
    EXPECT_FALSE(Impl().AddConnection(connection.get(), plain, DisSocketHandler::Options()));
    ExpectStillTheCallers(client, *connection);
}

TEST_F(DispatcherRcTest, RemoveRAConnectionEndsTheNamedChannelOnly) {
    RawClient client(feeder.GetPort());
    std::unique_ptr<HttpServerConnection> connection = ServeAndAccept(served, client);
    // An administration channel is named by its proxy's plain key.
    (*connection)->SetServerKey(KaPaxArray::CharArray_t("proxy.example:8443"));
    ASSERT_TRUE(Impl().AddConnection(
        connection.release(), plain,
        DisSocketHandler::Options(DisSocketHandler::Options::ReverseAdmin, KaPaxStr::String_t("proxy.example:8443"))));
    ASSERT_TRUE(client.Send(Get("/a/x")));
    EXPECT_NE(client.ReadUntil("served /x").find("served /x"), std::string::npos);

    EXPECT_FALSE(Impl().RemoveRAConnection(plain, KaPaxStr::String_t("other.example:8443")));
    EXPECT_FALSE(Impl().RemoveRAConnection(MakeServer(), KaPaxStr::String_t("proxy.example:8443")));
    ASSERT_TRUE(client.Send(Get("/a/y")));
    EXPECT_NE(client.ReadUntil("served /y").find("served /y"), std::string::npos);

    EXPECT_TRUE(Impl().RemoveRAConnection(plain, KaPaxStr::String_t("proxy.example:8443")));
    bool closed = false;
    (void)client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitFor([&] { return PoolOf(plain)->GetCounter() == 0; }));
    EXPECT_FALSE(Impl().RemoveRAConnection(plain, KaPaxStr::String_t("proxy.example:8443")));
}

TEST_F(DispatcherRcTest, RemoveRAConnectionOfABusyChannelEndsItAfterItsRequest) {
    HoldHandler hold;
    RawClient client(feeder.GetPort(), 20000);
    std::unique_ptr<HttpServerConnection> connection = ServeAndAccept(hold, client);
    (*connection)->SetServerKey(KaPaxArray::CharArray_t("busy:1"));
    ASSERT_TRUE(Impl().AddConnection(
        connection.release(), plain,
        DisSocketHandler::Options(DisSocketHandler::Options::ReverseAdmin, KaPaxStr::String_t("busy:1"))));
    ASSERT_TRUE(client.Send(Get("/hold/on")));
    ASSERT_EQ(hold.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    KaNuvHttp::DisSocketSetPool* pool = PoolOf(plain);
    ASSERT_NE(pool, nullptr);

    EXPECT_TRUE(Impl().RemoveRAConnection(plain, KaPaxStr::String_t("busy:1")));
    // Still counted while its request runs: no purge and no pool end can lose it meanwhile.
    EXPECT_EQ(pool->GetCounter(), 1);
    hold.release.set_value();
    bool closed = false;
    const std::string answer = client.ReadAll(&closed);
    EXPECT_NE(answer.find("held"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitFor([&] { return pool->GetCounter() == 0; }));
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&hold);
}

// The handler's making and release on the application's threads while the dispatching threads
// read it: each reader sees a live handler or none, and the flag says which.
TEST_F(DispatcherRcTest, HandlerComesAndGoesWhileOtherThreadsUseIt) {
    HttpServer server = RcServer("127.0.0.2");
    KaPaxArray::CharArray_t group = server->GetConfigObject()->GetResourceGroup();
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (const auto handler = Impl().GetReverseChannelHandler()) {
                    (void)handler->GetServerCount();
                    ++seen;
                }
                const int status = dispatcher.RetryFailedRCPConnections(group, false);
                // 10: a handler just made, or about to go, manages no server.
                EXPECT_TRUE(status == 13 || status == 11 || status == 10) << status;
                (void)RcPathHandler();
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        ASSERT_TRUE(dispatcher.AddServer(server, false));
        EXPECT_TRUE(Impl().IsRcProxyCreated());
        if (round % 2 == 0)
            dispatcher.RemoveServer(server);
        else
            EXPECT_TRUE(Impl().RcConfigUpdated(ReverseChannelConfig("false", "127.0.0.2"), server));
        EXPECT_FALSE(Impl().IsRcProxyCreated());
        if (round % 2 == 1) dispatcher.RemoveServer(server);
        server = RcServer("127.0.0.2");
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(seen.load(), 0);
}

}  // namespace

namespace {

// The reverse-channel threads reach a server's socket-set pool while the application removes the
// server, whose pool then goes: they find it whole or not at all.
TEST_F(DispatcherRcTest, ChannelsAreRemovedWhileTheirServerGoes) {
    RawClient fed(feeder.GetPort());
    ASSERT_TRUE(fed.Connected());
    std::unique_ptr<HttpServerConnection> stranger = Accept(feeder);
    std::mutex mutex;
    HttpServer current = MakeServer();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                HttpServer server;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    server = current;
                }
                EXPECT_FALSE(Impl().RemoveRAConnection(server, KaPaxStr::String_t("nobody:1")));
                Impl().RemoveConnection(server, *stranger);
            }
        });
    }
    dispatcher.Register(&served);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 100 && std::chrono::steady_clock::now() < deadline; ++round) {
        HttpServer server = MakeServer();
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = server;
        }
        ASSERT_TRUE(dispatcher.AddServer(server, false));
        {
            // A connection, so that the pool outlives its server until the connection ends.
            RawClient client(server.GetPort());
            ASSERT_TRUE(client.Send(Get("/a/r")));
            EXPECT_NE(client.ReadUntil("served /r").find("served /r"), std::string::npos) << round;
            if (round % 2 == 0) dispatcher.RemoveServer(server);
        }
        if (round % 2 == 1) dispatcher.RemoveServer(server);
    }
    stop = true;
    for (auto& w : workers) w.join();
}

}  // namespace

namespace {

// A data channel the test's node accepts: the engine's connection to it, and the node's socket.
struct DataChannel {
    std::unique_ptr<KaNuvHttp::HttpClientConnection> connection;
    KaPaxNet::Socket_t node;
};

DataChannel OpenDataChannel(KaNuvHttp::HttpClient& client, const KaPaxNet::ServerSocket_t& listener) {
    DataChannel channel;
    const int port = listener.GetLocalPort();
    const KaPaxNet::URI_t uri(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    channel.connection = std::make_unique<KaNuvHttp::HttpClientConnection>(*client.operator->(), uri, port);
    channel.connection->CreateSocketConnection(nullptr, KaPaxArray::CharArray_t("http"));
    channel.node = listener.Accept();
    return channel;
}

std::string ReadSome(const KaPaxIo::Connection_t& connection, size_t n) {
    std::string got;
    char buffer[256];
    KaPaxIo::InputStream_t in = connection.GetInputStream();
    for (int r; got.size() < n && (r = in.Read(buffer, static_cast<int>(std::min(sizeof buffer, n - got.size())))) > 0;)
        got.append(buffer, static_cast<size_t>(r));
    return got;
}

TEST_F(DispatcherRcTest, PairRelaysBothWaysThroughTheServersRelaySets) {
    KaNuvHttp::HttpClient engine{KaPaxConfig::Configuration_t()};
    KaPaxNet::ServerSocket_t nodeListener(0, 4, KaPaxStr::String_t("127.0.0.1"));
    RawClient client(feeder.GetPort());
    std::unique_ptr<HttpServerConnection> connect = ServeAndAccept(served, client);
    // The CONNECT is the owner's to answer before the pair is made.
    ASSERT_TRUE(client.Send(Get("/connect")));
    AnswerFirst(*connect);
    EXPECT_NE(client.ReadUntil("first /connect").find("first /connect"), std::string::npos);
    DataChannel channel = OpenDataChannel(engine, nodeListener);
    channel.node.SetSoTimeout(10000);

    ASSERT_TRUE(
        Impl().AddPair(plain, connect.release(), channel.connection.release(), KaPaxArray::CharArray_t("node.lab:1")));
    ASSERT_TRUE(client.Send("to the node"));
    EXPECT_EQ(ReadSome(channel.node, 11), "to the node");
    channel.node.GetOutputStream().Write("to the client", 13);
    channel.node.GetOutputStream().Flush();
    EXPECT_EQ(client.ReadBytes(13), "to the client");
    // One side's end ends both.
    channel.node.Close();
    bool closed = false;
    (void)client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitFor([&] { return PoolOf(plain)->GetCounter() == 0; }));
}

TEST_F(DispatcherRcTest, PairForAServerNotServedStaysWithTheCaller) {
    KaNuvHttp::HttpClient engine{KaPaxConfig::Configuration_t()};
    KaPaxNet::ServerSocket_t nodeListener(0, 4, KaPaxStr::String_t("127.0.0.1"));
    RawClient client(feeder.GetPort());
    ASSERT_TRUE(client.Connected());
    std::unique_ptr<HttpServerConnection> connect = Accept(feeder);
    DataChannel channel = OpenDataChannel(engine, nodeListener);
    EXPECT_FALSE(Impl().AddPair(plain, connect.get(), channel.connection.get(), KaPaxArray::CharArray_t("node.lab:1")));
    ExpectStillTheCallers(client, *connect);
}

}  // namespace
