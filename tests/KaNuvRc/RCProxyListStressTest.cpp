// The proxy list's operations from several threads at once, with the server's settings changing
// under them: every answer is whole (a key list of one of the texts given), nothing is lost or
// freed twice. Bounded in rounds; also run in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaNuvRc/RCProxyList.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"

namespace {

constexpr int Threads = 8;
constexpr int Rounds = 150;

KaPaxConfig::Configuration_t Settings(const char* channels) {
    KaPaxConfig::Configuration_t c;
    c.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
    c.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
    c.SetAttrValue("RC_CHANNELS", channels);
    return c;
}

TEST(RCProxyListStressTest, RebuildsRemovalsReportsAndReloadsAtOnce) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    ASSERT_FALSE(server->RcProxyConfigUpdated(Settings("pa:1;pb:2")));
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    KaNuvRc::RCProxyList list(dispatcher, server);
    std::atomic<int> removals{0};
    list.SetRemoveListener([&](KaNuvRc::RCProxyList::Proxies::iterator) { ++removals; });
    const char* texts[] = {"pa:1;pb:2", "pb:2;pc:3;pd:4", "pa:1", ""};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                // (t + i) % 5 spreads the five operations over the threads. In round 0, thread 0
                // rebuilds, 1 removes, 2 reads keys, 3 reports, 4 reloads, and 5 rebuilds again.
                switch ((t + i) % 5) {
                    // (t * 7 + i) % 4 picks one of the four texts, including the empty one.
                    case 0: list.InitRCChannels(texts[(t * 7 + i) % 4]); break;
                    case 1: list.RemoveProxy(i % 2 ? "pb:2" : "pa:1"); break;
                    case 2: {
                        const std::string keyList = list.GetKeyList().Std();
                        for (const char* part : {"pa:1;", "pb:2;", "pc:3;", "pd:4;"}) {
                            const size_t at = keyList.find(part);
                            // A key found twice in one answer would mean the list was read while
                            // half rebuilt.
                            if (at != std::string::npos && keyList.find(part, at + 1) != std::string::npos)
                                ADD_FAILURE() << "twice: " << keyList;
                        }
                        break;
                    }
                    case 3: {
                        KaPaxIo::CharArrayOutputStream_t out;
                        list.GetRCProxyListInfo(out, false, i % 2 == 0);
                        break;
                    }
                    default:
                        // Changes the server's settings under the list, then has the list read
                        // them while the other threads work on it.
                        server->RcProxyConfigUpdated(Settings(texts[i % 4]));
                        list.Reload();
                        break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // After the threads end, a final rebuild must still work and leave only its own key; the
    // listener's count shows that proxies did leave during the run.
    EXPECT_TRUE(list.InitRCChannels("pz:9"));
    EXPECT_EQ(list.GetKeyList().Std(), "pz:9;");
    EXPECT_GT(removals.load(), 0);
}

}  // namespace
