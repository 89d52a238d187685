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

// Milliseconds that `times` calls of `call` take together. A call that waits even a little
// (a poll with a short time-out) adds up over the calls, while a load that delays one call
// now and then does not.
template <class F>
long long MsForCalls(int times, F call) {
    const auto start = Clock::now();
    for (int i = 0; i < times; ++i) call();
    return MsSince(start);
}

// Polls `cond` every millisecond for at most `ms`. The wait ends when `cond` holds, so the
// default bound is generous: it only decides how long a failing run takes, and a loaded
// machine may take seconds to run the other side.
template <class F>
bool WaitFor(F cond, int ms = 30000) {
    const auto start = Clock::now();
    while (!cond()) {
        if (MsSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace NetTest
