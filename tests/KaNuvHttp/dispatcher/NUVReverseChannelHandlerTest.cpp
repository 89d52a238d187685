/*
 * Tests the reverse-channel handler against a fake establisher, so no channel is ever opened. Each
 * establisher writes its calls into a Log owned by the fixture, so the counts can still be read
 * after the handler has deleted it. The fixture's maker picks the first or the second Log by the
 * server's port. The tests check which servers the handler keeps, when it makes, starts, reloads,
 * stops and deletes establishers, and how it answers retries, status reports and report requests.
 * They also check that a Stop in progress holds no lock other calls need, and how the static
 * target-list parser splits its input.
 */
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvRc/RACEstablisher.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvHttp::HttpServer;
using KaNuvHttp::NUVReverseChannelHandler;
using KaNuvServerTest::MakeServer;

// The tests pass "true" or "false" as the enabled text; the bind address is the same for every
// call.
KaPaxConfig::Configuration_t Channels(const char* enabled) {
    return KaNuvDisTest::ReverseChannelConfig(enabled, "127.0.0.2");
}

// An establisher that records what the handler asks of it.
class FakeEstablisher : public KaNuvRc::RACEstablisher {
public:
    // Counters are atomic because the threaded tests update them from several threads at once, and
    // from Stop running on another thread.
    struct Log {
        std::atomic<int> made{0};
        std::atomic<int> establish{0};
        std::atomic<int> stop{0};
        std::atomic<int> reload{0};
        std::atomic<int> deleted{0};
        std::atomic<int> deletedUnstopped{0};
        // The initial value is what the tests expect the handler to turn into
        // CBProcessNothingChanged; RetryStarted turns into CBProcessOk.
        std::atomic<int> retry{KaNuvRc::RACEstablisher::RetryNothingFailed};
        // The one proxy key SetRCChannelStatus accepts, so a status for any other key is reported
        // as unknown.
        std::string knownKey = "proxy:443";
        std::string report = "report\n";
        // While set, Stop waits until it is cleared.
        std::atomic<bool> holdStop{false};
        // Set as soon as Stop is entered, so a test can wait until a removal is inside Stop before
        // it makes other calls.
        std::atomic<bool> inStop{false};
    };
    explicit FakeEstablisher(Log& log) : log_(log) { ++log_.made; }
    // A deletion with no Stop before it is counted on its own, so tests can require that every
    // establisher was stopped first.
    ~FakeEstablisher() override {
        if (!stopped_) ++log_.deletedUnstopped;
        ++log_.deleted;
    }
    void Establish() override { ++log_.establish; }
    // While holdStop is set, Stop polls every millisecond for up to ten seconds, so a test that
    // never clears it still ends. The stop is counted only after the wait.
    void Stop() override {
        log_.inStop = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log_.holdStop && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++log_.stop;
        stopped_ = true;
    }
    // The output is the log's report, then the mode words. For example, report "first\n" with html
    // true and verbose false writes "first\nhtml brief\n".
    void GetRCProxyListInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) override {
        const std::string text = log_.report + (html ? "html " : "text ") + (verbose ? "verbose\n" : "brief\n");
        out.Write(text.data(), static_cast<int>(text.size()));
    }
    bool ReloadConfig() override {
        ++log_.reload;
        return true;
    }
    // The status value is ignored; only the key decides the result.
    bool SetRCChannelStatus(KaPaxStr::String_t key, KaNuvHttp::RcStatusEntry) override {
        return key.Std() == log_.knownKey;
    }
    KaNuvHttp::RcStatusEntry GetRCChannelStatus(KaPaxStr::String_t) override { return {}; }
    int RetryFailedRAChannels() override { return log_.retry; }

private:
    Log& log_;
    // Atomic because Stop and the destructor may run on different threads.
    std::atomic<bool> stopped_{false};
};

class NUVReverseChannelHandlerTest : public ::testing::Test {
protected:
    // Set before any test runs, so every establisher this handler makes is a FakeEstablisher.
    NUVReverseChannelHandlerTest() { handler.SetEstablisherMaker(maker); }

    KaNuvServerTest::ConfigKeys keys;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    HttpServer first = MakeServer();
    HttpServer second = MakeServer();
    FakeEstablisher::Log firstLog;
    FakeEstablisher::Log secondLog;
    // The first server's port selects firstLog; a server with any other port goes to secondLog.
    NUVReverseChannelHandler::EstablisherMaker maker = [this](const KaNuvHttp::Dispatcher&, const HttpServer& server) {
        return new FakeEstablisher(server->GetPort() == first->GetPort() ? firstLog : secondLog);
    };
    // Declared last, so it is built after the dispatcher it refers to and destroyed before the
    // logs that its establishers' destructors still write to.
    NUVReverseChannelHandler handler{dispatcher};
};

TEST_F(NUVReverseChannelHandlerTest, IsAThreadAwareStreamingHandlerOfTheReverseChannelPath) {
    EXPECT_STREQ(handler.GetURI(), "/com.qx.ka.nuv.rcserver/");
    EXPECT_TRUE(handler.GetThreadAwareFlag());
    EXPECT_FALSE(handler.GetMemoryBasedFlag());
    EXPECT_EQ(handler.GetServerCount(), 0);
}

// Adding a server twice or removing it twice leaves the count as if it were done once.
TEST_F(NUVReverseChannelHandlerTest, EachServerIsManagedOnce) {
    handler.AddServer(first);
    handler.AddServer(first);
    EXPECT_EQ(handler.GetServerCount(), 1);
    handler.AddServer(second);
    EXPECT_EQ(handler.GetServerCount(), 2);
    handler.RemoveServer(first);
    handler.RemoveServer(first);
    EXPECT_EQ(handler.GetServerCount(), 1);
    // A copy starts without servers.
    NUVReverseChannelHandler copy(handler);
    EXPECT_EQ(copy.GetServerCount(), 0);
    EXPECT_STREQ(copy.GetURI(), "/com.qx.ka.nuv.rcserver/");
}

TEST_F(NUVReverseChannelHandlerTest, ConfigurationAddsAndRemovesTheServer) {
    EXPECT_TRUE(handler.ConfigUpdated(Channels("false"), first));
    EXPECT_EQ(handler.GetServerCount(), 0);
    // Enabling the server adds it, and the new establisher is started once.
    EXPECT_TRUE(handler.ConfigUpdated(Channels("true"), first));
    EXPECT_EQ(handler.GetServerCount(), 1);
    EXPECT_EQ(firstLog.establish, 1);
    // Unchanged: nothing to do.
    EXPECT_TRUE(handler.ConfigUpdated(Channels("true"), first));
    EXPECT_EQ(handler.GetServerCount(), 1);
    EXPECT_EQ(firstLog.reload, 0);
    // Changed and enabled: the establisher reloads.
    KaPaxConfig::Configuration_t more = Channels("true");
    // Changing RC_CHANNELS makes this configuration differ from the last one, so the same
    // establisher reloads instead of a new one being made.
    more.SetAttrValue("RC_CHANNELS", "proxy.example:443");
    EXPECT_TRUE(handler.ConfigUpdated(more, first));
    EXPECT_EQ(firstLog.reload, 1);
    EXPECT_EQ(firstLog.made, 1);
    // Disabled: the server goes, its establisher stopped and deleted.
    EXPECT_TRUE(handler.ConfigUpdated(Channels("false"), first));
    EXPECT_EQ(handler.GetServerCount(), 0);
    EXPECT_EQ(firstLog.stop, 1);
    EXPECT_EQ(firstLog.deleted, 1);
}

// The server is found only by an exact match of its resource group text.
TEST_F(NUVReverseChannelHandlerTest, RetryFindsTheServerByItsResourceGroup) {
    const KaPaxArray::CharArray_t group = first->GetConfigObject()->GetResourceGroup();
    EXPECT_EQ(handler.RetryFailedRCPConnections(group), KaNuvCb::CBProcessNoServer);
    handler.AddServer(first);
    EXPECT_EQ(handler.RetryFailedRCPConnections(group), KaNuvCb::CBProcessNothingChanged);
    EXPECT_EQ(handler.RetryFailedRCPConnections(KaPaxArray::CharArray_t("other")), KaNuvCb::CBProcessNoServer);
    // The whole text: a group that only ends like it is another.
    const std::string longer = "X" + std::string(group.c_str());
    EXPECT_EQ(handler.RetryFailedRCPConnections(KaPaxArray::CharArray_t(longer.c_str())), KaNuvCb::CBProcessNoServer);
}

TEST_F(NUVReverseChannelHandlerTest, StatusOfAServerNotManagedIsNotTaken) {
    EXPECT_FALSE(handler.UpdateRCStatus(first, KaPaxStr::String_t("proxy:443"),
                                        {KaNuvHttp::RcStatusEntry::Pending, "CONNECTION BROKEN"}));
}

using NUVReverseChannelEstablisherTest = NUVReverseChannelHandlerTest;

// The second AddServer makes no second establisher, and after removal CreateAdminConnections finds
// nothing to start.
TEST_F(NUVReverseChannelEstablisherTest, AServerGetsOneEstablisherStartedAndStoppedBeforeItGoes) {
    handler.AddServer(first);
    handler.AddServer(first);
    EXPECT_EQ(firstLog.made, 1);
    EXPECT_EQ(firstLog.establish, 1);
    handler.RemoveServer(first);
    EXPECT_EQ(firstLog.stop, 1);
    EXPECT_EQ(firstLog.deleted, 1);
    handler.RemoveServer(first);
    EXPECT_EQ(firstLog.stop, 1);
    handler.CreateAdminConnections(first);
    EXPECT_EQ(firstLog.establish, 1);
}

// The handler goes out of scope at the closing brace, while both servers are still added.
TEST_F(NUVReverseChannelEstablisherTest, TheHandlersEndStopsAndDeletesTheEstablishersLeft) {
    {
        NUVReverseChannelHandler own(dispatcher);
        own.SetEstablisherMaker(maker);
        own.AddServer(first);
        own.AddServer(second);
    }
    EXPECT_EQ(firstLog.stop, 1);
    EXPECT_EQ(firstLog.deleted, 1);
    EXPECT_EQ(secondLog.stop, 1);
    EXPECT_EQ(secondLog.deleted, 1);
}

// Establish is counted once at AddServer and once more for the broken channel of the known key;
// the unknown key starts nothing.
TEST_F(NUVReverseChannelEstablisherTest, ABrokenChannelOfAKnownProxyIsEstablishedAgain) {
    EXPECT_FALSE(handler.UpdateRCStatus(first, "proxy:443", {KaNuvHttp::RcStatusEntry::Pending, "CONNECTION BROKEN"}));
    handler.AddServer(first);
    EXPECT_TRUE(handler.UpdateRCStatus(first, "proxy:443", {KaNuvHttp::RcStatusEntry::Pending, "CONNECTION BROKEN"}));
    EXPECT_EQ(firstLog.establish, 2);
    EXPECT_FALSE(handler.UpdateRCStatus(first, "other:443", {KaNuvHttp::RcStatusEntry::Pending, "CONNECTION BROKEN"}));
    EXPECT_EQ(firstLog.establish, 2);
}

// The retry result follows the establisher's return value: RetryStarted gives CBProcessOk.
TEST_F(NUVReverseChannelEstablisherTest, RetryAnswersForTheFirstServerOfTheResourceGroup) {
    const KaPaxArray::CharArray_t group = first->GetConfigObject()->GetResourceGroup();
    handler.AddServer(first);
    EXPECT_EQ(handler.RetryFailedRCPConnections(group), KaNuvCb::CBProcessNothingChanged);
    firstLog.retry = KaNuvRc::RACEstablisher::RetryStarted;
    EXPECT_EQ(handler.RetryFailedRCPConnections(group), KaNuvCb::CBProcessOk);
    EXPECT_EQ(handler.RetryFailedRCPConnections(KaPaxArray::CharArray_t("other")), KaNuvCb::CBProcessNoServer);
}

TEST_F(NUVReverseChannelEstablisherTest, TheReportIsEachServersInServerOrder) {
    firstLog.report = "first\n";
    secondLog.report = "second\n";
    // Servers are added in reverse order, yet the expected text follows port order, so the order
    // the servers were added does not decide the report.
    handler.AddServer(second);
    handler.AddServer(first);
    KaPaxIo::CharArrayOutputStream_t out;
    handler.WriteServerInfo(out, true, false);
    const std::string byPort = first.GetPort() < second.GetPort() ? "first\nhtml brief\nsecond\nhtml brief\n"
                                                                  : "second\nhtml brief\nfirst\nhtml brief\n";
    EXPECT_EQ(std::string(out.GetData(), static_cast<size_t>(out.GetLength())), byPort);
}

// The handler's lock guards its list alone: a server that is being stopped keeps nobody waiting.
TEST_F(NUVReverseChannelEstablisherTest, AStopInProgressBlocksNoOtherCall) {
    handler.AddServer(first);
    handler.AddServer(second);
    firstLog.holdStop = true;
    // This removal blocks inside Stop until holdStop is cleared.
    auto removal = std::async(std::launch::async, [&] { handler.RemoveServer(first); });
    // Other calls start only once Stop is under way, so they overlap with it.
    ASSERT_TRUE(KaNuvDisTest::WaitFor([&] { return firstLog.inStop.load(); }));
    auto others = std::async(std::launch::async, [&] {
        const bool known =
            handler.UpdateRCStatus(second, "proxy:443", {KaNuvHttp::RcStatusEntry::Pending, "CONNECTION BROKEN"});
        KaPaxIo::CharArrayOutputStream_t out;
        handler.WriteServerInfo(out, false, true);
        // The count is already 1 because the first server left the list before its Stop began.
        return known && handler.GetServerCount() == 1;
    });
    // Five seconds is less than Stop's ten-second limit, so a call waiting for the removal shows
    // up as not ready.
    const bool unblocked = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Cleared before get, so the removal ends now and not at Stop's deadline.
    firstLog.holdStop = false;
    removal.get();
    EXPECT_TRUE(unblocked);
    EXPECT_TRUE(others.get());
    EXPECT_EQ(firstLog.deleted, 1);
}

// Eight threads add, remove, report on and break the channels of two servers at once; every
// establisher made is stopped before it is deleted, and none outlives the handler.
TEST_F(NUVReverseChannelEstablisherTest, ConcurrentCallsLeaveEveryEstablisherStoppedAndDeleted) {
    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    const KaPaxArray::CharArray_t group = first->GetConfigObject()->GetResourceGroup();
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads use the first server and even threads the second.
            const HttpServer& server = t % 2 ? first : second;
            for (int i = 0; i < Rounds; ++i) {
                // The thread number offsets the rotation, so in any round the eight threads run
                // different operations.
                switch ((t + i) % 6) {
                    case 0: handler.AddServer(server); break;
                    case 1: handler.RemoveServer(server); break;
                    case 2:
                        (void)handler.UpdateRCStatus(server, "proxy:443",
                                                     {KaNuvHttp::RcStatusEntry::Pending, "CONNECTION BROKEN"});
                        break;
                    case 3: (void)handler.RetryFailedRCPConnections(group); break;
                    case 4: {
                        KaPaxIo::CharArrayOutputStream_t out;
                        handler.WriteServerInfo(out, (i & 1) != 0, true);
                        break;
                    }
                    default: (void)handler.GetServerCount(); break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Clears whatever the threads left, so every establisher made has been stopped and deleted
    // before the counts are compared.
    handler.RemoveServer(first);
    handler.RemoveServer(second);
    EXPECT_EQ(handler.GetServerCount(), 0);
    for (FakeEstablisher::Log* log : {&firstLog, &secondLog}) {
        EXPECT_GT(log->made, 0);
        EXPECT_EQ(log->deleted, log->made);
        EXPECT_EQ(log->stop, log->made);
        EXPECT_EQ(log->deletedUnstopped, 0);
    }
}

// The target list of a data-channel request: pieces between ";", trimmed.
TEST(NUVReverseChannelHandlerTargets, SplitsTheListAtSemicolons) {
    struct Row {
        const char* list;
        std::vector<std::string> uris;
    };
    // The rows show that empty pieces between semicolons are kept, a trailing empty piece is
    // dropped, tabs and spaces are trimmed, and blank input gives nothing or a single empty entry.
    const Row rows[] = {
        {"a;b; c ;", {"a", "b", "c"}},      {";;x", {"", "", "x"}}, {"", {}}, {" ", {""}},
        {"http://h:1/p", {"http://h:1/p"}}, {"\ta ; ;", {"a", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        // Four slots are more than any row needs, so no row is cut short.
        KaPaxNet::URI_t uris[4];
        ASSERT_EQ(NUVReverseChannelHandler::CreateTargetUri(row.list, uris, 4), static_cast<int>(row.uris.size()));
        for (size_t i = 0; i < row.uris.size(); ++i) EXPECT_EQ(uris[i].ToString().Std(), row.uris[i]) << i;
    }
}

TEST(NUVReverseChannelHandlerTargets, StoresNoMoreThanTheArrayHolds) {
    KaPaxNet::URI_t uris[2] = {KaPaxNet::URI_t("keep:0"), KaPaxNet::URI_t("keep:1")};
    // The return value counts every piece, four here, but only one is stored; the second slot
    // keeps its old value.
    EXPECT_EQ(NUVReverseChannelHandler::CreateTargetUri("a;b;c;d", uris, 1), 4);
    EXPECT_EQ(uris[0].ToString().Std(), "a");
    EXPECT_EQ(uris[1].ToString().Std(), "keep:1");
    // A null list yields no pieces.
    EXPECT_EQ(NUVReverseChannelHandler::CreateTargetUri(nullptr, uris, 2), 0);
}

}  // namespace
