/*
 * Starts real servers from MakeServer, registers handlers with a Dispatcher and talks raw HTTP to
 * them with RawClient. The tests check routing to the longest registered prefix, a 404 that keeps
 * the connection, a throwing handler that loses only its connection, half-sent requests that do
 * not hold up others, the 403 for hosts outside ACCEPT_HOSTS, and that five servers share three
 * listening threads. Handlers are long-lived singletons whose counters SetUp resets, and TearDown
 * removes servers before deregistering handlers.
 */
#include "KaNuvHttp/Dispatcher.h"
#include <gtest/gtest.h>
#include <dirent.h>
#include <fstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

// Answers 200 with "<name> <path>?<query>" as its body.
class NamedHandler : public KaNuvHttp::URIHandler {
public:
    NamedHandler(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        // Counters are atomic because Process runs on dispatcher threads while the test thread
        // reads them.
        ++calls;
        // The tests expect the path after the handler's prefix, keeping its slash: "/a/b/c?q=1" to
        // handler "a" gives "a /b/c?q=1", and an empty query still leaves the "?".
        const std::string body = name_ + " " + uri.GetPath().Std() + "?" + uri.GetQuery().Std();
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
    const char* GetURI() override { return path_.c_str(); }
    // Counted so a test can check that a failed request is followed by Detach.
    void Detach() override { ++detached; }

    std::atomic<int> calls{0};
    std::atomic<int> detached{0};

private:
    std::string path_;
    std::string name_;
};

class ThrowingHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest&, const KaPaxNet::URI_t&) override {
        ++calls;
        // The tests expect the client's connection to be closed after this, while the handler
        // stays registered.
        throw KaPaxMsg::RuntimeException_t("handler failed");
    }
    const char* GetURI() override { return "/boom/"; }
    void Detach() override { ++detached; }

    std::atomic<int> calls{0};
    std::atomic<int> detached{0};
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Reads the comm name of every thread of this process; -1 when the task directory cannot be
// opened.
int CountThreadsNamed(const std::string& name) {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        // Linux keeps thread names to 15 characters, so a name cut from `name` counts; the empty
        // check matters because an empty string is a prefix of every name.
        if (name.starts_with(line) && !line.empty()) ++n;
    }
    ::closedir(dir);
    return n;
}

class DispatcherTest : public ::testing::Test {
protected:
    // The dispatcher lives on until its last connection ends: the handlers leave it first.
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&root);
        dispatcher.Deregister(&a);
        dispatcher.Deregister(&boom);
    }

    // A Process may still be finishing (Detach, traces) after its client saw the answer, so the
    // handlers live for the whole process; each test starts their counts afresh.
    static NamedHandler& Root() {
        // Allocated once and never deleted, so a Process or Detach still running after a test ends
        // finds a live object.
        static NamedHandler* h = new NamedHandler("/", "root");
        return *h;
    }
    static NamedHandler& A() {
        static NamedHandler* h = new NamedHandler("/a/", "a");
        return *h;
    }
    static ThrowingHandler& Boom() {
        static ThrowingHandler* h = new ThrowingHandler;
        return *h;
    }
    void SetUp() override {
        for (NamedHandler* h : {&root, &a}) h->calls = h->detached = 0;
        boom.calls = boom.detached = 0;
    }

    ConfigKeys keys;
    NamedHandler& root = Root();
    NamedHandler& a = A();
    ThrowingHandler& boom = Boom();
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(DispatcherTest, RequestsReachTheLongestPrefixOverTheWire) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&root);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Connected());
    // "/a/b/c" matches both "/" and "/a/" and must reach "a"; "/x" matches only "/" and so reaches
    // root with an empty query.
    ASSERT_TRUE(client.Send(Get("/a/b/c?q=1")));
    EXPECT_NE(client.ReadUntil("a /b/c?q=1").find("a /b/c?q=1"), std::string::npos);
    ASSERT_TRUE(client.Send(Get("/x")));
    EXPECT_NE(client.ReadUntil("root /x?").find("root /x?"), std::string::npos);
}

TEST_F(DispatcherTest, UnservedPathGets404AndTheConnectionStaysOpen) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/x")));
    // The head is read up to the blank line; header names are expected in lowercase.
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: text/html"), std::string::npos) << head;
    EXPECT_NE(head.find("content-length: 0"), std::string::npos) << head;
    // Sent on the same client, so an answer proves the 404 left the connection open.
    ASSERT_TRUE(client.Send(Get("/a/again")));
    EXPECT_NE(client.ReadUntil("a /again?").find("a /again?"), std::string::npos);
}

TEST_F(DispatcherTest, ThrowingHandlerLosesItsConnectionButStaysRegistered) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&boom);
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    // Two rounds with fresh clients: each must see the connection closed, leaving 2 calls and 2
    // Detach calls.
    for (int round = 0; round < 2; ++round) {
        RawClient client(server.GetPort());
        ASSERT_TRUE(client.Send(Get("/boom/x")));
        bool closed = false;
        client.ReadAll(&closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(boom.calls.load(), 2);
    EXPECT_EQ(boom.detached.load(), 2);
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Get("/a/ok")));
    EXPECT_NE(client.ReadUntil("a /ok?").find("a /ok?"), std::string::npos);
}

TEST_F(DispatcherTest, HalfRequestIsResumedWhileOthersAreServed) {
    KaNuvHttp::HttpServer server = MakeServer({{"DISP_READ_TIMEOUT", "100"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    std::vector<std::unique_ptr<RawClient>> stalled;
    const std::string request = Get("/a/stalled");
    // Twelve clients stop after 5 to 16 bytes of the request; after 300 ms, 20 quick requests must
    // all be answered within 2 seconds, then each stalled client sends the rest from where it
    // stopped and must be answered.
    for (int i = 0; i < 12; ++i) {
        stalled.push_back(std::make_unique<RawClient>(server.GetPort()));
        ASSERT_TRUE(stalled.back()->Send(request.substr(0, 5 + i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        RawClient quick(server.GetPort());
        ASSERT_TRUE(quick.Send(Get("/a/quick")));
        ASSERT_NE(quick.ReadUntil("a /quick?").find("a /quick?"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (size_t i = 0; i < stalled.size(); ++i) {
        ASSERT_TRUE(stalled[i]->Send(request.substr(5 + i)));
        EXPECT_NE(stalled[i]->ReadUntil("a /stalled?").find("a /stalled?"), std::string::npos) << i;
    }
}

TEST_F(DispatcherTest, HostOutsideAcceptHostsGetsTheRaw403AtAccept) {
    KaNuvServerTest::LogCapture log;
    // Only an address other than the loopback client's is accepted, so the server answers a bare
    // 403 with no headers, closes, never calls the handler and logs message 101 once.
    KaNuvHttp::HttpServer server = MakeServer({{"ACCEPT_HOSTS", "10.11.12.13"}});
    dispatcher.Register(&a);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Connected());
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(a.calls.load(), 0);
    EXPECT_EQ(log.Count(101), 1) << log.All();
}

TEST_F(DispatcherTest, FiveServersShareThreeListeningThreadsThatEndWithRemoveAllServers) {
    const int before = CountThreadsNamed("DispatcherServerThread");
    std::vector<KaNuvHttp::HttpServer> servers;
    for (int i = 0; i < 5; ++i) servers.push_back(MakeServer());
    dispatcher.Register(&a);
    for (auto& s : servers) ASSERT_TRUE(dispatcher.AddServer(s, false));
    // Adding a server that is already added must still return true.
    ASSERT_TRUE(dispatcher.AddServer(servers[0], false)) << "the same server again is no change";
    EXPECT_EQ(dispatcher->GetServerPool()->GetThreadCount(), 3);
    for (auto& s : servers) {
        RawClient client(s.GetPort());
        ASSERT_TRUE(client.Send(Get("/a/five")));
        EXPECT_NE(client.ReadUntil("a /five?").find("a /five?"), std::string::npos);
    }
    const auto start = std::chrono::steady_clock::now();
    dispatcher.RemoveAllServers();
    // Once RemoveAllServers returns, no port accepts a connection.
    for (auto& s : servers) EXPECT_FALSE(RawClient(s.GetPort()).Connected());
    // Listening threads plus one set of connection threads per server: all end with their sets.
    while (CountThreadsNamed("DispatcherServerThread") > before &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Waits up to 1 second for the named threads to fall back to the count seen before the test.
    EXPECT_LE(CountThreadsNamed("DispatcherServerThread"), before);
}

}  // namespace
