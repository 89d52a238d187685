// A loopback port that takes each connection and then holds it: it says nothing, or it trickles
// one byte of a TLS record head that never completes every TrickleMs, so that a peer waiting for
// the answer waits for as long as the port lives. Counts the connections taken.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"

namespace KaNuvRcTest {

class StallingProxy {
public:
    // How long one wait for a connection lasts before the stop flag is looked at again.
    static constexpr int AcceptSliceMs = 20;
    static constexpr int TrickleMs = 200;

    explicit StallingProxy(bool trickle)
        : trickle_(trickle), listener_(0, 16, KaPaxStr::String_t("127.0.0.1")), port_(listener_.GetLocalPort()) {
        listener_.SetSoTimeout(AcceptSliceMs);
        worker_ = std::thread([this] { Serve(); });
    }
    ~StallingProxy() {
        stop_ = true;
        worker_.join();
        for (const KaPaxNet::Socket_t& s : taken_) Quietly([&] { s.Close(); });
        Quietly([&] { listener_.Close(); });
    }
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    int Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    template <class F>
    static void Quietly(F&& f) {
        try {
            f();
        } catch (...) {
        }
    }

    void Serve() {
        // A TLS handshake record head that announces more bytes than ever come.
        static constexpr char Head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        size_t sent = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            try {
                taken_.push_back(listener_.Accept());
                ++accepted_;
            } catch (const KaPaxIo::IOException_t&) {
                // One slice passed without a connection.
            }
            if (!trickle_ || taken_.empty() || sent >= sizeof Head || std::chrono::steady_clock::now() < next) continue;
            next += std::chrono::milliseconds(TrickleMs);
            for (const KaPaxNet::Socket_t& s : taken_) Quietly([&] { s.GetOutputStream().Write(Head + sent, 1); });
            ++sent;
        }
    }

    const bool trickle_;
    KaPaxNet::ServerSocket_t listener_;
    const int port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread worker_;
    // Touched by the worker thread only, and after it has been joined.
    std::vector<KaPaxNet::Socket_t> taken_;
};

}  // namespace KaNuvRcTest
