// Bodies held in memory on many threads at once share one process-wide count: it never passes the
// bound they are given and comes back to where it was when they are gone.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/message/MemoryBody.h"
#include "support/StreamFakes.h"

namespace {

using KaNuvHttp::MemoryBody;

TEST(MemoryBodyStressTest, ThreadsNeverTakeTheCountPastTheBoundAndGiveAllBack) {
    constexpr int Threads = 6;
    constexpr int Rounds = 150;
    const long long before = MemoryBody::TotalHeld();
    // The bound lets all the threads together hold two pieces beyond the count at the start.
    const long long bound = before + 2 * static_cast<long long>(MemoryBody::PieceBytes);
    // 300 KiB, so the drawn sizes range from 1 byte up to the whole pattern.
    const std::string data = KaNuvTest::Pattern(300 * 1024);
    std::atomic<long long> highest{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::string back(data.size(), '\0');
            for (int r = 0; r < Rounds; ++r) {
                // Sizes spread over 1 to 307200 by the two multipliers: thread 1 in round 0 gets 1
                // + 7919 % 307200 = 7920.
                const size_t size = 1 + (static_cast<size_t>(t) * 7919 + static_cast<size_t>(r) * 104729) % data.size();
                MemoryBody body;
                if (!body.Reserve(static_cast<long long>(size), bound)) {
                    ++refused;
                    continue;
                }
                for (size_t at = 0; at < size; at += 1024) {
                    // The third argument is the number of bytes still to come, this piece
                    // included; a false return ends the body early.
                    if (!body.Append(data.data() + at, std::min<size_t>(1024, size - at), size - at)) {
                        ++refused;
                        break;
                    }
                }
                body.Seal();
                long long now = MemoryBody::TotalHeld();
                long long seen = highest.load();
                // Raises highest to now unless another thread already stored more; a failed
                // exchange reloads seen and the loop tries again.
                while (now > seen && !highest.compare_exchange_weak(seen, now)) {
                }
                const size_t held = body.Size();
                // Whatever the body holds, even if a refused Append cut it short, must read back
                // as the start of the pattern.
                ASSERT_EQ(body.Read(back.data(), back.size()), held);
                ASSERT_EQ(back.compare(0, held, data, 0, held), 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_LE(highest.load(), bound);
    // Every body has gone out of scope, so the count is back where it started.
    EXPECT_EQ(MemoryBody::TotalHeld(), before);
}

}  // namespace
