// Threads that serve a socket set in the set tests.
#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>
#include "KaPaxNet/SocketSet_t.h"
#include "NetTestUtil.h"

namespace NetTest {

// Threads that call Wait until the set is closed, or `calls` times each when it is not negative;
// exceptions out of Wait are counted. Join (and the destructor) close the set.
class Waiters_t {
public:
    Waiters_t(const KaPaxNet::SocketSet_t& set, int n, int calls = -1) : set_(set) {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this, calls] {
                for (int c = 0; calls < 0 || c < calls; ++c) {
                    try {
                        if (!set_.Wait()) return;
                    } catch (const std::exception&) {
                        ++exceptions;
                    }
                }
            });
    }
    ~Waiters_t() { Join(); }
    Waiters_t(const Waiters_t&) = delete;
    Waiters_t& operator=(const Waiters_t&) = delete;
    void Join() {
        set_.Close();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    std::atomic<int> exceptions{0};

private:
    KaPaxNet::SocketSet_t set_;
    std::vector<std::thread> threads_;
};

// Six threads wait on the idle set for `idleMs`, then the set is closed: the milliseconds until
// all six Wait calls have returned false, or -1 when that takes longer than `boundMs`.
inline long long MsUntilSixWaitsEndAfterClose(const KaPaxNet::SocketSet_t& set, int idleMs, int boundMs) {
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            while (set.Wait()) {
            }
            ++ended;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    const auto start = Clock::now();
    KaPaxNet::SocketSet_t(set).Close();
    const bool all = WaitFor([&] { return ended.load() == 6; }, boundMs);
    const long long ms = MsSince(start);
    for (auto& t : threads) t.join();
    return all ? ms : -1;
}

}  // namespace NetTest
