#include "KaNuvHttp/dispatcher/DisSetThreads.h"
#include <chrono>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/DisThread.h"

namespace KaNuvHttp {

DisSetThreads::DisSetThreads(const KaPaxNet::SocketSet_t& set, const KaPaxThread::Thread_t::Options_t& options,
                             int count)
    : set_(set), options_(options), count_(count), maxThreads_(count + set.GetMaxSockets()) {}

std::shared_ptr<DisSetThreads> DisSetThreads::Start(const KaPaxNet::SocketSet_t& set,
                                                    const KaPaxThread::Thread_t::Options_t& options, int count) {
    std::shared_ptr<DisSetThreads> threads(new DisSetThreads(set, options, count));
    for (int left = count; left > 0; --left) {
        NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSet: adding thread " << left << "...");
        threads->threads_.fetch_add(1);
        try {
            threads->Launch();
        } catch (...) {
            threads->threads_.fetch_sub(1);
            throw;
        }
    }
    return threads;
}

void DisSetThreads::Launch() { DisThread::Launch(set_, options_, "DisThread", shared_from_this()); }

void DisSetThreads::KeepNumber() {
    int threads = threads_.load();
    for (;;) {
        if (threads - held_.load() >= count_ || threads >= maxThreads_) return;
        if (threads_.compare_exchange_weak(threads, threads + 1)) break;
    }
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSet: a call holds its thread; adding thread");
    try {
        Launch();
    } catch (...) {
        // No thread to be had now: the set serves with those it has.
        threads_.fetch_sub(1);
    }
}

bool DisSetThreads::LeaveIfSurplus() {
    int threads = threads_.load();
    while (threads - held_.load() > count_)
        if (threads_.compare_exchange_weak(threads, threads - 1)) return true;
    return false;
}

namespace {

// The timer of a set thread's calls, made at its first call and kept while the thread lives: a
// call starts and stops it with two stores, where a watch of its own per call (one per request)
// took a lock and an allocation twice.
struct CallTimer {
    DisSetThreads::Call* current = nullptr;
    // Last: it goes first, while `current` can still be read by its action.
    KaPaxThread::Watchdog_t::Timer timer{[this] { current->Held(); }};
};

CallTimer& ThreadCallTimer() {
    thread_local CallTimer timer;
    return timer;
}

}  // namespace

DisSetThreads::Call::Call(std::shared_ptr<DisSetThreads> threads) : threads_(std::move(threads)) {
    if (!threads_) return;
    CallTimer& own = ThreadCallTimer();
    if (own.current) return;
    own.current = this;
    timed_ = true;
    // The action runs on the watchdog's thread while this call still holds its own.
    own.timer.Start(KaPaxThread::Watchdog_t::Clock::now() + std::chrono::milliseconds(HeldCallMs));
}

void DisSetThreads::Call::Held() {
    held_.store(true);
    threads_->held_.fetch_add(1);
    threads_->KeepNumber();
}

DisSetThreads::Call::~Call() {
    if (!timed_) return;
    CallTimer& own = ThreadCallTimer();
    // Waits for an action running now: afterwards the flag says all.
    (void)own.timer.Stop();
    own.current = nullptr;
    if (held_.load()) threads_->held_.fetch_sub(1);
}

}  // namespace KaNuvHttp
