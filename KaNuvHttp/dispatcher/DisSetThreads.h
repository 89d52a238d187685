// The waiting threads of one socket set of connections. A handler call that holds its thread longer
// than HeldCallMs (a client that stopped sending its body or reading its answer, a long download)
// no longer counts among the set's threads: another one starts, so that the set keeps its number of
// threads for the other connections, and the thread that comes back later ends when the set has
// more than it needs. The threads started so, in every set of the process, are bounded
// (DisThreadBound::HeldCallThreads, MAX_HELD_CALL_THREADS): when no thread can take the place of a
// held one (the bound, or the system has none to give), a call that would read a request body still
// to come is not started on the set's last free thread, nor left waiting for its client there, so
// that a set of stalled bodies never stops serving its other connections. Shared by the set, its threads and the calls
// that run on them.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxThread/Thread_t.h"
#include "KaPaxThread/Watchdog_t.h"

namespace KaNuvHttp {

class DisSetThreads : public std::enable_shared_from_this<DisSetThreads> {
public:
    // How long a handler call may hold a set thread before the set starts another in its place.
    static constexpr int HeldCallMs = 50;

    // Starts `count` threads on `set`. Each call can hold one thread and a socket's calls never
    // overlap, so at most as many threads more than `count` as the set holds sockets run at once,
    // and no more than `maxHeldThreads` (negative: no bound) in all sets of the process together.
    // When the system gives fewer threads than `count`, the set keeps those it got; with none it
    // throws RuntimeException_t.
    static std::shared_ptr<DisSetThreads> Start(const KaPaxNet::SocketSet_t& set,
                                                const KaPaxThread::Thread_t::Options_t& options, int count,
                                                int maxHeldThreads);

    // One handler call on a thread of the set, from construction to destruction.
    class Call {
    public:
        // `waitsForClient`: the call reads a request body still to come, which a client can stall;
        // `stopWaiting` then makes its reads wait for the client no more (see Held).
        explicit Call(std::shared_ptr<DisSetThreads> threads, bool waitsForClient = false,
                      std::function<void()> stopWaiting = {});
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // False: the call would have taken the set's last free thread while no thread can take its
        // place; it has not begun, and the request is to be refused (503).
        bool Admitted() const noexcept { return admitted_; }
        // Run by the thread's timer, on the watchdog's thread, when the call passed HeldCallMs. When
        // no thread can take its place and it held the set's last free one (two calls that began
        // at once can both find a free one), a call that reads a body still to come stops waiting
        // for its client: a stalled body ends, and the set has a thread again.
        void Held();

    private:
        std::shared_ptr<DisSetThreads> threads_;
        std::atomic<bool> held_{false};
        // Whether this call started its thread's timer (a call nested in another one does not).
        bool timed_ = false;
        bool admitted_ = true;
        std::function<void()> stopWaiting_;
    };

    // Asked by a thread after each wait: true when the set has a thread more than it needs, which
    // is then this one; it ends.
    bool LeaveIfSurplus();
    // Told by a thread that ends for another reason (its set closed).
    void Left() noexcept;
    // Threads started and not ended, calls holding one now, threads not in a call (for the pool's
    // choice of a set, tests and reports).
    int GetThreadCount() const noexcept { return threads_.load(); }
    int GetHeldCount() const noexcept { return held_.load(); }
    int GetFreeCount() const noexcept { return threads_.load() - busy_.load(); }

private:
    DisSetThreads(const KaPaxNet::SocketSet_t& set, const KaPaxThread::Thread_t::Options_t& options, int count,
                  int maxHeldThreads);
    // Starts one thread more when the threads not held are fewer than the set's number.
    void KeepNumber();
    // Whether a held call would now get a thread in its place.
    bool CanReplace() const noexcept;
    void Launch();

    KaPaxNet::SocketSet_t set_;
    KaPaxThread::Thread_t::Options_t options_;
    // The set's own number: those the system gave at the start.
    std::atomic<int> count_;
    const int maxThreads_;
    const int maxHeldThreads_;
    std::atomic<int> threads_{0};
    std::atomic<int> held_{0};
    // Outer calls running now, held or not.
    std::atomic<int> busy_{0};
};

}  // namespace KaNuvHttp
