#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/client/HttpAuthCache.h"
#include "support/CpuTime.h"

using KaNuvHttp::HttpAuthCache;
using KaNuvHttp::HttpMethod;
using KaPaxArray::CharArray_t;
using KaPaxNet::URI_t;

namespace {

struct Found {
    bool found;
    std::string realm, nonce;
};

Found Look(HttpAuthCache& cache, HttpMethod method, const char* uri) {
    CharArray_t realm("-"), nonce("-"), opaque, qop;
    bool found = cache.Lookup(method, URI_t(uri), realm, nonce, opaque, qop);
    return {found, realm.ToStdString(), nonce.ToStdString()};
}

TEST(HttpAuthCache, NeighboursShareTheDirectoryOfOneHostOnly) {
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h1:80/a/b"), "R", "N", "", "");
    Found f = Look(cache, HttpMethod::GET, "http://h1:80/a/c");
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.realm, "R");
    EXPECT_EQ(f.nonce, "N");
    EXPECT_FALSE(Look(cache, HttpMethod::POST, "http://h1:80/a/b").found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h1:80/a/b/c").found);
    // Another host, port or scheme never gets the answer.
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h2:80/a/b").found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h1:81/a/b").found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "https://h1:80/a/b").found);
    Found unchanged = Look(cache, HttpMethod::GET, "http://h2:80/a/b");
    EXPECT_EQ(unchanged.realm, "-");
}

TEST(HttpAuthCache, PathlessUrisAreKeptApart) {
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h1:80"), "R", "", "", "");
    EXPECT_TRUE(Look(cache, HttpMethod::GET, "http://h1:80/").found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h2:80").found);
}

TEST(HttpAuthCache, DirectoryUriMakesOneEntryAndLaterStoresWin) {
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h:1/d/"), "R1", "", "", "");
    EXPECT_EQ(cache.GetCount(), 1);
    cache.Store(HttpMethod::GET, URI_t("http://h:1/d/"), "R2", "", "", "");
    EXPECT_EQ(Look(cache, HttpMethod::GET, "http://h:1/d/x").realm, "R2");
    EXPECT_EQ(HttpAuthCache::DirectoryOf("http://h:1/a/b.html"), "http://h:1/a/");
    EXPECT_EQ(HttpAuthCache::DirectoryOf("http://h:1/a/b?x=/y"), "http://h:1/a/");
}

TEST(HttpAuthCache, PurgeRemovesEntriesOlderThanTheTimeOut) {
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a"), "R", "", "", "");
    cache.SetTimeout(600);
    cache.Purge();
    EXPECT_EQ(cache.GetCount(), 2);
    cache.SetTimeout(-1);
    cache.Purge();
    EXPECT_EQ(cache.GetCount(), 0);
}

}  // namespace

TEST(HttpAuthCache, NonceCountsRiseFromOneForEachStoredNonce) {
    HttpAuthCache cache;
    EXPECT_EQ(cache.NextNonceCount("unknown"), 1);
    EXPECT_EQ(cache.NextNonceCount("unknown"), 1);
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a/b"), "R", "N1", "", "auth");
    cache.Store(HttpMethod::GET, URI_t("http://h:1/c/d"), "R", "N2", "", "auth");
    EXPECT_EQ(cache.NextNonceCount("N1"), 1);
    EXPECT_EQ(cache.NextNonceCount("N1"), 2);
    EXPECT_EQ(cache.NextNonceCount("N2"), 1);
    EXPECT_EQ(cache.NextNonceCount("N1"), 3);
    // A challenge stored again starts its count anew.
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a/b"), "R", "N1", "", "auth");
    EXPECT_EQ(cache.NextNonceCount("N1"), 1);
}

TEST(HttpAuthCache, ACountLeavesWithTheLastEntryOfItsNonce) {
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a/b"), "R", "N1", "", "auth");
    EXPECT_EQ(cache.NextNonceCount("N1"), 1);
    // Both entries of N1 (the URI and its directory) now hold N2.
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a/b"), "R", "N2", "", "auth");
    EXPECT_EQ(cache.NextNonceCount("N1"), 1);
    EXPECT_EQ(cache.NextNonceCount("N1"), 1);
    EXPECT_EQ(cache.NextNonceCount("N2"), 1);
    cache.Clear();
    EXPECT_EQ(cache.NextNonceCount("N2"), 1);
    EXPECT_EQ(cache.NextNonceCount("N2"), 1);
}

// Requests of one client answer with one cached nonce at the same time: each gets a count of its own.
TEST(HttpAuthCache, ConcurrentAnswersNeverShareANonceCount) {
    constexpr int Threads = 4;
    constexpr int CountsPerThread = 500;
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a/b"), "R", "N", "", "auth");
    std::vector<std::vector<int>> counts(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&cache, &counts, t] {
            const std::string other = "http://h:1/t" + std::to_string(t) + "/x";
            for (int i = 0; i < CountsPerThread; ++i) {
                counts[static_cast<size_t>(t)].push_back(cache.NextNonceCount("N"));
                // Other places come and go meanwhile.
                cache.Store(HttpMethod::GET, URI_t(other.c_str()), "R", ("M" + std::to_string(t)).c_str(), "", "");
                CharArray_t realm, nonce, opaque, qop;
                cache.Lookup(HttpMethod::GET, URI_t("http://h:1/a/c"), realm, nonce, opaque, qop);
                cache.Purge();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int> all;
    for (const auto& c : counts) all.insert(all.end(), c.begin(), c.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(Threads * CountsPerThread));
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i) + 1);
}

// A client that follows a server to ever new places keeps at most MaxEntries of them: the oldest go
// first, the newest stay, and a count leaves with its nonce's last entry.
TEST(HttpAuthCache, EntriesAreBoundedDroppingTheOldestFirst) {
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h:1/first/x"), "R", "N0", "", "auth");
    EXPECT_EQ(cache.NextNonceCount("N0"), 1);
    const int places = HttpAuthCache::MaxEntries * 3;
    for (int i = 1; i <= places; ++i) {
        const std::string uri = "http://h:1/d" + std::to_string(i) + "/x";
        cache.Store(HttpMethod::GET, URI_t(uri.c_str()), "R", "", "", "");
    }
    EXPECT_LE(cache.GetCount(), HttpAuthCache::MaxEntries);
    EXPECT_TRUE(Look(cache, HttpMethod::GET, ("http://h:1/d" + std::to_string(places) + "/x").c_str()).found);
    EXPECT_TRUE(Look(cache, HttpMethod::GET, ("http://h:1/d" + std::to_string(places) + "/y").c_str()).found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h:1/d1/x").found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h:1/first/x").found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h:1/first/y").found);
    // The dropped entries' nonce is no longer counted.
    EXPECT_EQ(cache.NextNonceCount("N0"), 1);
    EXPECT_EQ(cache.NextNonceCount("N0"), 1);
    // A nonce stored now is counted again.
    cache.Store(HttpMethod::GET, URI_t("http://h:1/last/x"), "R", "N9", "", "auth");
    EXPECT_EQ(cache.NextNonceCount("N9"), 1);
    EXPECT_EQ(cache.NextNonceCount("N9"), 2);
    EXPECT_LE(cache.GetCount(), HttpAuthCache::MaxEntries);
}

// A challenge larger than MaxChallengeBytes is not kept, and takes the entries of the older
// challenge of its place with it: the next request is challenged again.
TEST(HttpAuthCache, AChallengeTooLargeIsNotKeptAndEndsTheOlderOne) {
    HttpAuthCache cache;
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a/b"), "R", "small", "", "auth");
    ASSERT_TRUE(Look(cache, HttpMethod::GET, "http://h:1/a/b").found);
    const std::string large(61440, 'n');
    cache.Store(HttpMethod::GET, URI_t("http://h:1/a/b"), "R", large.c_str(), "", "auth");
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h:1/a/b").found);
    EXPECT_FALSE(Look(cache, HttpMethod::GET, "http://h:1/a/c").found);
    EXPECT_EQ(cache.GetCount(), 0);
    EXPECT_EQ(cache.NextNonceCount(large.c_str()), 1);
    // One just within the bound is kept.
    const std::string place = "http://h:1/a/b";
    const std::string fits(HttpAuthCache::MaxChallengeBytes - place.size() - 1 - 4, 'f');
    cache.Store(HttpMethod::GET, URI_t(place.c_str()), "R", fits.c_str(), "", "auth");
    EXPECT_TRUE(Look(cache, HttpMethod::GET, place.c_str()).found);
}

// A store costs about a map lookup whatever the cache holds: stores of distinct, long nonces into a
// full cache cost no more than stores into an empty one. A block's cost is the calling thread's
// processor time, which other work on the machine does not lengthen, and the cheapest of several
// blocks stands for each side, so that one slowed block (a cache miss, a page fault) decides nothing.
// A full cache also drops its oldest entry at each store; a cache that looked through its entries at
// each store would make the full side cost ten times the empty side or more.
TEST(HttpAuthCache, StoresIntoAFullCacheCostWhatStoresIntoAnEmptyOneCost) {
    constexpr int Block = 64;
    constexpr int Rounds = 5;
    const std::string filler(4000, 'q');
    int next = 0;
    auto store = [&](HttpAuthCache& cache, int count) {
        const auto start = KaNuvTest::ThreadCpuTime();
        for (const int end = next + count; next < end; ++next) {
            const std::string uri = "http://h:1/p" + std::to_string(next) + "/x";
            const std::string nonce = std::to_string(next) + filler;
            cache.Store(HttpMethod::GET, URI_t(uri.c_str()), "R", nonce.c_str(), "", "auth");
            cache.NextNonceCount(nonce.c_str());
        }
        return KaNuvTest::ThreadCpuTime() - start;
    };
    std::chrono::nanoseconds empty = std::chrono::hours(1);
    std::chrono::nanoseconds full = std::chrono::hours(1);
    for (int round = 0; round < Rounds; ++round) {
        HttpAuthCache cache;
        empty = std::min(empty, store(cache, Block));
        // Each store keeps two entries (the place and its directory): this fills the cache and more.
        store(cache, HttpAuthCache::MaxEntries);
        ASSERT_EQ(cache.GetCount(), HttpAuthCache::MaxEntries);
        full = std::min(full, store(cache, Block));
    }
    EXPECT_LE(full.count(), 4 * empty.count())
        << "a block of " << Block << " stores: " << empty.count() / 1000 << " us into an empty cache, "
        << full.count() / 1000 << " us into a full one";
}

// Requests of one client store, look up, count and purge at once while the bound drops the oldest
// entries (a stress test of the ThreadSanitizer build): the cache stays within its bound, and what
// a lookup finds is always a whole challenge.
TEST(HttpAuthCache, ConcurrentStoresPastTheBoundKeepItAndTheCounts) {
    constexpr int Threads = 4;
    constexpr int StoresPerThread = HttpAuthCache::MaxEntries;
    HttpAuthCache cache;
    std::vector<std::thread> threads;
    std::atomic<int> torn{0};
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&cache, &torn, t] {
            for (int i = 0; i < StoresPerThread; ++i) {
                const std::string uri = "http://h:1/t" + std::to_string(t) + "/" + std::to_string(i) + "/x";
                cache.Store(HttpMethod::GET, URI_t(uri.c_str()), "R", ("N" + std::to_string(t)).c_str(), "", "auth");
                cache.NextNonceCount("N0");
                CharArray_t realm, nonce, opaque, qop;
                if (cache.Lookup(HttpMethod::GET, URI_t(uri.c_str()), realm, nonce, opaque, qop) &&
                    (realm.ToStdString() != "R" || nonce.ToStdString().rfind('N', 0) != 0 ||
                     qop.ToStdString() != "auth"))
                    ++torn;
                cache.Purge();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(cache.GetCount(), HttpAuthCache::MaxEntries);
    EXPECT_EQ(torn.load(), 0);
}
