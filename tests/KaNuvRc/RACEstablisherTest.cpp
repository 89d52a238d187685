/*
 * Tests the reverse administration channel establisher against a TLS test proxy, refused ports, a
 * gated proxy and stalling proxies. Each test builds a node through MakeNode, usually after
 * installing an Attempts observer through Observe so that each worker attempt is recorded and can
 * be held. It then calls Establish and polls the channel status, the report text and the worker
 * count with WaitFor. TearDown releases held attempts, stops the establisher before dropping the
 * observer, removes the servers and resets the back-off step, and then expects every worker thread
 * to have ended. One process-wide PKI issues the node and proxy certificates once.
 */
#include "KaNuvRc/RACEstablisher.h"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "KaNuvCore/Tracer.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/RACEstablisherEx.h"
#include "KaNuvRc/RACEstablisherFactory.h"
#include "KaNuvRc/RACEstablisherThread.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaNuvRc/support/StallingProxy.h"
#include "KaNuvRc/support/TcpGate.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxThread/Thread_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "platform/KaSec/TestPki.h"
#include "support/ThreadCount.h"

namespace {

using KaNuvHttp::RcStatusEntry;
using KaNuvRc::RACEstablisher;
using KaNuvRc::RACEstablisherEx;
using KaNuvRc::RACEstablisherThread;
using KaNuvRc::RCProxyStatus;
using Clock = std::chrono::steady_clock;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Issued as the node's certificate name; the proxy's handshake record is expected to carry it as
// the peer id.
constexpr const char* NodeId = "rcest-node";
// Both the proxy's certificate name and the core id listed for it; an entry with any other core id
// fails the target id check.
constexpr const char* ProxyId = "rcest-proxy";
// The trailing space is part of the prefix: workers are named with a number appended, as in
// "RACEstablisherThread 1", and thread counts match on this prefix.
constexpr const char* WorkerName = "RACEstablisherThread ";

// RcStatusEntry::state is compared as an int, so enum values are converted before comparison.
int State(RCProxyStatus s) { return static_cast<int>(s); }

// Polls the predicate every 2 ms and returns true as soon as it holds. It returns false once the
// deadline has passed; the predicate is checked before the deadline on each pass.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A function-local static, so the PKI is created on first use and shared by every test in the
// process.
KaSecTest::TestPki& Pki() {
    static KaSecTest::TestPki pki;
    return pki;
}

// A port where nothing listens: the socket holds it bound without listening, so that connecting is
// refused and no other test takes the port meanwhile.
class RefusingPort {
public:
    // The zeroed address leaves port 0, so bind lets the kernel choose a free loopback port;
    // getsockname then reads the chosen port back.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Closing the descriptor frees the port. Copying is deleted so that the descriptor is closed
    // only once.
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The proxy of this library's tests over TLS, with the proxy's certificate.
std::unique_ptr<KaNuvRcTest::RcProxy> MakeProxy() {
    // Static, so the proxy certificate is issued once and reused by every proxy these tests
    // create.
    static const KaSecTest::TestPki::Node proxy = Pki().Issue(ProxyId);
    KaNuvRcTest::RcProxySettings settings;
    settings.certificateFile = proxy.certificateFile;
    settings.keyFile = proxy.keyFile;
    settings.caFile = Pki().GetCaFile();
    return std::make_unique<KaNuvRcTest::RcProxy>(settings);
}

std::string Entry(int port, const std::string& coreId = "") {
    return "127.0.0.1:" + std::to_string(port) + (coreId.empty() ? "" : "," + coreId);
}
std::string Key(int port) { return "127.0.0.1:" + std::to_string(port); }

// What each attempt's worker saw as it began: the proxy's key and the worker thread's name.
class Attempts {
public:
    // Installs a process-wide observer that captures this, so the destructor must clear it before
    // the object goes away.
    Attempts() {
        RACEstablisherThread::SetAttemptObserverForTests([this](const KaPaxStr::String_t& key) { Seen(key.Std()); });
    }
    ~Attempts() {
        // Wakes any worker still blocked in Seen before the hook is cleared, so no worker is left
        // waiting on this object.
        Release();
        RACEstablisherThread::SetAttemptObserverForTests({});
    }
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;

    // One observed attempt: the key passed to the observer, the current thread name and the time
    // the observer ran.
    struct Attempt {
        std::string key;
        std::string thread;
        Clock::time_point at;
    };

    // Attempts on `key` wait in the observer until Release.
    void Hold(const std::string& key) {
        // "*" holds every key; any other value holds only attempts on that exact key.
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = key;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    // Returns a copy under the lock, so callers can inspect the attempts while workers keep
    // appending.
    std::vector<Attempt> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }
    size_t Count() { return Get().size(); }
    // Attempts that wait in Hold now.
    int Waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    // Runs on the worker thread. Every attempt is recorded before the hold check, so Count
    // includes attempts that are held.
    void Seen(const std::string& key) {
        std::unique_lock<std::mutex> lock(mutex_);
        attempts_.push_back({key, KaPaxThread::Thread_t::CurrentName().Std(), Clock::now()});
        // Returns at once unless the hold is "*" or names this key.
        if (held_.empty() || (held_ != "*" && held_ != key)) return;
        // waiting_ counts the workers blocked here, which lets tests know that a worker is inside
        // its attempt.
        ++waiting_;
        // Bounded: a test that forgets to release does not hang the worker for ever.
        changed_.wait_for(lock, std::chrono::seconds(30),
                          [&] { return held_.empty() || (held_ != "*" && held_ != key); });
        --waiting_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string held_;
    int waiting_ = 0;
    std::vector<Attempt> attempts_;
};

// A node: a dispatcher serving a TLS server whose reverse-channel settings come from `keys`, and the
// establisher of its administration channels.
class RACEstablisherTest : public ::testing::Test {
protected:
    // The order matters. Held workers are released first so they can finish. The establisher is
    // stopped before the observer is destroyed, because a running worker could still call into it.
    void TearDown() override {
        if (attempts_) attempts_->Release();
        StopEstablisher();
        attempts_.reset();
        if (dispatcher_) dispatcher_->RemoveAllServers();
        // Undoes any shortened back-off a test has set through the test hook.
        RACEstablisherThread::SetBackOffStepForTests(0);
        EXPECT_TRUE(KaNuvTest::ThreadsNamedEnded(WorkerName, 0));
    }

    // The node's SSL keys come from the shared PKI. The dispatcher takes the optional
    // configuration, which one test uses to select pipelining.
    void MakeNode(const Keys& settings, const KaPaxConfig::Configuration_t& dispatcherConfig = {}) {
        static const KaSecTest::TestPki::Node node = Pki().Issue(NodeId);
        Keys keys = {{"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
                     {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
                     {"SSL_CA_CERTIFICATE_FILENAME", Pki().GetCaFile()}};
        server_ = KaNuvServerTest::MakeServer(keys, "rcestnode");
        dispatcher_ = std::make_unique<KaNuvHttp::Dispatcher>(dispatcherConfig, true, false);
        dispatcher_->AddServer(server_, false);
        // The reverse-channel settings reach the server as a change: the dispatcher then hosts no
        // handler of its own, and the establisher under test is the only one.
        KaPaxConfig::Configuration_t rc;
        rc.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
        rc.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
        // The test's settings are set after the defaults, so a test can override them.
        for (const auto& [k, v] : settings) rc.SetAttrValue(k.c_str(), v.c_str());
        server_->RcProxyConfigUpdated(rc);
        // A failing ASSERT here returns only from MakeNode and leaves establisher_ null, and the
        // test then fails on it.
        ASSERT_NE(server_->GetRCConfigObject(), nullptr);
        // The factory hands back a raw pointer, and establisher_ takes ownership of it.
        establisher_.reset(KaNuvRc::RACEstablisherFactory::Create(*dispatcher_, server_));
    }

    // The settings change to `settings`, and the establisher reloads.
    void Reconfigure(const Keys& settings) {
        // Builds a fresh configuration with the same base settings. ReloadConfig runs only after
        // the server holds the change, so the establisher reads the new list.
        KaPaxConfig::Configuration_t rc;
        rc.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
        rc.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
        for (const auto& [k, v] : settings) rc.SetAttrValue(k.c_str(), v.c_str());
        server_->RcProxyConfigUpdated(rc);
        establisher_->ReloadConfig();
    }

    // Does nothing once the establisher is gone. Stop runs before the reset, so the workers end
    // before the establisher is destroyed.
    void StopEstablisher() {
        if (!establisher_) return;
        establisher_->Stop();
        establisher_.reset();
    }

    // Assumes that the factory produced a RACEstablisherEx; the worker count, the state and
    // BindThread are only reached through it.
    RACEstablisherEx* Ex() { return static_cast<RACEstablisherEx*>(establisher_.get()); }
    RcStatusEntry Status(int port) { return establisher_->GetRCChannelStatus(KaPaxStr::String_t(Key(port).c_str())); }
    bool StatusIs(int port, RCProxyStatus state, const std::string& text) {
        const RcStatusEntry s = Status(port);
        return s.state == State(state) && s.text.ToStdString() == text;
    }
    std::string Report(bool verbose) {
        KaPaxIo::CharArrayOutputStream_t out;
        establisher_->GetRCProxyListInfo(out, false, verbose);
        return out.ToCharArray().ToStdString();
    }
    // The node server's own host and port, which the proxy uses as the target when it forwards a
    // request over the channel.
    std::string NodeKey() { return "127.0.0.1:" + std::to_string(server_.GetPort()); }

    // The attempts from now on; it outlives the workers, which TearDown stops first.
    Attempts& Observe() {
        // Must be called before MakeNode and Establish, or the first attempts would go unobserved.
        attempts_ = std::make_unique<Attempts>();
        return *attempts_;
    }

    KaNuvHttp::HttpServer server_;
    std::unique_ptr<KaNuvHttp::Dispatcher> dispatcher_;
    std::unique_ptr<RACEstablisher> establisher_;
    std::unique_ptr<Attempts> attempts_;
};

// Success means three things. The proxy records the handshake as "turned" with the node's id, a
// request forwarded over the channel gets the node's 404, and the report lists the key with its
// core id after a space and a tab.
TEST_F(RACEstablisherTest, OpensTheAdministrationChannelToAProxyWithItsCoreId) {
    auto proxy = MakeProxy();
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), ProxyId)}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return StatusIs(proxy->Port(), RCProxyStatus::Opened, ""); })) << Report(true);
    ASSERT_TRUE(proxy->WaitRecords(1));
    const KaNuvRcTest::RccommRecord record = proxy->Records()[0];
    EXPECT_EQ(record.outcome, "turned");
    EXPECT_EQ(record.peerId, NodeId);
    // The proxy's requests reach the node's server over the channel.
    const std::string answer = proxy->Get(NodeKey(), "/nothing-here");
    EXPECT_EQ(answer.substr(0, 4), "404 ") << answer;
    const std::string report = Report(false);
    EXPECT_NE(report.find(" Opened from 127.0.0.2"), std::string::npos) << report;
    EXPECT_NE(report.find("  " + Key(proxy->Port()) + " \t" + ProxyId + "  "), std::string::npos) << report;
}

// RETRY_INTERVAL is 1 s, so the second attempt must start at least 950 ms after the first; the 50
// ms below a full second allows for timer granularity.
TEST_F(RACEstablisherTest, ARefusedConnectionLeavesTheProxyPendingAndIsTriedAgainAfterTheRetryInterval) {
    RefusingPort refusing;
    Attempts& attempts = Observe();
    MakeNode({{"RC_CHANNELS", Entry(refusing.Port())}, {"RETRY_INTERVAL", "1"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return attempts.Count() >= 2; })) << Report(true);
    const std::vector<Attempts::Attempt> seen = attempts.Get();
    // The second attempt comes a retry interval after the first one ended.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(seen[1].at - seen[0].at).count(), 950);
    // " (2)" is the failure count shown in the report. The status may read Pending between tries,
    // or TryingToConnect if a further attempt has already begun.
    ASSERT_TRUE(WaitFor([&] { return Report(false).find(" (2)") != std::string::npos; })) << Report(true);
    ASSERT_TRUE(WaitFor([&] {
        return StatusIs(refusing.Port(), RCProxyStatus::Pending, "Connection Refused / remote RCProxy not listening") ||
               StatusIs(refusing.Port(), RCProxyStatus::TryingToConnect, "Trying to connect ");
    }));
}

TEST_F(RACEstablisherTest, AProxyWithAnotherCoreIdFailsWithTheFixedTextAndTheFailureEvent) {
    auto proxy = MakeProxy();
    KaNuvServerTest::LogCapture log;
    // The listed core id does not match the proxy's certificate name.
    // GENERATE_KAEVENT_FOR_FAILED_RC_NODES makes the failure also appear as an event in the
    // captured log.
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), "someone-else")}, {"GENERATE_KAEVENT_FOR_FAILED_RC_NODES", "TRUE"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return StatusIs(proxy->Port(), RCProxyStatus::Failed, "TargetID Check Failed"); }))
        << Report(true);
    const std::string verbose = Report(true);
    EXPECT_NE(verbose.find("TargetIDFailureException : Reverse Channel connection to RC Proxy on host failed due to "
                           "authentication. The server's target ID is not specified in the target ID list."),
              std::string::npos)
        << verbose;
    EXPECT_NE(Report(false).find("For more details on failed RCPs"), std::string::npos);
    const std::string event = "failed to establish Reverse Channel connection to RC Proxy '" + Key(proxy->Port()) +
                              "' due to the reason 'TargetID Check Failed'";
    ASSERT_TRUE(WaitFor([&] { return log.All().find(event) != std::string::npos; })) << log.All();
    EXPECT_NE(log.All().find("host '127.0.0.2'"), std::string::npos) << log.All();
    // A failure of that kind is not tried again: the worker leaves.
    ASSERT_TRUE(WaitFor([&] { return Ex()->GetWorkerCount() == 0; }));
}

// With RETRY_RC_FAILED_CONNECTION the same mismatch is tried again instead of failing. The report
// must never show " Failed from ", and the worker stays in order to retry.
TEST_F(RACEstablisherTest, WithRetryOfFailedConnectionsAnotherCoreIdLeavesTheProxyPending) {
    auto proxy = MakeProxy();
    Attempts& attempts = Observe();
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), "someone-else")},
              {"RETRY_RC_FAILED_CONNECTION", "TRUE"},
              {"RETRY_INTERVAL", "1"}});
    establisher_->Establish();
    // Tried again: the failure left the proxy Pending.
    ASSERT_TRUE(WaitFor([&] { return attempts.Count() >= 2; })) << Report(true);
    const std::string verbose = Report(true);
    EXPECT_NE(verbose.find("TargetIDFailureException : Reverse Channel connection"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find(" Failed from "), std::string::npos) << verbose;
    EXPECT_EQ(Ex()->GetWorkerCount(), 1);
}

// MAX_RECONNECT_TRIES 3 gives exactly three attempts before the proxy becomes Failed. The count is
// checked again after the worker leaves, to show that no fourth attempt followed.
TEST_F(RACEstablisherTest, MaxReconnectTriesThreeMakesTheProxyFailedAtTheThirdFailure) {
    RefusingPort refusing;
    Attempts& attempts = Observe();
    MakeNode({{"RC_CHANNELS", Entry(refusing.Port())}, {"RETRY_INTERVAL", "1"}, {"MAX_RECONNECT_TRIES", "3"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return Status(refusing.Port()).state == State(RCProxyStatus::Failed); })) << Report(true);
    EXPECT_EQ(attempts.Count(), 3u);
    const std::string verbose = Report(true);
    EXPECT_NE(verbose.find("Connection Refused / remote RCProxy not listening (3)"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("\n   MAX_RECONNECT_TRIES attempted "), std::string::npos) << verbose;
    ASSERT_TRUE(WaitFor([&] { return Ex()->GetWorkerCount() == 0; }));
    EXPECT_EQ(attempts.Count(), 3u);
}

TEST_F(RACEstablisherTest, RetryOfFailedChannelsMarksThemAndOpensThemAgain) {
    auto proxy = MakeProxy();
    // The gate stands in front of the proxy and refuses connections until SetOpen(true), so the
    // first proxy's first attempt fails.
    KaNuvRcTest::TcpGate gate(proxy->Port());
    RefusingPort other;
    Attempts& attempts = Observe();
    // MAX_RECONNECT_TRIES 0 makes the first failure final, so the gated proxy is Failed after its
    // single attempt.
    MakeNode({{"RC_CHANNELS", Entry(gate.Port(), ProxyId) + ";" + Entry(other.Port())},
              {"MAX_RECONNECT_TRIES", "0"},
              {"RETRY_INTERVAL", "1"}});
    // Nothing has failed yet.
    EXPECT_EQ(establisher_->RetryFailedRAChannels(), RACEstablisher::RetryNothingFailed);
    // The one worker stays on the second proxy while the test looks at the first.
    attempts.Hold(Key(other.Port()));
    establisher_->Establish();
    // The list is tried in order, so by the time the worker is held on the second proxy it has
    // already failed the gated one.
    ASSERT_TRUE(WaitFor([&] { return attempts.Waiting() == 1; })) << Report(true);
    ASSERT_EQ(Status(gate.Port()).state, State(RCProxyStatus::Failed)) << Report(true);
    EXPECT_EQ(establisher_->RetryFailedRAChannels(), RACEstablisher::RetryStarted);
    // The retry resets the failure count, which the report shows as "(0)".
    EXPECT_TRUE(StatusIs(gate.Port(), RCProxyStatus::Pending, "Marked for Connect Retry")) << Report(true);
    EXPECT_NE(Report(false).find("Marked for Connect Retry (0)"), std::string::npos) << Report(false);
    gate.SetOpen(true);
    // With the gate now open, the released worker goes on and opens the gated proxy's channel.
    attempts.Release();
    ASSERT_TRUE(WaitFor([&] { return StatusIs(gate.Port(), RCProxyStatus::Opened, ""); })) << Report(true);
    ASSERT_TRUE(proxy->WaitRecords(1));
    EXPECT_EQ(proxy->Records()[0].outcome, "turned");
}

TEST_F(RACEstablisherTest, OneWorkerTriesThreeProxiesInListOrder) {
    RefusingPort a, b, c;
    Attempts& attempts = Observe();
    std::vector<int> threadCounts;
    // With one worker at most, a single thread named "RACEstablisherThread 1" makes all three
    // attempts in list order.
    MakeNode({{"RC_CHANNELS", Entry(a.Port()) + ";" + Entry(b.Port()) + ";" + Entry(c.Port())},
              {"RC_MAX_WORKER_THREADS", "1"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return attempts.Count() >= 3; })) << Report(true);
    EXPECT_EQ(KaNuvTest::CountThreadsNamed(WorkerName), 1);
    EXPECT_EQ(Ex()->GetWorkerCount(), 1);
    const std::vector<Attempts::Attempt> seen = attempts.Get();
    EXPECT_EQ(seen[0].key, Key(a.Port()));
    EXPECT_EQ(seen[1].key, Key(b.Port()));
    EXPECT_EQ(seen[2].key, Key(c.Port()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i].thread, "RACEstablisherThread 1");
}

TEST_F(RACEstablisherTest, FiveWorkersAtMostWithTwoProxiesMakeTwo) {
    RefusingPort a, b;
    Attempts& attempts = Observe();
    // Holds every attempt, so each worker stays inside its first attempt.
    attempts.Hold("*");
    MakeNode({{"RC_CHANNELS", Entry(a.Port()) + ";" + Entry(b.Port())}, {"RC_MAX_WORKER_THREADS", "5"}});
    establisher_->Establish();
    // Two held workers, one per proxy. The second Establish then adds none: the worker count
    // follows the two proxies and not the maximum of five.
    ASSERT_TRUE(WaitFor([&] { return attempts.Waiting() == 2; })) << Report(true);
    establisher_->Establish();
    EXPECT_EQ(Ex()->GetWorkerCount(), 2);
    EXPECT_EQ(KaNuvTest::CountThreadsNamed(WorkerName), 2);
    std::vector<std::string> names;
    for (const Attempts::Attempt& at : attempts.Get()) names.push_back(at.thread);
    // The order in which the workers start is not fixed, so the names are compared sorted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"RACEstablisherThread 1", "RACEstablisherThread 2"}));
    attempts.Release();
}

TEST_F(RACEstablisherTest, StopDuringTheBackOffOfAnIdleWorkerReturnsAtOnce) {
    RefusingPort refusing;
    // RC_MIN_WORKER_THREADS 1 keeps the worker after the only proxy has failed for good.
    MakeNode({{"RC_CHANNELS", Entry(refusing.Port())}, {"MAX_RECONNECT_TRIES", "0"}, {"RC_MIN_WORKER_THREADS", "1"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return Status(refusing.Port()).state == State(RCProxyStatus::Failed); }));
    // The kept worker finds nothing to do and waits 10 s.
    EXPECT_EQ(Ex()->GetWorkerCount(), 1);
    const auto start = Clock::now();
    StopEstablisher();
    // Half the back-off: a stop that waited it out would take the whole 10 s.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Allows one thread, because the worker may still be ending just after Stop returns.
    EXPECT_EQ(KaNuvTest::CountThreadsNamed(WorkerName) <= 1, true);
}

TEST_F(RACEstablisherTest, StopDuringTheRetryIntervalReturnsAtOnceAndLeavesTheProxyPending) {
    RefusingPort refusing;
    Attempts& attempts = Observe();
    // A 60 s retry interval keeps the worker waiting after the first refusal, while the status
    // reads TryingToConnect.
    MakeNode({{"RC_CHANNELS", Entry(refusing.Port())}, {"RETRY_INTERVAL", "60"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] {
        return attempts.Count() == 1 && Status(refusing.Port()).state == State(RCProxyStatus::TryingToConnect);
    }));
    const auto start = Clock::now();
    establisher_->Stop();
    // Far below the minute of the retry interval, with room for a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // Stopping during the wait puts the proxy back to Pending and makes no further attempt.
    EXPECT_EQ(Status(refusing.Port()).state, State(RCProxyStatus::Pending));
    EXPECT_EQ(attempts.Count(), 1u);
}

// A proxy that takes the connection and then says nothing, or trickles a head that never ends,
// holds the attempt until the client's time-outs; Stop cuts the attempt's socket and returns at
// once, with the workers ended.
class RACEstablisherStallTest : public RACEstablisherTest, public testing::WithParamInterface<bool> {};

TEST_P(RACEstablisherStallTest, StopCutsAnAttemptThatAProxyHolds) {
    // The parameter chooses the stall: true trickles a head that never ends, false says nothing.
    KaNuvRcTest::StallingProxy proxy(GetParam());
    Attempts& attempts = Observe();
    MakeNode({{"RC_CHANNELS", Entry(proxy.Port())}, {"RESPONSE_TIMEOUT", "60"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return attempts.Count() == 1 && proxy.Accepted() == 1; })) << Report(true);
    // Inside the attempt: the connection is taken, and nothing ends it from the proxy's side.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * KaNuvRcTest::StallingProxy::TrickleMs));
    EXPECT_EQ(Status(proxy.Port()).state, State(RCProxyStatus::TryingToConnect));
    const auto start = Clock::now();
    establisher_->Stop();
    // Far below the minute of the response time-out that holds the attempt.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(KaNuvTest::ThreadsNamedEnded(WorkerName, 0));
    EXPECT_EQ(attempts.Count(), 1u);
}

// Names the two instances after the stall they exercise instead of after the parameter's index.
INSTANTIATE_TEST_SUITE_P(Proxy, RACEstablisherStallTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "TricklesItsHead" : "SaysNothing");
});

TEST_F(RACEstablisherTest, ABrokenChannelMadePendingIsEstablishedAgainByANewWorker) {
    auto proxy = MakeProxy();
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), ProxyId)}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return StatusIs(proxy->Port(), RCProxyStatus::Opened, ""); })) << Report(true);
    // Nothing pending: with the default bounds the worker leaves.
    ASSERT_TRUE(WaitFor([&] { return Ex()->GetWorkerCount() == 0; }));
    ASSERT_TRUE(KaNuvTest::ThreadsNamedEnded(WorkerName, 0));
    RcStatusEntry broken;
    broken.state = State(RCProxyStatus::Pending);
    broken.text = KaPaxArray::CharArray_t("CONNECTION BROKEN");
    // Succeeds because the key is listed and no attempt is running on it. This stands in for a
    // report that the channel broke.
    ASSERT_TRUE(establisher_->SetRCChannelStatus(KaPaxStr::String_t(Key(proxy->Port()).c_str()), broken));
    EXPECT_TRUE(StatusIs(proxy->Port(), RCProxyStatus::Pending, "CONNECTION BROKEN"));
    // No worker is alive, so this Establish starts a new one; the proxy's second handshake record
    // shows the channel was opened again.
    establisher_->Establish();
    ASSERT_TRUE(proxy->WaitRecords(2));
    ASSERT_TRUE(WaitFor([&] { return StatusIs(proxy->Port(), RCProxyStatus::Opened, ""); })) << Report(true);
}

TEST_F(RACEstablisherTest, AProxyDroppedDuringItsAttemptIsRemovedAndItsNewChannelClosed) {
    auto proxy = MakeProxy();
    Attempts& attempts = Observe();
    // Holds the worker inside the attempt so the list can change under it.
    attempts.Hold(Key(proxy->Port()));
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), ProxyId)}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return attempts.Waiting() == 1; }));
    // An empty list drops the proxy while its attempt runs, and the entry is kept as ToBeRemoved
    // until the attempt ends.
    Reconfigure({{"RC_CHANNELS", ""}});
    EXPECT_EQ(Status(proxy->Port()).state, State(RCProxyStatus::ToBeRemoved)) << Report(true);
    attempts.Release();
    // When the attempt ends the entry is gone, and the lookup gives the unknown-proxy text.
    ASSERT_TRUE(WaitFor([&] { return StatusIs(proxy->Port(), RCProxyStatus::Failed, "Not found / Unknown Proxy "); }))
        << Report(true);
    ASSERT_TRUE(proxy->WaitRecords(1));
    // The channel that the attempt opened was closed again.
    ASSERT_TRUE(WaitFor([&] { return proxy->Get(NodeKey(), "/").substr(0, 1) == "<"; }));
}

// Dropped during its attempt and listed again before the attempt ends, the proxy stays: the
// attempt's channel is its channel.
TEST_F(RACEstablisherTest, AProxyListedAgainDuringItsAttemptStaysWithTheChannelItOpened) {
    auto proxy = MakeProxy();
    Attempts& attempts = Observe();
    attempts.Hold(Key(proxy->Port()));
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), ProxyId)}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return attempts.Waiting() == 1; }));
    Reconfigure({{"RC_CHANNELS", ""}});
    EXPECT_EQ(Status(proxy->Port()).state, State(RCProxyStatus::ToBeRemoved)) << Report(true);
    // Listing the proxy again while the attempt is still held restores it as TryingToConnect
    // instead of starting a second attempt.
    Reconfigure({{"RC_CHANNELS", Entry(proxy->Port(), ProxyId)}});
    EXPECT_TRUE(StatusIs(proxy->Port(), RCProxyStatus::TryingToConnect, "Trying to connect ")) << Report(true);
    attempts.Release();
    ASSERT_TRUE(WaitFor([&] { return Status(proxy->Port()).state == State(RCProxyStatus::Opened); })) << Report(true);
    ASSERT_TRUE(proxy->WaitRecords(1));
    // The channel serves the proxy (an answer, not "<no channel>" or a failure).
    std::string answer;
    EXPECT_TRUE(WaitFor([&] { return (answer = proxy->Get(NodeKey(), "/")).substr(0, 1) != "<"; })) << answer;
    EXPECT_EQ(attempts.Count(), 1u);
}

TEST_F(RACEstablisherTest, UnknownKeysAreReportedAsSuch) {
    // With an empty list every key is unknown. The port-0 key and "nohost:1" both get Failed with
    // the fixed text, and setting a status for an unknown key returns false.
    MakeNode({{"RC_CHANNELS", ""}});
    EXPECT_TRUE(StatusIs(0, RCProxyStatus::Failed, "Not found / Unknown Proxy "));
    const RcStatusEntry unknown = establisher_->GetRCChannelStatus(KaPaxStr::String_t("nohost:1"));
    EXPECT_EQ(unknown.state, State(RCProxyStatus::Failed));
    EXPECT_EQ(unknown.text.ToStdString(), "Not found / Unknown Proxy ");
    EXPECT_FALSE(establisher_->SetRCChannelStatus(KaPaxStr::String_t("nohost:1"), unknown));
    // Stop with no worker returns at once.
    const auto start = Clock::now();
    StopEstablisher();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RACEstablisherTest, AStatusReportedWhileAnAttemptRunsIsLeftToTheAttempt) {
    RefusingPort refusing;
    Attempts& attempts = Observe();
    attempts.Hold(Key(refusing.Port()));
    MakeNode({{"RC_CHANNELS", Entry(refusing.Port())}, {"RETRY_INTERVAL", "60"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return attempts.Waiting() == 1; }));
    RcStatusEntry broken;
    broken.state = State(RCProxyStatus::Pending);
    broken.text = KaPaxArray::CharArray_t("CONNECTION BROKEN");
    // Made Pending now, the proxy could be taken by a second worker or dropped while the attempt
    // still works on it.
    EXPECT_FALSE(establisher_->SetRCChannelStatus(KaPaxStr::String_t(Key(refusing.Port()).c_str()), broken));
    EXPECT_TRUE(StatusIs(refusing.Port(), RCProxyStatus::TryingToConnect, "Trying to connect "));
    attempts.Release();
    // After the release the attempt records its own refusal, shown as " (1)", and no second
    // attempt follows.
    ASSERT_TRUE(WaitFor([&] { return attempts.Count() == 1 && Report(false).find(" (1)") != std::string::npos; }));
}

TEST_F(RACEstablisherTest, AStoppedEstablisherStartsNoWorker) {
    RefusingPort refusing;
    Attempts& attempts = Observe();
    MakeNode({{"RC_CHANNELS", Entry(refusing.Port())}});
    // After Stop, Establish starts nothing: the state stays Stopping and no attempt is observed.
    establisher_->Stop();
    establisher_->Establish();
    EXPECT_EQ(Ex()->GetWorkerCount(), 0);
    EXPECT_EQ(Ex()->GetState(), RACEstablisherEx::State::Stopping);
    EXPECT_EQ(KaNuvTest::CountThreadsNamed(WorkerName), 0);
    EXPECT_EQ(attempts.Count(), 0u);
}

TEST_F(RACEstablisherTest, AChannelThatAPipeliningDispatcherCannotServeIsClosedAndTheProxyFailed) {
    auto proxy = MakeProxy();
    KaPaxConfig::Configuration_t pipelining;
    // A dispatcher configured for pipelining cannot take the channel. The proxy becomes Failed
    // with that text, and the channel is closed.
    pipelining.SetAttrValue("OPTIMIZATION", "pipelining");
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), ProxyId)}}, pipelining);
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] {
        return StatusIs(proxy->Port(), RCProxyStatus::Failed, "Dispatcher Cannot Serve Channel");
    })) << Report(true);
    // The proxy saw the handshake (whether its turn-around check ended before the close or not).
    ASSERT_TRUE(proxy->WaitRecords(1));
    // Nobody would answer on that channel: it is closed.
    ASSERT_TRUE(WaitFor([&] { return proxy->Get(NodeKey(), "/").substr(0, 1) == "<"; }));
}

TEST_F(RACEstablisherTest, AKeptIdleWorkerTakesAProxyThatBecamePendingWhenItsWaitEnds) {
    // Shortens the kept worker's idle wait through the test hook, so the Pending proxy is taken
    // soon. TearDown resets it.
    RACEstablisherThread::SetBackOffStepForTests(200);
    auto proxy = MakeProxy();
    Attempts& attempts = Observe();
    MakeNode({{"RC_CHANNELS", Entry(proxy->Port(), ProxyId)}, {"RC_MIN_WORKER_THREADS", "1"}});
    establisher_->Establish();
    ASSERT_TRUE(WaitFor([&] { return StatusIs(proxy->Port(), RCProxyStatus::Opened, ""); })) << Report(true);
    // Nothing pending, but the minimum keeps the worker.
    EXPECT_EQ(Ex()->GetWorkerCount(), 1);
    RcStatusEntry broken;
    broken.state = State(RCProxyStatus::Pending);
    broken.text = KaPaxArray::CharArray_t("CONNECTION BROKEN");
    ASSERT_TRUE(establisher_->SetRCChannelStatus(KaPaxStr::String_t(Key(proxy->Port()).c_str()), broken));
    // At the maximum already: no second worker; the kept one takes it after its wait.
    establisher_->Establish();
    EXPECT_EQ(Ex()->GetWorkerCount(), 1);
    ASSERT_TRUE(proxy->WaitRecords(2));
    ASSERT_TRUE(WaitFor([&] { return StatusIs(proxy->Port(), RCProxyStatus::Opened, ""); })) << Report(true);
    const std::vector<Attempts::Attempt> seen = attempts.Get();
    ASSERT_EQ(seen.size(), 2u);
    // The second attempt runs on the same kept thread, which confirms that no new worker was
    // started.
    EXPECT_EQ(seen[1].thread, "RACEstablisherThread 1");
    EXPECT_EQ(KaNuvTest::CountThreadsNamed(WorkerName), 1);
}

// The texts Join traces, entry and exit on the method tracer, while the tracer is fully enabled.
std::vector<std::string> JoinTraces(RACEstablisherThread& worker) {
    // Saves the method tracer's mask, enables every bit while Join runs, and restores the mask
    // afterwards. Only the captured lines that name Join are kept.
    KaPaxTrc::TraceObj_t& tracer = KaNuvCore::Tracer::GetRcProcTracer();
    const unsigned saved = tracer.GetMask();
    tracer.SetMask(0xFFFFFFFFu);
    std::vector<std::string> texts;
    {
        KaPaxTrc::TraceCapture_t capture;
        worker.Join();
        for (const auto& line : capture.Lines())
            if (line.text.find("RACEstablisherThread::Join()") != std::string::npos) texts.push_back(line.text);
    }
    tracer.SetMask(saved);
    return texts;
}

TEST_F(RACEstablisherTest, JoinOnlyTracesAndTheWorkerGoesOnUntilItsEstablisherStops) {
    RefusingPort refusing;
    Attempts& attempts = Observe();
    MakeNode({{"RC_CHANNELS", Entry(refusing.Port())}, {"RETRY_INTERVAL", "1"}});
    // A worker of the test's own, bound to the establisher by its constructor; the establisher's Stop
    // in TearDown ends it as any other.
    auto* worker = new RACEstablisherThread(Ex(), *dispatcher_, server_);
    const std::vector<std::string> traced{"Entering RACEstablisherThread::Join()",
                                          "Leaving RACEstablisherThread::Join()"};
    // Before the thread starts, Join only traces its entry and exit, and it does not request a
    // stop.
    EXPECT_EQ(JoinTraces(*worker), traced);
    EXPECT_FALSE(worker->IsStopRequested());
    EXPECT_FALSE(Ex()->BindThread(worker)) << "still bound";
    KaPaxThread::Thread_t thread((std::string(WorkerName) + "1").c_str());
    thread.Start(worker);
    ASSERT_TRUE(WaitFor([&] { return attempts.Count() >= 1; })) << Report(true);
    // Joined while it runs: the worker neither stops nor waits, and tries the proxy again after the
    // retry interval.
    EXPECT_EQ(JoinTraces(*worker), traced);
    ASSERT_TRUE(WaitFor([&] { return attempts.Count() >= 2; })) << Report(true);
    // The second attempt runs on the test's own thread, which shows that Join left the worker
    // running.
    EXPECT_EQ(attempts.Get()[1].thread, std::string(WorkerName) + "1");
}

}  // namespace
