#include "KaPaxNet/LingeringClose_t.h"
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace KaPaxNet {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes dropped per read.
constexpr int DrainChunkBytes = 64 * 1024;
// Reads of one socket per round: a peer that sends faster than it is read does not keep the thread
// from the other sockets and from the deadlines.
constexpr int DrainReadsPerRound = 16;

class Lingerer {
public:
    void Take(KaPaxIo::FileDescriptor_t fd, int lingerMs, int quietMs) noexcept {
        if (!fd) return;
        ::shutdown(fd.Get(), SHUT_WR);
        // Past the bound, or without a thread to serve it, the socket is closed as it would have been.
        if (count_.fetch_add(1) >= LingeringClose_t::MaxSockets || !Start()) {
            count_.fetch_sub(1);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                const Clock::time_point now = Clock::now();
                arrived_.push_back(Entry{std::move(fd), now + std::chrono::milliseconds(lingerMs),
                                         std::chrono::milliseconds(quietMs), now + std::chrono::milliseconds(quietMs)});
            } catch (...) {
                count_.fetch_sub(1);
                return;
            }
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    }

    int Lingering() const noexcept { return count_.load(); }

private:
    struct Entry {
        KaPaxIo::FileDescriptor_t fd;
        Clock::time_point deadline;
        std::chrono::milliseconds quiet;
        // The end of the present quiet spell: moved on by every byte that comes.
        Clock::time_point quietUntil;

        Clock::time_point Due() const { return std::min(deadline, quietUntil); }
    };

    bool Start() noexcept {
        std::lock_guard<std::mutex> lock(startMutex_);
        if (started_) return true;
        try {
            wake_ = KaPaxIo::FileDescriptor_t(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            if (!wake_) return false;
            std::thread([this] {
                // Named for itself, not after whichever thread first closed a socket here.
                ::pthread_setname_np(::pthread_self(), "Lingerer");
                Run();
            }).detach();
            started_ = true;
        } catch (...) {
            wake_.Reset();
        }
        return started_;
    }

    // True when the socket is done with: its peer ended or it failed.
    static bool Drain(Entry& e, std::vector<char>& sink) noexcept {
        for (int reads = 0; reads < DrainReadsPerRound; ++reads) {
            const ssize_t n = ::recv(e.fd.Get(), sink.data(), sink.size(), MSG_DONTWAIT);
            if (n > 0) {
                e.quietUntil = Clock::now() + e.quiet;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return false;
    }

    void Run() {
        std::vector<Entry> held;
        std::vector<pollfd> fds;
        std::vector<char> sink(DrainChunkBytes);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (Entry& e : arrived_) held.push_back(std::move(e));
                arrived_.clear();
            }
            const Clock::time_point now = Clock::now();
            int waitMs = -1;
            fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
            for (const Entry& e : held) {
                fds.push_back(pollfd{e.fd.Get(), POLLIN, 0});
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.Due() - now).count() + 1;
                const int ms = left > 0 ? static_cast<int>(left) : 0;
                if (waitMs < 0 || ms < waitMs) waitMs = ms;
            }
            // A poll that fails reads nothing (r < 0): the deadlines below still close what is due,
            // so a failing poll can never keep a socket past its time.
            const int r = ::poll(fds.data(), fds.size(), waitMs);
            if (r > 0 && fds[0].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_.Get(), &count, sizeof count);
            }
            const Clock::time_point after = Clock::now();
            std::size_t kept = 0;
            for (std::size_t i = 0; i < held.size(); ++i) {
                const bool done = (r > 0 && fds[i + 1].revents && Drain(held[i], sink)) || after >= held[i].Due();
                if (done) {
                    held[i].fd.Reset();
                    count_.fetch_sub(1);
                    continue;
                }
                if (kept != i) held[kept] = std::move(held[i]);
                ++kept;
            }
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(kept), held.end());
        }
    }

    std::mutex startMutex_;
    bool started_ = false;
    KaPaxIo::FileDescriptor_t wake_;
    std::mutex mutex_;
    std::vector<Entry> arrived_;
    std::atomic<int> count_{0};
};

Lingerer& Instance() {
    // Never destroyed, and its thread never joined: sockets may still be closed while the process exits.
    static Lingerer* const instance = new Lingerer;
    return *instance;
}

}  // namespace

void LingeringClose_t::Take(KaPaxIo::FileDescriptor_t fd, int lingerMs, int quietMs) noexcept {
    Instance().Take(std::move(fd), std::clamp(lingerMs, 0, LingerMs), std::clamp(quietMs, 0, QuietMs));
}

int LingeringClose_t::Lingering() noexcept { return Instance().Lingering(); }

}  // namespace KaPaxNet
