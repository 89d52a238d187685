// Many application threads on one store-and-forward client while its workers deliver: sending
// (direct and buffered, to one or two of three peers), cancelling and retargeting, with delivery
// stopped and started in a loop. Every request ends exactly once and no body reaches a peer twice.
#include <gtest/gtest.h>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/support/SnfClientSupport.h"

namespace KaNuvSnfTest {
namespace {

using KaNuvSnf::SnfClient;
using KaNuvSnf::SnfOutputRequest;
using KaPaxNet::URI_t;

// Sixteen threads of 24 iterations each make at most 384 sends, and each thread's loop may end
// early once the deadline has passed.
constexpr int Threads = 16;
constexpr int RequestsPerThread = 24;
// Bound on the whole run of the application threads.
constexpr auto RunLimit = std::chrono::seconds(60);

// The fixture supplies dir_, which ClientConfig turns into the client's configuration.
class SnfClientStressTest : public DirFixture {};

TEST_F(SnfClientStressTest, SendingCancellingAndRetargetingWhileWorkersDeliverEndsEveryRequestOnce) {
    RecordingPeer peers[3];
    EndCounter notify;
    KaPaxConfig::Configuration_t cfg = ClientConfig(dir_);
    // With up to five workers, several targets' queues can be delivered at once while the
    // application threads add, cancel and retarget.
    cfg.SetAttrValue("MAX_DELIVERY_THREADS", "5");
    // The true argument starts delivery at creation, unlike the paused clients of the other tests,
    // which pass false.
    SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), true);
    client.RegisterForNotification(&notify);

    std::mutex mutex;
    std::set<unsigned int> rids;
    std::set<unsigned int> canceled;
    // Each ChangeTarget call takes the next number from this counter for its new path.
    std::atomic<int> retargets{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + RunLimit;

    // Stops and restarts delivery every 5 ms for at most 400 rounds, ending sooner once stop is
    // set after all application threads have joined.
    std::thread toggler([&] {
        for (int i = 0; i < 400 && !stop; ++i) {
            client.StopDelivery();
            client.StartDelivery();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Holds only this thread's request IDs, so it needs no lock; the shared sets below go
            // under the mutex.
            std::vector<unsigned int> mine;
            for (int i = 0; i < RequestsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
                try {
                    // Bodies are unique across the run (thread 3, iteration 7 gives "t3-7"), so
                    // the per-peer check at the end can tell a body that arrived twice.
                    const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
                    // The first target rotates over the three peers; with t=3 and i=7 it is
                    // peers[1]. Direct sending is off on every third iteration (i = 0, 3, 6, ...).
                    RecordingPeer& first = peers[(t + i) % 3];
                    SnfOutputRequest request = client.CreateSnfOutputRequest(
                        first.Uri("/s"), SnfOutputRequest::Options().SendDirectly(i % 3 != 0));
                    // On i = 1, 5, 9, ... the next peer becomes a second target; with t=3 and i=5
                    // the targets are peers[2] and peers[0].
                    if (i % 4 == 1) request.AddTarget(peers[(t + i + 1) % 3].Uri("/s"));
                    request.SetPriority(i % 7);
                    // A zero ID is a direct delivery that was not buffered; only nonzero IDs are
                    // tracked and must end.
                    const unsigned int rid = SendBody(request, body);
                    if (rid != 0) {
                        mine.push_back(rid);
                        std::lock_guard<std::mutex> lock(mutex);
                        rids.insert(rid);
                    }
                    // On i = 4, 9, 14, 19 one of this thread's own requests is cancelled, picked
                    // by i modulo their count (i=9 with 7 IDs picks mine[2]); only a successful
                    // cancel is recorded.
                    if (i % 5 == 4 && !mine.empty()) {
                        const unsigned int victim = mine[static_cast<size_t>(i) % mine.size()];
                        if (client.CancelRequest(victim)) {
                            std::lock_guard<std::mutex> lock(mutex);
                            canceled.insert(victim);
                        }
                    }
                    // Only threads 0 and 1 retarget, on i = 5, 11, 17 and 23.
                    if (t < 2 && i % 6 == 5) {
                        // Always to a target no request has yet: the buffered requests move as a whole.
                        RecordingPeer& p = peers[i % 3];
                        // The post-increment gives each call its own path, /r0, /r1, ..., on the
                        // same peer, so moved requests still land where their bodies are checked.
                        client.ChangeTarget(p.Uri("/s"), p.Uri("/r" + std::to_string(retargets++)));
                    }
                } catch (const std::exception& e) {
                    // An exception is counted and reported, and the thread goes on with its next
                    // iteration.
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Set only after every application thread has joined, so toggling covers the whole run.
    stop = true;
    toggler.join();
    EXPECT_EQ(failures.load(), 0);

    // Delivery is started once more so that the workers are running while the buffer drains.
    client.StartDelivery();
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }, 60000))
        << client.GetRequestCount() << " requests left";
    const std::map<unsigned int, int> counts = notify.Counts();
    // Each notified ID ended exactly once and came from a Send.
    for (const auto& [rid, n] : counts) {
        EXPECT_EQ(n, 1) << "request " << rid << " ended " << n << " times";
        EXPECT_EQ(rids.count(rid), 1u) << "a notification for request " << rid << " that no Send returned";
    }
    // Every ID that Send returned either got a notification or was cancelled.
    for (const unsigned int rid : rids)
        EXPECT_TRUE(counts.count(rid) != 0 || canceled.count(rid) != 0) << "request " << rid << " never ended";
    for (RecordingPeer& p : peers) {
        std::map<std::string, int> seen;
        for (const std::string& body : p.Bodies()) EXPECT_EQ(++seen[body], 1) << body << " arrived twice";
    }
    // Clears the notification slot before the locals go out of scope.
    client.RegisterForNotification(nullptr);
}

}  // namespace
}  // namespace KaNuvSnfTest
