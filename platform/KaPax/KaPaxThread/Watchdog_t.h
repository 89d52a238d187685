// Runs an action at a deadline unless the watched work ended first: a bound on waits that no
// read time-out covers (a handshake without one, a client that sends nothing). One thread serves
// the whole process and starts with the first use.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>

namespace KaPaxThread {

class Watchdog_t {
public:
    using Clock = std::chrono::steady_clock;
    // Lists the deadlines are kept in, each with its own lock; each thread uses one of them.
    static constexpr int Shards = 16;

    // Watches from construction to destruction.
    class Scope {
    public:
        // At `deadline` the watchdog's thread runs `expire`, which must be quick and must not wait
        // for the watched work (nor take a lock that the scope's owner holds while it ends the scope).
        Scope(Clock::time_point deadline, std::function<void()> expire);
        // Waits for an `expire` that is running at this moment, so that it never outlives the scope.
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // True once the deadline passed and `expire` ran (or runs).
        bool Fired() const noexcept { return fired_.load(); }

    private:
        friend class Watchdog_t;
        Clock::time_point deadline_;
        std::function<void()> expire_;
        std::atomic<bool> fired_{false};
        int shard_ = 0;  // where the watchdog keeps the scope
    };

private:
    class Impl;
    static Impl& Instance();
};

}  // namespace KaPaxThread
