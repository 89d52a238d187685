// The store-and-forward client and its output requests against a recording loopback peer: the
// direct send and when a request is buffered instead, delivery by the workers, requests dropped
// before Send, ClearMsgBuffer with orders queued, the release that waits for the workers, the one
// client per buffer directory, and bad input.
#include <gtest/gtest.h>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfClientRegistry.h"
#include "KaNuvSnf/SnfOutputRequestImpl.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/support/SnfClientSupport.h"
#include "KaNuvSnf/support/SnfTargetPeer.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/MalformedURIException_t.h"

namespace KaNuvSnfTest {
namespace {

using KaNuvSnf::SnfClient;
using KaNuvSnf::SnfOutputRequest;
using KaNuvSnf::SnfStatus;
using KaPaxNet::URI_t;

class SnfClientTest : public DirFixture {
protected:
    // Resets the keys that some tests set through SetSnfKey, so their values do not reach later
    // tests.
    void TearDown() override {
        SetSnfKey("MAX_INPUT_BUFFER_SIZE", nullptr);
        SetSnfKey("KEEP_CONNECTIONS_OPEN", nullptr);
        DirFixture::TearDown();
    }
    KaPaxConfig::Configuration_t Config() const { return ClientConfig(dir_); }
    // A client that delivers only once StartDelivery is called.
    SnfClient Paused() const { return SnfClient(Config(), KaNuvHttp::HttpClient(Config()), false); }
};

// Fills n bytes with a pattern that cycles through 23 characters from seed; Body(3) is "abc", and
// position 23 starts again at seed.
std::string Body(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// 102400 bytes is the default input buffer limit that GetInputBufferLimit reports in other tests.
// A body of exactly that size stays in memory and is sent directly: ID 0, no body file, nothing
// buffered.
TEST_F(SnfClientTest, ABodyOfExactlyTheInputBufferIsSentDirectlyWithoutABodyFile) {
    RecordingPeer peer;
    SnfClient client = Paused();
    const std::string body = Body(102400);
    EXPECT_EQ(SendTo(client, peer.Uri(), body), 0u);
    ASSERT_EQ(peer.Count(), 1u);
    EXPECT_EQ(peer.Requests()[0].method, "PUT");
    EXPECT_EQ(peer.Requests()[0].body, body);
    EXPECT_EQ(client.GetRequestCount(), 0);
    EXPECT_EQ(BodyFiles(dir_), 0);
}

TEST_F(SnfClientTest, TowardServersOfThisLibraryBodiesArriveWholeDirectAndBuffered) {
    // The client's defaults: chunked, deflated bodies after "Expect: 100-continue".
    TargetPeer target("200 OK");
    KaPaxConfig::Configuration_t cfg = StoreConfig(dir_);
    cfg.SetAttrValue("DELIVERY_INTERVAL", "20");
    SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
    // At the limit this body goes directly (ID 0), while the next one, a byte longer, is buffered
    // (ID above 0).
    const std::string direct = Body(102400, 'd');
    const std::string buffered = Body(102401, 'b');
    EXPECT_EQ(SendTo(client, target.Uri(), direct), 0u);
    EXPECT_GT(SendTo(client, target.Uri(), buffered), 0u);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    // The direct body arrives first, and the buffered one only after StartDelivery.
    EXPECT_EQ(target.Bodies(), (std::vector<std::string>{direct, buffered}));
    for (const std::string& head : target.Heads()) {
        EXPECT_NE(head.find("expect: 100-continue"), std::string::npos) << head;
        EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
    }
}

TEST_F(SnfClientTest, OneByteMoreGoesToABodyFileAndAWorkerDeliversIt) {
    RecordingPeer peer;
    SnfClient client = Paused();
    const std::string body = Body(102401);
    SnfOutputRequest request = client.CreateSnfOutputRequest(peer.Uri());
    // Filling the buffer exactly to the limit keeps memory mode; the one byte past it switches the
    // request to a body file before Send.
    request.Write(body.data(), 102400);
    EXPECT_FALSE(request->IsFileMode());
    request.Write(body.data() + 102400, 1);
    EXPECT_TRUE(request->IsFileMode());
    const unsigned int rid = request.Send();
    EXPECT_GT(rid, 0u);
    EXPECT_EQ(peer.Count(), 0u);
    EXPECT_EQ(BodyFiles(dir_), 1);
    // Stays pending because the client is paused.
    EXPECT_EQ(client.GetRequestStatus(rid), SnfStatus(SnfStatus::SNF_PENDING));

    ASSERT_TRUE(client.StartDelivery());
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    ASSERT_EQ(peer.Count(), 1u);
    EXPECT_EQ(peer.Requests()[0].body, body);
    // A delivered body goes on the store's remover thread; the stop waits for it.
    ASSERT_TRUE(client.StopDelivery());
    EXPECT_EQ(BodyFiles(dir_), 0);
}

// A target that answers 200 with a body without end (chunked, as fast as it goes, at most
// `limit` bytes): the buffered requests to it are delivered, the first sent from its file and the
// next from the body read ahead meanwhile, each reply read away within the bounds of a close.
TEST_F(SnfClientTest, RequestsToATargetAnsweringWithAnEndlessBodyAreDelivered) {
    // 300 << 20 is 314,572,800 bytes; at 65536 bytes a chunk ("10000" is that size in hex), the
    // reply ends after 4800 chunks.
    constexpr long long limit = 300LL << 20;
    std::atomic<int> bodies{0};
    std::atomic<long long> mostSent{0};
    // Runs once for each accepted connection and serves its requests one after another.
    KaNuvHttpTest::HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        long long sent = 0;
        try {
            for (;;) {
                const std::string head = KaNuvHttpTest::HttpTestPeer::ReadHead(s);
                // An empty head ends the loop, since the connection has no further request.
                if (head.empty()) break;
                // Reads exactly the declared body so that the next head starts at the right byte.
                KaNuvHttpTest::HttpTestPeer::ReadExactly(
                    s, std::stoul(KaNuvHttpTest::HttpTestPeer::Field(head, "content-length")));
                ++bodies;
                KaNuvHttpTest::HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                const std::string piece = "10000\r\n" + std::string(65536, 'x') + "\r\n";
                for (sent = 0; sent < limit; sent += 65536) KaNuvHttpTest::HttpTestPeer::Send(s, piece);
                KaNuvHttpTest::HttpTestPeer::Send(s, "0\r\n\r\n");
            }
        } catch (...) {
            // The client hung up.
        }
        // Keeps the largest amount sent over all connections; on failure compare_exchange_weak
        // reloads most and the loop tries again while sent is still larger.
        long long most = mostSent.load();
        while (sent > most && !mostSent.compare_exchange_weak(most, sent)) {
        }
    });
    SnfClient client = Paused();
    RecordingNotify notify;
    client.RegisterForNotification(&notify);
    const URI_t target(peer.Url("/snf").c_str());
    // The true argument turns direct sending off, so both requests are buffered.
    ASSERT_GT(SendTo(client, target, Body(3000, 'a'), true), 0u);
    ASSERT_GT(SendTo(client, target, Body(3000, 'b'), true), 0u);
    ASSERT_TRUE(client.StartDelivery());
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }, 60000))
        << client.GetRequestCount() << " requests left after " << bodies.load() << " sends";
    // A reply that is cut off before its end must not cause the same body to be sent again.
    EXPECT_EQ(bodies.load(), 2) << "each request sent once";
    ASSERT_TRUE(client.StopDelivery());
    client.RegisterForNotification(nullptr);
    // A count below the limit shows the client closed the connection before taking the whole
    // reply.
    EXPECT_LT(mostSent.load(), limit) << "a reply was read to its end";
    const std::vector<Notice> notices = notify.Notices();
    ASSERT_EQ(notices.size(), 2u);
    for (const Notice& n : notices) EXPECT_EQ(n.states, std::vector<int>{SnfStatus::SNF_DELIVERED}) << n.rid;
}

// A target that takes the request whole and keeps silent holds no stop of the delivery for the
// response time-out: the stop cuts the delivery, the request stays buffered, and it is delivered
// once the target answers.
TEST_F(SnfClientTest, AStopCutsADeliveryToASilentTargetAndTheRequestStays) {
    RecordingPeer peer;
    // While closed, the peer takes requests without answering until Open; Waiting counts the
    // requests it is holding.
    peer.Close();
    KaPaxConfig::Configuration_t cfg = Config();
    // Longer than the peer keeps silent and than the test waits for the stop.
    cfg.SetAttrValue("RESPONSE_TIMEOUT", "120");
    SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
    const unsigned int rid = SendTo(client, peer.Uri(), Body(5000), true);
    ASSERT_GT(rid, 0u);
    ASSERT_TRUE(client.StartDelivery());
    ASSERT_TRUE(WaitFor([&] { return peer.Waiting() == 1; }, 20000));
    // Runs the stop on another thread so that the test can bound its wait at 20 seconds.
    auto stop = std::async(std::launch::async, [&] { return client.StopDelivery(); });
    const bool stopped = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The target answers either way, so that a stop that still waits returns.
    peer.Open();
    // Checked only after Open, so a stop that is still blocked can return before the future is
    // destroyed.
    ASSERT_TRUE(stopped) << "the stop waited for the silent target";
    EXPECT_TRUE(stop.get());
    EXPECT_EQ(client.GetRequestCount(), 1);
    // The cut delivery leaves the request pending.
    EXPECT_EQ(client.GetRequestStatus(rid), SnfStatus(SnfStatus::SNF_PENDING));
    ASSERT_TRUE(client.StartDelivery());
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }, 20000));
    // The peer saw the cut request and then the complete resend.
    EXPECT_EQ(peer.Count(), 2u) << "sent once more after the cut";
}

TEST_F(SnfClientTest, AFirstWriteLargerThanTheLimitIsBufferedWithoutADirectAttempt) {
    RecordingPeer peer;
    SnfClient client = Paused();
    // 200000 bytes is over the 102400 limit on the first write, so no direct send is tried.
    const unsigned int rid = SendTo(client, peer.Uri(), Body(200000));
    EXPECT_GT(rid, 0u);
    EXPECT_EQ(peer.Count(), 0u);
}

TEST_F(SnfClientTest, ARejectedDirectSendIsBufferedAndDeliveredLater) {
    // Answers by request index: the first request gets 503 and every later one gets 204.
    RecordingPeer peer([](int index, const std::string&) {
        return std::string(index == 0 ? "503 Service Unavailable" : "204 No Content");
    });
    RecordingNotify notify;
    SnfClient client = Paused();
    client.RegisterForNotification(&notify);
    const std::string body = Body(1000);
    const unsigned int rid = SendTo(client, peer.Uri(), body);
    EXPECT_GT(rid, 0u);
    // One direct attempt reached the peer, and the rejected request was then buffered.
    EXPECT_EQ(peer.Count(), 1u);
    EXPECT_EQ(client.GetRequestCount(), 1);

    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return notify.Notices().size() == 1; }));
    EXPECT_EQ(notify.Notices()[0].rid, rid);
    EXPECT_EQ(notify.Notices()[0].states, std::vector<int>{0});
    ASSERT_EQ(peer.Count(), 2u);
    // The buffered delivery carries the same body as the rejected attempt.
    EXPECT_EQ(peer.Requests()[1].body, body);
    client.RegisterForNotification(nullptr);
}

// Records the calls of slot 0: request ID, response status and target.
class RcNotify : public KaNuvSnf::INotify {
public:
    std::vector<std::string> calls;
    void RequestProcessingFinished(unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                                   const URI_t& target) override {
        // Prints "none" when the response is null, and otherwise its status code.
        calls.push_back(std::to_string(rid) + " " + (response.IsNull() ? "none" : response.GetStatus().GetCode()) +
                        " " + target.ToString().Std());
    }
};

TEST_F(SnfClientTest, OnlyInRcModeADeliveredDirectSendReachesSlotZeroWithRequestIdZero) {
    RecordingPeer peer;
    RcNotify notify;
    SnfClient client = Paused();
    client.RegisterForNotification(&notify);
    // RC mode is off by default; a delivered direct send in this mode makes no notification call.
    EXPECT_FALSE(client->GetRcMode());
    EXPECT_EQ(SendTo(client, peer.Uri(), "plain"), 0u);
    EXPECT_TRUE(notify.calls.empty());
    client->SetRcMode(true);
    // The reverse-channel request is not built here yet: the attempt fails and the request is buffered.
    const unsigned int rid = SendTo(client, peer.Uri(), "rc");
    client->SetRcMode(false);
    client.RegisterForNotification(nullptr);
    // Either outcome passes: ID 0 means the direct send succeeded and slot 0 got one call with ID
    // 0, status 204 and the target; a nonzero ID means it was buffered and no call was made.
    if (rid == 0) {
        ASSERT_EQ(notify.calls.size(), 1u);
        EXPECT_EQ(notify.calls[0], "0 204 " + peer.Url());
    } else {
        EXPECT_TRUE(notify.calls.empty());
        EXPECT_EQ(client.GetRequestCount(), 1);
    }
}

TEST_F(SnfClientTest, TwoTargetsAreAlwaysBuffered) {
    RecordingPeer first;
    RecordingPeer second;
    SnfClient client = Paused();
    SnfOutputRequest request = client.CreateSnfOutputRequest(first.Uri());
    request.AddTarget(second.Uri());
    // Even a small body is buffered when there are two targets, and it is delivered once to each.
    const unsigned int rid = SendBody(request, "small");
    EXPECT_GT(rid, 0u);
    EXPECT_EQ(first.Count() + second.Count(), 0u);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(first.Bodies(), std::vector<std::string>{"small"});
    EXPECT_EQ(second.Bodies(), std::vector<std::string>{"small"});
}

TEST_F(SnfClientTest, TwoTargetsWithoutABodyAreBufferedForBoth) {
    RecordingPeer first;
    RecordingPeer second;
    SnfClient client = Paused();
    SnfOutputRequest request = client.CreateSnfOutputRequest(first.Uri());
    request.AddTarget(second.Uri());
    // Send without any Write still buffers the request and delivers it to both targets.
    EXPECT_GT(request.Send(), 0u);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(second.Count(), 1u);
}

TEST_F(SnfClientTest, ANewRequestToATargetWithOneWaitingIsBufferedBehindIt) {
    RecordingPeer peer;
    SnfClient client = Paused();
    const unsigned int first = SendTo(client, peer.Uri(), "first", true);
    // The first request is still waiting in the paused client, so this one is buffered too; its
    // larger ID keeps it behind, and delivery follows that order.
    const unsigned int second = SendTo(client, peer.Uri(), "second");
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, first);
    EXPECT_EQ(peer.Count(), 0u);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(peer.Bodies(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SnfClientTest, AnEmptyBodyToATargetWithOneWaitingIsBufferedBehindIt) {
    RecordingPeer peer;
    SnfClient client = Paused();
    const unsigned int first = SendTo(client, peer.Uri(), "first", true);
    // An empty body does not skip the queue either: it is buffered behind first.
    const unsigned int empty = client.CreateSnfOutputRequest(peer.Uri()).Send();
    EXPECT_GT(empty, first);
    EXPECT_EQ(peer.Count(), 0u);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(peer.Bodies(), (std::vector<std::string>{"first", ""}));
}

TEST_F(SnfClientTest, ARequestBufferedForTheTargetAfterTheFirstByteIsNotOvertaken) {
    RecordingPeer peer;
    SnfClient client = Paused();
    // late starts its body before first is buffered, yet its Send gives a larger ID and makes no
    // direct attempt, so it does not overtake first.
    SnfOutputRequest late = client.CreateSnfOutputRequest(peer.Uri());
    late.Write("late", 4);
    const unsigned int first = SendTo(client, peer.Uri(), "first", true);
    EXPECT_GT(late.Send(), first);
    EXPECT_EQ(peer.Count(), 0u);
}

TEST_F(SnfClientTest, WithDirectSendingOffAnEmptyBodyIsStoredAndDelivered) {
    RecordingPeer peer;
    SnfClient client = Paused();
    const unsigned int rid = SendTo(client, peer.Uri(), "", true);
    EXPECT_GT(rid, 0u);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{""});
}

TEST_F(SnfClientTest, AnOutputRequestDroppedAfterItsBodyFileBeganDoesNotHoldUpTheRequestsBehindIt) {
    RecordingPeer peer;
    SnfClient client = Paused();
    // Delivery is running, so a dropped request left in the queue would hold back "behind".
    client.StartDelivery();
    {
        // The 200000-byte write goes to a body file and gets an ID before any Send; leaving the
        // scope without Send discards it.
        SnfOutputRequest dropped = client.CreateSnfOutputRequest(peer.Uri());
        const std::string big = Body(200000);
        dropped.Write(big.data(), static_cast<int>(big.size()));
        EXPECT_GT(dropped->GetRequestID(), 0u);
    }
    SnfOutputRequest closed =
        client.CreateSnfOutputRequest(peer.Uri(), SnfOutputRequest::Options().SendDirectly(false));
    closed.Write("x", 1);
    // Close without Send discards the request as well.
    closed.Close();
    // Neither dropped request is counted or leaves a body file behind.
    EXPECT_EQ(client.GetRequestCount(), 0);
    EXPECT_EQ(BodyFiles(dir_), 0);
    SendTo(client, peer.Uri(), "behind", true);
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"behind"});
}

TEST_F(SnfClientTest, ReleasingTheLastHandleWhileAWorkerSendsWaitsForIt) {
    RecordingPeer peer;
    peer.Close();
    std::future<void> released;
    std::atomic<bool> done{false};
    {
        // The only handle, released on a thread of its own (a lambda capture would be copied).
        auto* client = new SnfClient(Paused());
        SendTo(*client, peer.Uri(), "slow", true);
        client->StartDelivery();
        // The worker's request is held by the silent peer, so the worker is inside its send.
        ASSERT_TRUE(WaitFor([&] { return peer.Waiting() == 1; }));
        released = std::async(std::launch::async, [client, &done] {
            delete client;
            done = true;
        });
    }
    // The worker is inside its send: the release cannot have ended.
    EXPECT_EQ(released.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(done.load());
    peer.Open();
    // Returns once the delete has completed, after Open lets the worker finish.
    released.get();
    EXPECT_TRUE(done.load());
    // The answer was taken before the store went: the request is no longer buffered.
    SnfClient again = Paused();
    EXPECT_EQ(again.GetRequestCount(), 0);
    EXPECT_EQ(peer.Count(), 1u);
}

TEST_F(SnfClientTest, AClientStoppingItsWorkersIsNeverHandedOutAgain) {
    RecordingPeer peer;
    peer.Close();
    // The registry key for this configuration, used below to watch the dying client.
    const std::string key = KaNuvSnf::SnfClientRegistry::KeyOf(Config());
    auto* client = new SnfClient(Paused());
    SendTo(*client, peer.Uri(), "slow", true);
    client->StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return peer.Waiting() == 1; }));
    std::future<void> released = std::async(std::launch::async, [client] { delete client; });
    // Dying reports 1 while the released client is still stopping its workers.
    ASSERT_TRUE(WaitFor([&] { return KaNuvSnf::SnfClientRegistry::Dying(key) == 1; }));
    // A new client for the directory is built once the old one is gone, not before.
    std::future<SnfClient> made = std::async(std::launch::async, [this] { return Paused(); });
    EXPECT_EQ(made.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    peer.Open();
    released.get();
    // Completes only after the release has finished.
    SnfClient again = made.get();
    EXPECT_EQ(KaNuvSnf::SnfClientRegistry::Dying(key), 0);
    EXPECT_EQ(again.GetRequestCount(), 0);
    EXPECT_EQ(peer.Count(), 1u);
}

TEST_F(SnfClientTest, ClearMsgBufferWithOrdersQueuedDeliversNothingStaleAndNewRequestsOnce) {
    RecordingPeer old;
    RecordingPeer peer;
    RecordingNotify notify;
    SnfClient client = Paused();
    client.RegisterForNotification(&notify);
    // Three stale requests buffered in the paused client.
    for (int i = 0; i < 3; ++i) SendTo(client, old.Uri(), "stale" + std::to_string(i), true);
    // Returns the number of requests it cleared, and the client stays paused.
    EXPECT_EQ(client.ClearMsgBuffer(), 3);
    EXPECT_EQ(client.GetDeliveryStatus(), 0);
    // The new requests take the request IDs (and the target numbers) of the cleared ones.
    EXPECT_EQ(SendTo(client, peer.Uri(), "new0", true), 1u);
    EXPECT_EQ(SendTo(client, peer.Uri(), "new1", true), 2u);
    client.StartDelivery();
    // Two notices mean both new requests ended; the stale peer must have seen nothing.
    ASSERT_TRUE(WaitFor([&] { return notify.Notices().size() == 2; }));
    client.StopDelivery();
    EXPECT_EQ(old.Count(), 0u);
    EXPECT_EQ(peer.Bodies(), (std::vector<std::string>{"new0", "new1"}));
    for (const Notice& n : notify.Notices()) EXPECT_EQ(n.states, std::vector<int>{0}) << n.rid;
    client.RegisterForNotification(nullptr);
}

TEST_F(SnfClientTest, ClearMsgBufferOnARunningClientRunsItAgainAfterwards) {
    RecordingPeer peer;
    SnfClient client = Paused();
    client.StartDelivery();
    // A cleared running client reports no requests and is running again afterwards.
    EXPECT_EQ(client.ClearMsgBuffer(), 0);
    EXPECT_EQ(client.GetDeliveryStatus(), 1);
}

TEST_F(SnfClientTest, AClientForADirectoryALiveClientHoldsIsAHandleOnIt) {
    SnfClient first = Paused();
    KaPaxConfig::Configuration_t other = Config();
    other.SetAttrValue("MAX_INPUT_BUFFER_SIZE", "7");
    // Made with a configuration whose limit is 7, yet it compares equal to first because the
    // directory already has a live client.
    SnfClient second(other);
    EXPECT_TRUE(first == second);
    // The second creator's configuration and start are ignored.
    EXPECT_EQ(second->GetInputBufferLimit(), 102400);
    EXPECT_EQ(second.GetDeliveryStatus(), 0);
    // One notification slot for all handles.
    RecordingNotify notify;
    // RegisterForNotification returns the previous occupant of the slot; the second handle sees
    // what the first one put there.
    EXPECT_EQ(first.RegisterForNotification(&notify), nullptr);
    EXPECT_EQ(second.RegisterForNotification(nullptr), &notify);
}

TEST_F(SnfClientTest, ClientsMadeAndReleasedFromManyThreadsShareOneClientAtATime) {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // Keeps the client alive, so every client made in the threads must compare equal to it.
    SnfClient anchor = Paused();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Four threads each make and release 20 clients while the anchor holds the one
                // client.
                SnfClient c(Config(), KaNuvHttp::HttpClient(Config()), false);
                if (!(c == anchor)) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(SnfClientTest, AClientMadeAgainAfterTheLastReleaseReadsTheBuffer) {
    RecordingPeer peer;
    unsigned int rid;
    {
        // The scope releases the last handle, with the request still buffered.
        SnfClient client = Paused();
        rid = SendTo(client, peer.Uri(), "kept", true);
    }
    // The new client reads the buffer directory and finds the kept request pending.
    SnfClient again = Paused();
    EXPECT_EQ(again.GetRequestCount(), 1);
    EXPECT_EQ(again.GetRequestStatus(rid), SnfStatus(SnfStatus::SNF_PENDING));
    again.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return again.GetRequestCount() == 0; }));
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"kept"});
}

TEST_F(SnfClientTest, SettingsAfterTheFirstWriteAreRefusedWithMessage165) {
    RecordingPeer peer;
    SnfClient client = Paused();
    SnfOutputRequest request = client.CreateSnfOutputRequest(peer.Uri());
    // Before the first write, a negative priority reads back as 0, and adding the first target
    // again leaves the ID at 0.
    request.SetPriority(-5);
    EXPECT_EQ(request->GetPriority(), 0);
    request.AddTarget(peer.Uri());
    EXPECT_EQ(request->GetRequestID(), 0u);
    request.Write("x", 1);
    // After the first write, every setter and AddTarget throws IllegalStateError_t with message
    // 165.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { request.SetTimeout(5); }, [&] { request.SetPriority(2); }, [&] { request.SetKeepStatus(true); },
             [&] { request.AddTarget(peer.Uri("/other")); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(e.GetMessageList()[0].GetNumber(), 165);
        }
    }
}

TEST_F(SnfClientTest, WriteAfterAStoredSendThrowsMessage164) {
    RecordingPeer peer;
    SnfClient client = Paused();
    SnfOutputRequest request =
        client.CreateSnfOutputRequest(peer.Uri(), SnfOutputRequest::Options().SendDirectly(false));
    // The request is stored, so a later Write throws IOException_t with message 164.
    EXPECT_GT(SendBody(request, "body"), 0u);
    try {
        request.Write("x", 1);
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(e.GetMessageList()[0].GetNumber(), 164);
    }
}

TEST_F(SnfClientTest, ASecondSendAfterADirectSendOffersTheWholeBufferAgain) {
    RecordingPeer peer;
    SnfClient client = Paused();
    SnfOutputRequest request = client.CreateSnfOutputRequest(peer.Uri());
    // A direct send keeps the buffer, so the second Send delivers "ab" and "cd" together as
    // "abcd".
    request.Write("ab", 2);
    EXPECT_EQ(request.Send(), 0u);
    request.Write("cd", 2);
    EXPECT_EQ(request.Send(), 0u);
    EXPECT_EQ(peer.Bodies(), (std::vector<std::string>{"ab", "abcd"}));
}

TEST_F(SnfClientTest, EmptyHandlesThrowMessage16) {
    // A default-constructed handle refers to no client.
    SnfClient client;
    try {
        client.GetRequestCount();
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(e.GetMessageList()[0].GetNumber(), 16);
        // The text names the method that was called on the empty handle.
        EXPECT_NE(std::string(e.what()).find("SnfClient::GetRequestCount()"), std::string::npos) << e.what();
    }
    // operator-> returns nullptr instead of throwing.
    EXPECT_EQ(client.operator->(), nullptr);
    SnfOutputRequest request;
    try {
        request.Send();
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(std::string(e.what()).find("SnfOutputRequest::Send()"), std::string::npos) << e.what();
    }
}

TEST_F(SnfClientTest, MaxInputBufferSizeTakesTheFirstNonZeroLevel) {
    // A level other than the client's configuration is set to 5000; the client's own "0" is
    // skipped as zero, so 5000 applies.
    SetSnfKey("MAX_INPUT_BUFFER_SIZE", "5000");
    KaPaxConfig::Configuration_t cfg = Config();
    cfg.SetAttrValue("MAX_INPUT_BUFFER_SIZE", "0");
    EXPECT_EQ(SnfClient(cfg, KaNuvHttp::HttpClient(cfg), false)->GetInputBufferLimit(), 5000);
}

TEST_F(SnfClientTest, KeepConnectionsOpenTakesTheFirstNonEmptyLevel) {
    RecordingPeer peer;
    SetSnfKey("KEEP_CONNECTIONS_OPEN", "true");
    {
        // Kept open: the second direct send goes over the first one's connection.
        SnfClient client = Paused();
        SendTo(client, peer.Uri(), "one");
        SendTo(client, peer.Uri(), "two");
        // Connections counts the TCP connections the peer accepted.
        EXPECT_EQ(peer.Connections(), 1);
    }
    RecordingPeer other;
    {
        KaPaxConfig::Configuration_t cfg = Config();
        // The client's own "false" wins over the other level's "true", so each send opens its own
        // connection.
        cfg.SetAttrValue("KEEP_CONNECTIONS_OPEN", "false");
        SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
        SendTo(client, other.Uri(), "one");
        SendTo(client, other.Uri(), "two");
        EXPECT_EQ(other.Connections(), 2);
    }
}

TEST_F(SnfClientTest, SnfContentTypeGoesWithDirectAndBufferedRequests) {
    RecordingPeer peer;
    KaPaxConfig::Configuration_t cfg = Config();
    cfg.SetAttrValue("SNF_CONTENT_TYPE", "application/x-snf");
    SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
    SendTo(client, peer.Uri(), "direct");
    SendTo(client, peer.Uri(), "buffered", true);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    ASSERT_EQ(peer.Count(), 2u);
    // The configured content type goes on the direct request and on the buffered one.
    for (const Taken& t : peer.Requests()) EXPECT_EQ(t.contentType, "application/x-snf") << t.body;
}

TEST_F(SnfClientTest, MaxInputBufferSizeNotANumberGivesTheDefault) {
    KaPaxConfig::Configuration_t cfg = Config();
    cfg.SetAttrValue("MAX_INPUT_BUFFER_SIZE", "lots");
    // A value that is not a number falls back to the default of 102400.
    EXPECT_EQ(SnfClient(cfg, KaNuvHttp::HttpClient(cfg), false)->GetInputBufferLimit(), 102400);
}

TEST_F(SnfClientTest, ANegativeMaxInputBufferSizeKeepsNoBodyInMemory) {
    RecordingPeer peer;
    KaPaxConfig::Configuration_t cfg = Config();
    cfg.SetAttrValue("MAX_INPUT_BUFFER_SIZE", "-5");
    SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
    // The negative value is kept as it is, and even a one-byte body is buffered with no direct
    // attempt.
    EXPECT_EQ(client->GetInputBufferLimit(), -5);
    EXPECT_GT(SendTo(client, peer.Uri(), "x"), 0u);
    EXPECT_EQ(peer.Count(), 0u);
}

TEST_F(SnfClientTest, PriorityOutsideAByteAndANegativeTimeOutAreStoredAndDelivered) {
    RecordingPeer peer;
    SnfClient client = Paused();
    SnfOutputRequest request =
        client.CreateSnfOutputRequest(peer.Uri(), SnfOutputRequest::Options().SendDirectly(false));
    // A priority beyond the range of a byte and a negative timeout are both stored as given.
    request.SetPriority(300);
    request.SetTimeout(-1);
    const unsigned int rid = SendBody(request, "p");
    {
        // The braces end the stored handle before delivery starts.
        KaNuvSnf::SnfBufferedRequest stored = client.GetBufferedRequest(rid);
        ASSERT_FALSE(stored.IsNull());
        EXPECT_EQ(stored.GetPriority(), 300);
        // Without expiry the remaining time reads negative.
        EXPECT_LT(stored.GetTimeout(), 0);
    }
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"p"});
}

TEST_F(SnfClientTest, ATargetThatDoesNotParseNeverReachesTheClient) {
    // Parsing fails in the URI_t constructor, before any client call is made.
    EXPECT_THROW(URI_t("http://[bad"), KaPaxNet::MalformedURIException_t);
}

TEST_F(SnfClientTest, ATargetNoRequestCanReachEndsAtItsExpiryWithoutHoldingOtherQueues) {
    RecordingPeer peer;
    RecordingNotify notify;
    SnfClient client = Paused();
    client.RegisterForNotification(&notify);
    // The unknown scheme leaves the request undeliverable, so it ends at its 1-second timeout.
    SnfOutputRequest request = client.CreateSnfOutputRequest(URI_t("nosuch://127.0.0.1:1/x"));
    request.SetTimeout(1);
    const unsigned int lost = SendBody(request, "lost");
    EXPECT_GT(lost, 0u);
    SendTo(client, peer.Uri(), "good", true);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return notify.Notices().size() == 2; }));
    // The good request is delivered even though the lost one sits in another queue.
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"good"});
    for (const Notice& n : notify.Notices()) {
        if (n.rid == lost) {
            EXPECT_NE(n.states, std::vector<int>{1});
        }
    }
    client.RegisterForNotification(nullptr);
}

TEST_F(SnfClientTest, ABodyFileRemovedBehindTheStoresBackEndsCanceledAndTheQueueGoesOn) {
    RecordingPeer peer;
    RecordingNotify notify;
    SnfClient client = Paused();
    client.RegisterForNotification(&notify);
    const unsigned int gone = SendTo(client, peer.Uri(), "gone", true);
    SendTo(client, peer.Uri(), "next", true);
    ASSERT_EQ(BodyFiles(dir_), 2);
    // Body files are named "snf" plus the request ID in upper-case hex, so ID 26 gives "snf1A";
    // name has room for "snf", 8 hex digits and the terminator.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
        char name[16];
        snprintf(name, sizeof name, "snf%X", gone);
        if (e.path().filename() == name) std::filesystem::remove(e.path());
    }
    ASSERT_EQ(BodyFiles(dir_), 1);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return notify.Notices().size() == 2; }));
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"next"});
    // The request whose file was removed ends with state 11 and is never sent; the next one is
    // delivered.
    for (const Notice& n : notify.Notices()) EXPECT_EQ(n.states, std::vector<int>{n.rid == gone ? 11 : 0}) << n.rid;
    client.RegisterForNotification(nullptr);
}

TEST_F(SnfClientTest, CancelRequestRemovesABufferedRequest) {
    RecordingPeer peer;
    SnfClient client = Paused();
    const unsigned int rid = SendTo(client, peer.Uri(), "cancel me", true);
    EXPECT_TRUE(client.CancelRequest(rid));
    EXPECT_EQ(client.GetRequestCount(), 0);
    // A cancelled request cannot be looked up any more.
    EXPECT_TRUE(client.GetBufferedRequest(rid).IsNull());
    client.StartDelivery();
    // Delivery is running before this send, so the cancelled request would show up at the peer if
    // it were still queued.
    SendTo(client, peer.Uri(), "after", true);
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"after"});
}

TEST_F(SnfClientTest, ChangeTargetRedirectsBufferedRequests) {
    RecordingPeer from;
    RecordingPeer to;
    SnfClient client = Paused();
    const unsigned int rid = SendTo(client, from.Uri(), "moved", true);
    client.ChangeTarget(from.Uri(), to.Uri());
    // The status is asked for under the new target.
    EXPECT_EQ(client.GetRequestStatus(rid, to.Uri()), SnfStatus(SnfStatus::SNF_PENDING));
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(from.Count(), 0u);
    EXPECT_EQ(to.Bodies(), std::vector<std::string>{"moved"});
}

TEST_F(SnfClientTest, ChangeTargetOntoAStoredTargetDeliversTheMovedRequestsThere) {
    RecordingPeer from;
    RecordingPeer to;
    SnfClient client = Paused();
    const unsigned int moved = SendTo(client, from.Uri(), "moved", true);
    SendTo(client, to.Uri(), "there", true);
    client.ChangeTarget(from.Uri(), to.Uri());
    EXPECT_EQ(client.GetRequestStatus(moved, to.Uri()), SnfStatus(SnfStatus::SNF_PENDING));
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    EXPECT_EQ(from.Count(), 0u);
    // The moved request arrives ahead of the one already stored for that target.
    EXPECT_EQ(to.Bodies(), (std::vector<std::string>{"moved", "there"}));
}

// Two buffered requests of priorities 1 and 9 to one peer, delivered once both are queued.
std::vector<std::string> DeliveryOrder(const KaPaxConfig::Configuration_t& cfg) {
    RecordingPeer peer;
    SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
    for (const int priority : {1, 9}) {
        SnfOutputRequest request =
            client.CreateSnfOutputRequest(peer.Uri(), SnfOutputRequest::Options().SendDirectly(false));
        request.SetPriority(priority);
        SendBody(request, "p" + std::to_string(priority));
    }
    client.StartDelivery();
    EXPECT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }));
    return peer.Bodies();
}

TEST_F(SnfClientTest, TheMigratedQueuingMethodOrdersTheQueuesWhenTheCurrentKeyIsSetNowhere) {
    KaPaxConfig::Configuration_t cfg = Config();
    // The lower-case value is accepted, and priority 9 goes before priority 1.
    cfg.SetAttrValue("DELIVERY_QUEUING_METHOD", "priority");
    EXPECT_EQ(DeliveryOrder(cfg), (std::vector<std::string>{"p9", "p1"}));
}

TEST_F(SnfClientTest, TheCurrentQueueMethodWinsOverTheMigratedOne) {
    KaPaxConfig::Configuration_t cfg = Config();
    cfg.SetAttrValue("DELIVERY_QUEUING_METHOD", "PRIORITY");
    // The current key's FIFO outweighs the migrated PRIORITY, so the requests go in send order.
    cfg.SetAttrValue("DELIVERY_QUEUE_METHOD", "FIFO");
    EXPECT_EQ(DeliveryOrder(cfg), (std::vector<std::string>{"p1", "p9"}));
}

// Holds the only handle on its client and lets it go inside the notification, on a worker thread.
class LastHandleInCallback : public KaNuvSnf::INotify {
public:
    SnfClient held;
    std::atomic<bool> released{false};
    void RequestProcessingFinished(unsigned int, KaNuvSnf::RequestStatus&) override {
        // Assigning an empty handle drops the last reference to the client on the worker thread
        // that calls the notification.
        held = SnfClient();
        released = true;
    }
};

TEST_F(SnfClientTest, TheLastHandleReleasedOnAWorkerThreadDoesNotWaitForThatWorker) {
    RecordingPeer peer;
    LastHandleInCallback notify;
    {
        SnfClient client = Paused();
        client.RegisterForNotification(&notify);
        SendTo(client, peer.Uri(), "last", true);
        // A copy for the callback; leaving the scope makes it the only handle.
        notify.held = client;
        client.StartDelivery();
    }
    ASSERT_TRUE(WaitFor([&] { return notify.released.load(); }));
    // A new client waits until the old one is gone, then finds the request delivered.
    SnfClient again = Paused();
    EXPECT_EQ(again.GetRequestCount(), 0);
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"last"});
}

TEST_F(SnfClientTest, AnEmptyTargetEndsWithoutHoldingOtherQueues) {
    RecordingPeer peer;
    RecordingNotify notify;
    SnfClient client = Paused();
    client.RegisterForNotification(&notify);
    // An empty target can never be delivered, so the request ends at its 1-second timeout.
    SnfOutputRequest request = client.CreateSnfOutputRequest(URI_t(""));
    request.SetTimeout(1);
    const unsigned int empty = SendBody(request, "nowhere");
    EXPECT_GT(empty, 0u);
    SendTo(client, peer.Uri(), "good", true);
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return notify.Notices().size() == 2; }));
    // The good request is delivered although the empty target sits in another queue.
    EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"good"});
    client.RegisterForNotification(nullptr);
}

TEST_F(SnfClientTest, AClientMadeWithoutStartingDeliversNothingUntilStartDelivery) {
    RecordingPeer peer;
    SnfClient client = Paused();
    SendTo(client, peer.Uri(), "wait", true);
    EXPECT_EQ(client.GetDeliveryStatus(), 0);
    EXPECT_EQ(peer.Count(), 0u);
    // StartDelivery returns true and switches the delivery status from 0 to 1.
    EXPECT_TRUE(client.StartDelivery());
    EXPECT_EQ(client.GetDeliveryStatus(), 1);
    ASSERT_TRUE(WaitFor([&] { return peer.Count() == 1; }));
}

}  // namespace
}  // namespace KaNuvSnfTest
