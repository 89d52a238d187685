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

DisSetThreads::Call::Call(std::shared_ptr<DisSetThreads> threads) : threads_(std::move(threads)) {
    if (!threads_) return;
    // The action runs on the watchdog's thread while this call still holds its own.
    watch_.emplace(KaPaxThread::Watchdog_t::Clock::now() + std::chrono::milliseconds(HeldCallMs), [this] {
        held_.store(true);
        threads_->held_.fetch_add(1);
        threads_->KeepNumber();
    });
}

DisSetThreads::Call::~Call() {
    // Waits for an action running now: afterwards the flag says all.
    watch_.reset();
    if (held_.load()) threads_->held_.fetch_sub(1);
}

}  // namespace KaNuvHttp
