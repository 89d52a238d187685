/*
 * Checks TraceWrapper_t records, which become a TraceObj_t& by getting the object from the
 * registry on first use and keeping its pointer in the atomic object field. Records with the same
 * name and kind end up with one object, and a different kind gives another. Threads that race on
 * first use all get the registry's one object.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>
#include "KaPaxTrc/TraceRegistry_t.h"
#include "KaPaxTrc/TraceWrapper_t.h"

using KaPaxTrc::TraceObj_t;
using KaPaxTrc::TraceWrapper_t;

namespace {
// Constant-initialised like the library's records.
TraceWrapper_t wrapA{"test.wrapper.a", 2, nullptr};
// Has the same name and kind as wrapA, so the two must share an object.
TraceWrapper_t wrapA2{"test.wrapper.a", 2, nullptr};
// Has the same name as wrapA but kind 3, so it gets its own object.
TraceWrapper_t wrapA3{"test.wrapper.a", 3, nullptr};
// Has a name of its own, so the race below is this record's first use.
TraceWrapper_t wrapRace{"test.wrapper.race", 2, nullptr};
}  // namespace

TEST(TraceWrapper_t, FirstUseCreatesTheObjectOnce) {
    // Still null, since nothing has converted wrapA before this point.
    EXPECT_EQ(wrapA.object.load(), nullptr);
    TraceObj_t& first = wrapA;
    TraceObj_t& second = wrapA;
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(wrapA.object.load(), &first);
    EXPECT_STREQ(first.GetName(), "test.wrapper.a");
    EXPECT_EQ(first.GetKind(), 2);
}

TEST(TraceWrapper_t, RecordsOfOneNameAndKindShareAnObjectButKindsDiffer) {
    TraceObj_t& a = wrapA;
    TraceObj_t& a2 = wrapA2;
    TraceObj_t& a3 = wrapA3;
    EXPECT_EQ(&a, &a2);
    EXPECT_NE(&a, &a3);
    EXPECT_EQ(a3.GetKind(), 3);
}

TEST(TraceWrapper_t, ThreadsRacingOnFirstUseGetTheSameObject) {
    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    std::vector<TraceObj_t*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = &static_cast<TraceObj_t&>(wrapRace);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (TraceObj_t* p : seen) EXPECT_EQ(p, seen[0]);
    // The pointer every thread saw is the registry's object for that name and kind.
    EXPECT_EQ(&KaPaxTrc::TraceRegistry_t::Instance().GetObject("test.wrapper.race", 2), seen[0]);
}
