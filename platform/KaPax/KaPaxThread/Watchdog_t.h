// Runs an action at a deadline unless the watched work ended first: a bound on waits that no
// read time-out covers (a handshake without one, a client that sends nothing). One thread serves
// the whole process and starts with the first use.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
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

    // A watch started and stopped very often by its owner (a handler call per request, the silence
    // of a kept-alive connection): registered once, with its action; Start and Stop are stores to
    // one word, without a lock or an allocation, and the watchdog's thread reads that word when it
    // wakes. The watchdog wakes at the earliest deadline it has seen, and a Start that is due
    // before that wake-up wakes it; a deadline that lies after it (the usual case: every Start of
    // a busy owner is later than the one before) costs the thread nothing until it is near.
    class Timer {
    public:
        // `expire` as for Scope: quick, and never waiting for the owner's work.
        explicit Timer(std::function<void()> expire);
        // Waits for an `expire` running at this moment.
        ~Timer();
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

        // Watches until `deadline`: the timer must be stopped (or new).
        void Start(Clock::time_point deadline) noexcept;
        // Ends the watch; true when the action ran for it. Waits for an action running at this
        // moment, so that afterwards nothing of it is left to run.
        bool Stop() noexcept;

    private:
        friend class Watchdog_t;
        // The deadline in Clock ticks while started, or one of these.
        static constexpr Clock::rep Stopped = Clock::duration::min().count();
        static constexpr Clock::rep Running = Stopped + 1;
        static constexpr Clock::rep Ran = Stopped + 2;
        std::atomic<Clock::rep> state_{Stopped};
        std::function<void()> expire_;
        std::size_t index_ = 0;  // where the watchdog lists the timer
    };

private:
    class Impl;
    static Impl& Instance();
};

}  // namespace KaPaxThread
