// Stops of the delivery while deliveries are at every stage (connecting, sending, waiting for a
// silent target's answer, answered), with an application thread buffering requests all along:
// once StopDelivery has returned no delivery runs, and every request is delivered in the end.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfQueueItems.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/support/SnfClientSupport.h"

namespace KaNuvSnfTest {
namespace {

using KaNuvSnf::SnfClient;
using KaNuvSnf::SnfQueueItems;

// Nine rounds give three of each stop kind, because round % 3 picks the kind. The two senders
// offer up to 40 requests in all.
constexpr int Rounds = 9;
constexpr int Senders = 2;
constexpr int RequestsPerSender = 20;

class SnfStopStressTest : public DirFixture {};

TEST_F(SnfStopStressTest, AfterEveryStopNoDeliveryRunsAndNoRequestIsLost) {
    RecordingPeer silent;
    RecordingPeer quick;
    silent.Close();
    EndCounter ends;
    KaPaxConfig::Configuration_t cfg = ClientConfig(dir_);
    // Four delivery threads let deliveries to both peers run at once, so some are still held by
    // the silent target when a stop comes.
    cfg.SetAttrValue("MAX_DELIVERY_THREADS", "4");
    // Longer than the silent target keeps silent: only a cut ends its deliveries.
    cfg.SetAttrValue("RESPONSE_TIMEOUT", "120");
    SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
    client.RegisterForNotification(&ends);

    std::mutex mutex;
    std::set<unsigned int> rids;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    // Even i sends to silent first and odd i to quick first. Every fifth request adds the other
    // peer as a second target: i=0 and i=10 go to silent plus quick, and i=5 and i=15 go to quick
    // plus silent.
    for (int t = 0; t < Senders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < RequestsPerSender && !done; ++i) {
                try {
                    KaNuvSnf::SnfOutputRequest::Options options;
                    options.SendDirectly(false);
                    KaNuvSnf::SnfOutputRequest request =
                        client.CreateSnfOutputRequest((i % 2 == 0 ? silent : quick).Uri("/s"), options);
                    if (i % 5 == 0) request.AddTarget((i % 2 == 0 ? quick : silent).Uri("/s"));
                    const unsigned int rid = SendBody(request, "s" + std::to_string(t) + "-" + std::to_string(i));
                    // Only a nonzero rid counts as acknowledged, and only acknowledged rids are
                    // checked after each stop and at the end.
                    if (rid != 0) {
                        std::lock_guard<std::mutex> lock(mutex);
                        rids.insert(rid);
                    }
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
                // The 10 ms and 20 ms pauses spread the buffering across the rounds, so requests
                // keep arriving between starts and stops.
                std::this_thread::sleep_for(std::chrono::milliseconds(10 * (t + 1)));
            }
        });
    }

    // Each request's queue state is read directly from the store, which lets the test see
    // InDelivery after a stop.
    SnfQueueItems& items = client->GetStore()->GetQueueItems();
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        // The counts are taken before the start, so the waits below react only to deliveries made
        // in this round.
        const size_t quickBefore = quick.Count();
        const size_t silentBefore = silent.Count();
        ASSERT_TRUE(client.StartDelivery());
        // Stopped at once, once a quick answer went, or once the silent target holds a delivery.
        if (round % 3 == 1) WaitFor([&] { return quick.Count() > quickBefore; }, 5000);
        if (round % 3 == 2) WaitFor([&] { return silent.Count() > silentBefore; }, 5000);
        ASSERT_TRUE(client.StopDelivery());
        // The copy is made under the lock; rids added after it are first checked in a later round.
        std::set<unsigned int> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now = rids;
        }
        for (const unsigned int rid : now)
            EXPECT_NE(items.GetState(rid), SnfQueueItems::InDelivery) << "request " << rid << " after the stop";
    }
    // Setting done ends the sender loops early if a sender has not yet offered all 20 of its
    // requests.
    done = true;
    for (auto& th : senders) th.join();
    EXPECT_EQ(failures.load(), 0);

    // Once silent is open, the held deliveries can finish; the test waits up to 60 s for the queue
    // to empty.
    silent.Open();
    ASSERT_TRUE(client.StartDelivery());
    ASSERT_TRUE(WaitFor([&] { return client.GetRequestCount() == 0; }, 60000))
        << client.GetRequestCount() << " requests left";
    ASSERT_TRUE(client.StopDelivery());
    const std::map<unsigned int, int> counts = ends.Counts();
    // A rid missing from the counts was lost, and a count above 1 means its end was reported more
    // than once.
    for (const unsigned int rid : rids) {
        const auto it = counts.find(rid);
        EXPECT_TRUE(it != counts.end() && it->second == 1) << "request " << rid << " did not end exactly once";
    }
    // Unregistering leaves the client no handler to call once the checks are done.
    client.RegisterForNotification(nullptr);
}

}  // namespace
}  // namespace KaNuvSnfTest
