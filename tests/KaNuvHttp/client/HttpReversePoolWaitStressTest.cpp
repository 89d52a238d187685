// Waiting for a data channel to enter the reverse-connection pool: a waiter is woken by the
// channel's arrival (long before its time-out), gets its own channel and no other, and one whose
// channel never comes gets null once its time-out has passed. The stress case runs many waiters
// against threads that add their channels in random order; it runs in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"

using KaNuvHttp::HttpClientConnection;
using KaNuvHttp::RcOptions;
using KaPaxArray::CharArray_t;
using KaPaxNet::URI_t;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PoolPort = 4701;
// Far above any wake-up delay, even on a busy machine: a wait this long means nobody woke it.
constexpr int LongWaitMs = 20000;

class HttpReversePoolWaitTest : public KaNuvHttpTest::ClientFixture {
protected:
    const URI_t base{("http://wait.lab:" + std::to_string(PoolPort)).c_str()};

    HttpClientConnection* Make(KaNuvHttp::HttpClient& client, const std::string& key) {
        auto* c = new HttpClientConnection(
            *client.operator->(), URI_t(("http://wait.lab:" + std::to_string(PoolPort) + "/").c_str()), PoolPort);
        c->SetConnKey(CharArray_t(key.c_str()));
        return c;
    }
    static RcOptions Key(const std::string& key) {
        return RcOptions(CharArray_t(key.c_str()), CharArray_t(), KaPaxStr::String_t());
    }
};

TEST_F(HttpReversePoolWaitTest, AWaiterIsWokenByItsChannelAndNotByAnother) {
    KaNuvHttp::HttpClient client = MakeClient();
    std::atomic<bool> waiting{false};
    HttpClientConnection* got = nullptr;
    Clock::duration waited{};
    std::thread waiter([&] {
        waiting = true;
        const auto start = Clock::now();
        got = client->WaitForConnectionObject(base, Key("k1"), LongWaitMs);
        waited = Clock::now() - start;
    });
    while (!waiting) std::this_thread::yield();
    // Another key first: it wakes the waiter, which goes on waiting for its own.
    HttpClientConnection* other = Make(client, "k2");
    ASSERT_TRUE(client->AddConnectionToList(other));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    HttpClientConnection* own = Make(client, "k1");
    ASSERT_TRUE(client->AddConnectionToList(own));
    waiter.join();
    EXPECT_EQ(got, own);
    EXPECT_LT(waited, std::chrono::milliseconds(LongWaitMs / 2));
    // The other key's channel is still pooled, for its own taker.
    EXPECT_EQ(client->GetConnectionObject(base, Key("k2")), other);
    KaNuvHttp::HttpClientImpl::Destroy(own);
    KaNuvHttp::HttpClientImpl::Destroy(other);
}

TEST_F(HttpReversePoolWaitTest, AChannelPooledBeforeTheWaitIsTakenAtOnceAndNoneComingTimesOut) {
    KaNuvHttp::HttpClient client = MakeClient();
    HttpClientConnection* early = Make(client, "early");
    ASSERT_TRUE(client->AddConnectionToList(early));
    EXPECT_EQ(client->WaitForConnectionObject(base, Key("early"), 0), early);
    KaNuvHttp::HttpClientImpl::Destroy(early);

    const struct { int ms; } table[] = {{0}, {50}, {200}};
    for (const auto& row : table) {
        const auto start = Clock::now();
        EXPECT_EQ(client->WaitForConnectionObject(base, Key("never"), row.ms), nullptr);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(row.ms)) << row.ms;
    }
    EXPECT_EQ(client->WaitForConnectionObject(URI_t(), Key("never"), 50), nullptr);
}

TEST_F(HttpReversePoolWaitTest, StressManyWaitersEachGetTheirOwnChannel) {
    constexpr int Waiters = 32;
    constexpr int Rounds = 20;
    KaNuvHttp::HttpClient client = MakeClient();
    std::atomic<int> wrong{0};
    std::atomic<int> missed{0};
    for (int round = 0; round < Rounds; ++round) {
        std::vector<HttpClientConnection*> made(Waiters);
        std::vector<HttpClientConnection*> got(Waiters, nullptr);
        std::vector<std::thread> threads;
        for (int w = 0; w < Waiters; ++w) {
            threads.emplace_back([&, w] {
                got[w] = client->WaitForConnectionObject(
                    base, Key("r" + std::to_string(round) + "w" + std::to_string(w)), LongWaitMs);
            });
        }
        std::vector<int> order(Waiters);
        for (int w = 0; w < Waiters; ++w) order[w] = w;
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(round)));
        // Two adders, so that arrivals race with each other as well as with the waits.
        std::thread adder([&] {
            for (int i = 0; i < Waiters; i += 2) {
                const int w = order[i];
                made[w] = Make(client, "r" + std::to_string(round) + "w" + std::to_string(w));
                client->AddConnectionToList(made[w]);
            }
        });
        for (int i = 1; i < Waiters; i += 2) {
            const int w = order[i];
            made[w] = Make(client, "r" + std::to_string(round) + "w" + std::to_string(w));
            client->AddConnectionToList(made[w]);
        }
        adder.join();
        for (std::thread& t : threads) t.join();
        for (int w = 0; w < Waiters; ++w) {
            if (!got[w]) {
                ++missed;
                // Still pooled: taken here so that it is freed once.
                got[w] = client->GetConnectionObject(base, Key("r" + std::to_string(round) + "w" + std::to_string(w)));
            } else if (got[w] != made[w]) {
                ++wrong;
            }
            if (got[w]) KaNuvHttp::HttpClientImpl::Destroy(got[w]);
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(missed.load(), 0);
}

}  // namespace
