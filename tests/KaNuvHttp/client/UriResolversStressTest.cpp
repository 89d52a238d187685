// Resolvers of one engine run one at a time while requests on many threads resolve their
// URIs and other threads add callbacks. Bounded in rounds; runs in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"

using KaPaxNet::URI_t;

namespace {

constexpr int Threads = 6;
constexpr int RoundsPerThread = 300;

std::atomic<int> active{0};
std::atomic<int> overlaps{0};
std::atomic<int> calls{0};

KaNuvHttp::ResolverRetValue Exclusive(URI_t& uri) {
    if (++active != 1) ++overlaps;
    ++calls;
    const bool mapped = uri.GetHost().Std() == "logical.test";
    if (mapped) uri = URI_t(("http://127.0.0.1:" + uri.GetPort().Std() + uri.GetPath().Std()).c_str());
    --active;
    return mapped ? KaNuvHttp::Resolved : KaNuvHttp::NotResolved;
}

class UriResolversStressTest : public KaNuvHttpTest::ClientFixture {};

TEST_F(UriResolversStressTest, ResolutionsOnManyThreadsDoNotOverlap) {
    overlaps = 0;
    calls = 0;
    KaNuvHttp::HttpClient client = MakeClient();
    client->AddResolver(Exclusive);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < RoundsPerThread; ++round) {
                if (t == 0 && round % 30 == 0) client->AddResolver(Exclusive);
                URI_t uri(("http://logical.test:" + std::to_string(1000 + round) + "/p").c_str());
                client->ResolveURI(uri);
                if (uri.ToString().Std() != "http://127.0.0.1:" + std::to_string(1000 + round) + "/p") ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // The first callback answers each time, so the ones added later never run.
    EXPECT_EQ(calls.load(), Threads * RoundsPerThread);
    EXPECT_EQ(client->GetResolvers().GetCallbackCount(), 1 + RoundsPerThread / 30);
}

}  // namespace
