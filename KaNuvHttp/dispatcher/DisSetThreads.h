// The waiting threads of one socket set of connections. A handler call that holds its thread longer
// than HeldCallMs (a client that stopped sending its body or reading its answer, a long download)
// no longer counts among the set's threads: another one starts, so that the set keeps its number of
// threads for the other connections, and the thread that comes back later ends when the set has
// more than it needs. Shared by the set, its threads and the calls that run on them.
#pragma once
#include <atomic>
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
    // overlap, so at most as many threads more than `count` as the set holds sockets run at once.
    static std::shared_ptr<DisSetThreads> Start(const KaPaxNet::SocketSet_t& set,
                                                const KaPaxThread::Thread_t::Options_t& options, int count);

    // One handler call on a thread of the set, from construction to destruction.
    class Call {
    public:
        explicit Call(std::shared_ptr<DisSetThreads> threads);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // Run by the thread's timer, on the watchdog's thread, when the call passed HeldCallMs.
        void Held();

    private:
        std::shared_ptr<DisSetThreads> threads_;
        std::atomic<bool> held_{false};
        // Whether this call started its thread's timer (a call nested in another one does not).
        bool timed_ = false;
    };

    // Asked by a thread after each wait: true when the set has a thread more than it needs, which
    // is then this one; it ends.
    bool LeaveIfSurplus();
    // Threads started and not ended, calls holding one now (for tests and reports).
    int GetThreadCount() const noexcept { return threads_.load(); }
    int GetHeldCount() const noexcept { return held_.load(); }

private:
    DisSetThreads(const KaPaxNet::SocketSet_t& set, const KaPaxThread::Thread_t::Options_t& options, int count);
    // Starts one thread more when the threads not held are fewer than the set's number.
    void KeepNumber();
    void Launch();

    KaPaxNet::SocketSet_t set_;
    KaPaxThread::Thread_t::Options_t options_;
    const int count_;
    const int maxThreads_;
    std::atomic<int> threads_{0};
    std::atomic<int> held_{0};
};

}  // namespace KaNuvHttp
