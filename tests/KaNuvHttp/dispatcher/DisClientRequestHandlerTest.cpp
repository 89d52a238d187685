// Client requests sent through the dispatcher over loopback: the handler's Attach and Detach
// calls, the response on the "Dispatcher Client Thread", a target that cannot be reached, and the
// locks that serialise handlers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/RecordingClientHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Thread_t.h"

namespace {

using KaNuvDisTest::RecordingClientHandler;
using KaNuvServerTest::MakeServer;

constexpr const char* ClientThreadName = "Dispatcher Client Thread";

// Answers "svc:<path>#"; with `awaitTogether` above 1 each call first waits (bounded, far beyond
// what the other calls need to come in on a busy machine) until that many calls have been inside
// at once, and notes the peak.
class ServiceHandler : public KaNuvHttp::URIHandler {
public:
    explicit ServiceHandler(int awaitTogether = 1) : awaitTogether_(awaitTogether) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++inside_;
            maxInside = std::max(maxInside.load(), inside_);
            together_.notify_all();
            together_.wait_for(lock, std::chrono::seconds(20), [&] { return maxInside.load() >= awaitTogether_; });
            // Leaves before it answers: a request the answer lets the client send next must not
            // find this one still counted.
            --inside_;
        }
        const std::string body = "svc:" + uri.GetPath().Std() + "#";
        KaNuvDisTest::AnswerOk(request, body);
    }
    const char* GetURI() override { return "/svc/"; }
    bool GetThreadAwareFlag() const override { return true; }

    std::atomic<int> maxInside{0};

private:
    const int awaitTogether_;
    std::mutex mutex_;
    std::condition_variable together_;
    int inside_ = 0;
};

// A loopback port nobody listens on.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Accepts loopback connections and closes each at once, without reading or answering.
class DroppingPeer {
public:
    DroppingPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                ++dropped_;
                ::close(c);
            }
        });
    }
    ~DroppingPeer() {
        // Wakes the accept with an error, which ends the thread.
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }
    int Dropped() const { return dropped_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> dropped_{0};
    std::thread thread_;
};

class DisClientRequestHandlerTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        service.Register(&handler);
        ASSERT_TRUE(service.AddServer(server, false));
    }
    void TearDown() override {
        service.RemoveAllServers();
        service.Deregister(&handler);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
        ClientFixture::TearDown();
    }
    KaNuvHttp::HttpOutputRequest Request(const std::string& path, int port = 0) {
        return client.CreateRequest(
            KaNuvHttp::HttpMethod::GET,
            KaPaxNet::URI_t(KaNuvServerTest::Url(port ? port : server.GetPort(), path).c_str()));
    }

    const int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    KaNuvServerTest::ConfigKeys keys;
    ServiceHandler handler;
    KaNuvHttp::Dispatcher service{KaPaxConfig::Configuration_t(), true, false};
    KaNuvHttp::HttpServer server = MakeServer();
    KaNuvHttp::HttpClient client = KaNuvHttp::HttpClient(KaPaxConfig::Configuration_t());
};

TEST_F(DisClientRequestHandlerTest, ResponseReachesTheHandlerOnTheClientThreadBetweenTwoAttachAndTwoDetach) {
    for (const bool multiThreadAware : {true, false}) {
        SCOPED_TRACE(multiThreadAware);
        KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), multiThreadAware, false);
        RecordingClientHandler recorder;
        dispatcher.SendClientRequest(Request("/svc/asked"), &recorder);
        // Both Attach calls come on the caller's thread, before the call returns.
        EXPECT_EQ(recorder.Events().substr(0, 2), "AA");
        ASSERT_TRUE(recorder.WaitIdle(1)) << recorder.Events();
        EXPECT_EQ(recorder.Events(), "AAPDD");
        EXPECT_EQ(recorder.Status(), "200");
        EXPECT_EQ(recorder.Body(), "svc:/asked#");
        EXPECT_EQ(recorder.ThreadName(), ClientThreadName);
        EXPECT_EQ(recorder.OsName(), std::string(ClientThreadName).substr(0, KaPaxThread::Thread_t::MaxOsNameBytes));
        EXPECT_NE(recorder.Thread(), std::this_thread::get_id());
    }
}

TEST_F(DisClientRequestHandlerTest, TargetThatDropsTheConnectionGivesTwoAttachTwoDetachAndNoProcess) {
    DroppingPeer peer;
    ASSERT_GT(peer.Port(), 0);
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    RecordingClientHandler recorder;
    dispatcher.SendClientRequest(Request("/svc/nobody", peer.Port()), &recorder);
    ASSERT_TRUE(recorder.WaitIdle(1)) << recorder.Events();
    EXPECT_EQ(recorder.Events(), "AADD");
    EXPECT_GE(peer.Dropped(), 1);
}

TEST_F(DisClientRequestHandlerTest, ClosedPortFailsWhenTheCallerPreparesTheRequest) {
    // The client connects as it creates the request: the caller learns of a closed port itself, and
    // no handler is involved.
    EXPECT_THROW(Request("/svc/nobody", ClosedPort()), KaPaxMsg::Exception_t);
}

TEST_F(DisClientRequestHandlerTest, NullHandlerAndEmptyDispatcherAreRefused) {
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    try {
        dispatcher.SendClientRequest(Request("/svc/x"), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(std::string(e.what()).find("Dispatcher::SendClientRequest(request, handler=NULL)"), std::string::npos)
            << e.what();
    }
    RecordingClientHandler recorder;
    const KaNuvHttp::Dispatcher empty;
    try {
        empty.SendClientRequest(Request("/svc/x"), &recorder);
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(std::string(e.what()).find("Dispatcher::SendClientRequest()"), std::string::npos) << e.what();
    }
    try {
        KaNuvHttp::Dispatcher().ProcessQueued(0);
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(std::string(e.what()).find("Dispatcher::ProcessQueued()"), std::string::npos) << e.what();
    }
    EXPECT_EQ(recorder.Events(), "");
}

struct LockCase {
    const char* name;
    bool multiThreadAware;
    bool threadAware;
    // Whether two requests of the same handler may be in flight at once.
    bool together;
};

class ClientLockTest : public DisClientRequestHandlerTest, public ::testing::WithParamInterface<LockCase> {};

// Counts the Process calls under way at once; until one has ended, each waits (bounded) until a
// second one is in. Calls that are held one at a time let the first wait out its bound, and the
// second then does not wait: the bound is paid once, so it can be generous for a busy machine.
class PairingClientHandler : public RecordingClientHandler {
public:
    explicit PairingClientHandler(bool threadAware) : RecordingClientHandler(threadAware) {}
    void Process(const KaNuvHttp::HttpInputResponse& response) const override {
        {
            std::unique_lock<std::mutex> lock(pairMutex_);
            ++inside_;
            maxInside = std::max(maxInside.load(), inside_);
            together_.notify_all();
            together_.wait_for(lock, std::chrono::seconds(5), [&] { return maxInside.load() >= 2 || ended_; });
            --inside_;
            ended_ = true;
        }
        RecordingClientHandler::Process(response);
    }

    mutable std::atomic<int> maxInside{0};

private:
    mutable std::mutex pairMutex_;
    mutable std::condition_variable together_;
    mutable int inside_ = 0;
    mutable bool ended_ = false;
};

// Both exchanges are under way at once whatever the locks (the service waits, bounded, for the
// pair); only unlocked client handlers process their two responses at once.
TEST_P(ClientLockTest, TwoResponsesOfOneHandlerAreProcessedTogetherOnlyWhenUnlocked) {
    const LockCase& c = GetParam();
    // Served beside the default /svc/ handler under its own path.
    class PairHandler : public ServiceHandler {
    public:
        PairHandler() : ServiceHandler(2) {}
        const char* GetURI() override { return "/pair/"; }
    } pairHandler;
    service.Register(&pairHandler);
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), c.multiThreadAware, false);
    PairingClientHandler recorder(c.threadAware);
    dispatcher.SendClientRequest(Request("/pair/1"), &recorder);
    dispatcher.SendClientRequest(Request("/pair/2"), &recorder);
    ASSERT_TRUE(recorder.WaitIdle(2, std::chrono::seconds(60))) << recorder.Events();
    EXPECT_EQ(pairHandler.maxInside.load(), 2);
    EXPECT_EQ(recorder.maxInside.load(), c.together ? 2 : 1);
    EXPECT_EQ(recorder.Calls('P'), 2) << recorder.Events();
    EXPECT_EQ(recorder.Events().substr(0, 4), "AAAA") << recorder.Events();
    service.Deregister(&pairHandler);
}

INSTANTIATE_TEST_SUITE_P(Locks, ClientLockTest,
                         ::testing::Values(LockCase{"ThreadAwareInMultiThreadAware", true, true, true},
                                           LockCase{"NotThreadAwareInMultiThreadAware", true, false, false},
                                           LockCase{"ThreadAwareInSingleThreaded", false, true, false},
                                           LockCase{"NotThreadAwareInSingleThreaded", false, false, false}),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// Holds each request until released (at most SlowServerHoldMs), then answers "slow".
class SlowHandler : public KaNuvHttp::URIHandler {
public:
    static constexpr int SlowServerHoldMs = 20000;
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(SlowServerHoldMs), [&] { return released_; });
        }
        KaNuvDisTest::AnswerOk(request, "slow");
    }
    const char* GetURI() override { return "/slow/"; }
    bool GetThreadAwareFlag() const override { return true; }

    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > 0; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

struct SlowServerCase {
    const char* name;
    // The other handler: a client handler of the same dispatcher, or a URI handler it serves.
    bool otherIsUriHandler;
};

class SlowServerTest : public DisClientRequestHandlerTest, public ::testing::WithParamInterface<SlowServerCase> {};

// A dispatcher that is not multi-thread-aware serialises all its handlers, and a client request
// to a server that takes its time to answer must not hold them: the lock is the handler's Process
// alone, not the wait for the server.
TEST_P(SlowServerTest, ASlowServerDelaysNoOtherHandler) {
    SlowHandler slow;
    service.Register(&slow);
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), false, false);
    KaNuvDisTest::OkHandler mine;
    KaNuvHttp::HttpServer own = MakeServer();
    if (GetParam().otherIsUriHandler) {
        dispatcher.Register(&mine);
        ASSERT_TRUE(dispatcher.AddServer(own, false));
    }
    RecordingClientHandler waiting;
    dispatcher.SendClientRequest(Request("/slow/x"), &waiting);
    ASSERT_TRUE(slow.WaitEntered());
    const auto start = std::chrono::steady_clock::now();
    bool answered = false;
    RecordingClientHandler other;
    if (GetParam().otherIsUriHandler) {
        KaNuvServerTest::RawClient raw(own.GetPort(), 10000);
        ASSERT_TRUE(raw.Send("GET /mine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string answer = raw.ReadUntil("\r\n\r\nok");
        answered = answer.find("ok") != std::string::npos && answer.rfind("HTTP/1.1 200", 0) == 0;
    } else {
        dispatcher.SendClientRequest(Request("/svc/fast"), &other);
        answered = other.WaitIdle(1, std::chrono::seconds(10)) && other.Body() == "svc:/fast#";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answered) << other.Events();
    EXPECT_LT(took, std::chrono::seconds(5)) << "the other handler waited for the slow server";
    EXPECT_EQ(waiting.Calls('P'), 0) << "the slow server was to be still holding its answer";
    slow.Release();
    // Both requests end before their handlers go, also when the other one waited.
    EXPECT_TRUE(GetParam().otherIsUriHandler || other.WaitIdle(1, std::chrono::seconds(20))) << other.Events();
    ASSERT_TRUE(waiting.WaitIdle(1, std::chrono::seconds(20))) << waiting.Events();
    EXPECT_EQ(waiting.Body(), "slow");
    if (GetParam().otherIsUriHandler) {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&mine);
    }
    service.Deregister(&slow);
}

INSTANTIATE_TEST_SUITE_P(Others, SlowServerTest,
                         ::testing::Values(SlowServerCase{"ClientHandler", false}, SlowServerCase{"UriHandler", true}),
                         [](const ::testing::TestParamInfo<SlowServerCase>& info) {
                             return std::string(info.param.name);
                         });

// Many client requests from several application threads, some to a peer that drops them: each handler ends
// with as many Detach calls as Attach calls, and every reachable request got its response.
TEST_F(DisClientRequestHandlerTest, ManyRequestsFromManyThreadsEachEndWithTheirDetachCalls) {
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    RecordingClientHandler aware(true);
    RecordingClientHandler serialised(false);
    DroppingPeer peer;
    const int dropping = peer.Port();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                RecordingClientHandler& h = (i % 2) ? aware : serialised;
                const bool dropped = i == 9;
                dispatcher.SendClientRequest(
                    Request("/svc/" + std::to_string(t) + "-" + std::to_string(i), dropped ? dropping : 0), &h);
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(aware.WaitIdle(20, std::chrono::seconds(30))) << aware.Events();
    ASSERT_TRUE(serialised.WaitIdle(20, std::chrono::seconds(30))) << serialised.Events();
    for (const RecordingClientHandler* h : {&aware, &serialised}) {
        EXPECT_EQ(h->Calls('A'), 40) << h->Events();
        EXPECT_EQ(h->Calls('D'), 40) << h->Events();
    }
    // The tenth request of each sender went to the peer that drops it (a request of `aware`).
    EXPECT_EQ(aware.Calls('P'), 16) << aware.Events();
    EXPECT_EQ(serialised.Calls('P'), 20) << serialised.Events();
}

}  // namespace
