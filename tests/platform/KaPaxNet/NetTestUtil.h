// Loopback helpers shared by the network tests.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "support/StreamFakes.h"

namespace NetTest {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A connected pair over 127.0.0.1: the client end and the accepted end.
struct Pair_t {
    KaPaxNet::Socket_t client;
    KaPaxNet::Socket_t server;
};

inline Pair_t MakePair(const KaPaxNet::ServerSocket_t& listener) {
    Pair_t p;
    p.client = KaPaxNet::Socket_t("127.0.0.1", listener.GetLocalPort(), 5000);
    p.server = listener.Accept();
    return p;
}

inline void WriteText(const KaPaxNet::Socket_t& s, const std::string& text) {
    s.GetOutputStream().Write(text.data(), static_cast<int>(text.size()));
}

using KaNuvTest::ReadExactly;

// Polls `cond` every millisecond for at most `ms`.
template <class F>
bool WaitFor(F cond, int ms = 2000) {
    const auto start = Clock::now();
    while (!cond()) {
        if (MsSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace NetTest
