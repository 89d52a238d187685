#include "KaNuvHttp/dispatcher/DisSetThreads.h"
#include <chrono>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/DisThread.h"
#include "KaNuvHttp/dispatcher/DisThreadBound.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

DisSetThreads::DisSetThreads(const KaPaxNet::SocketSet_t& set, const KaPaxThread::Thread_t::Options_t& options,
                             int count, int maxHeldThreads)
    : set_(set),
      options_(options),
      count_(count),
      maxThreads_(count + set.GetMaxSockets()),
      maxHeldThreads_(maxHeldThreads) {}

std::shared_ptr<DisSetThreads> DisSetThreads::Start(const KaPaxNet::SocketSet_t& set,
                                                    const KaPaxThread::Thread_t::Options_t& options, int count,
                                                    int maxHeldThreads) {
    std::shared_ptr<DisSetThreads> threads(new DisSetThreads(set, options, count, maxHeldThreads));
    for (int left = count; left > 0; --left) {
        NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSet: adding thread " << left << "...");
        threads->threads_.fetch_add(1);
        try {
            threads->Launch();
        } catch (const KaPaxMsg::Exception_t& e) {
            threads->threads_.fetch_sub(1);
            // Under the system's thread limit a set with fewer threads still serves; one with none
            // cannot.
            if (threads->threads_.load() == 0) throw;
            DisThreadBound::HeldCallThreads().StartFailed(e.what());
            // No socket is in the set yet: no call reads the number meanwhile.
            threads->count_.store(threads->threads_.load());
            return threads;
        }
    }
    DisThreadBound::HeldCallThreads().Started();
    return threads;
}

void DisSetThreads::Launch() { DisThread::Launch(set_, options_, "DisThread", shared_from_this()); }

bool DisSetThreads::CanReplace() const noexcept {
    DisThreadBound& bound = DisThreadBound::HeldCallThreads();
    return threads_.load() < maxThreads_ && (maxHeldThreads_ < 0 || bound.GetCount() < maxHeldThreads_) &&
           !bound.StartFailingNow();
}

void DisSetThreads::KeepNumber() {
    DisThreadBound& bound = DisThreadBound::HeldCallThreads();
    int threads = threads_.load();
    if (threads - held_.load() >= count_.load() || threads >= maxThreads_) return;
    // A place among the process's threads for held calls first: without one the set serves with the
    // threads it has.
    if (!bound.TryTake(maxHeldThreads_)) return;
    for (;;) {
        if (threads - held_.load() >= count_.load() || threads >= maxThreads_) {
            bound.Give();
            return;
        }
        if (threads_.compare_exchange_weak(threads, threads + 1)) break;
    }
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSet: a call holds its thread; adding thread");
    try {
        Launch();
        bound.Started();
    } catch (const KaPaxMsg::Exception_t& e) {
        // No thread to be had now: the set serves with those it has.
        threads_.fetch_sub(1);
        bound.Give();
        bound.StartFailed(e.what());
    } catch (...) {
        threads_.fetch_sub(1);
        bound.Give();
        bound.StartFailed("unknown failure");
    }
}

bool DisSetThreads::LeaveIfSurplus() {
    int threads = threads_.load();
    while (threads - held_.load() > count_.load()) {
        if (threads_.compare_exchange_weak(threads, threads - 1)) {
            // A thread beyond the set's own number is one started in place of a held call.
            DisThreadBound::HeldCallThreads().Give();
            return true;
        }
    }
    return false;
}

void DisSetThreads::Left() noexcept {
    if (threads_.fetch_sub(1) > count_.load()) DisThreadBound::HeldCallThreads().Give();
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

DisSetThreads::Call::Call(std::shared_ptr<DisSetThreads> threads, bool waitsForClient,
                          std::function<void()> stopWaiting)
    : threads_(std::move(threads)) {
    if (!threads_) return;
    CallTimer& own = ThreadCallTimer();
    if (own.current) return;
    // This thread counts as busy from here: of two calls that begin at once on the last two free
    // threads, only one can find itself on the last.
    const int busy = threads_->busy_.fetch_add(1) + 1;
    if (waitsForClient && threads_->threads_.load() - busy < 1 && !threads_->CanReplace()) {
        threads_->busy_.fetch_sub(1);
        admitted_ = false;
        return;
    }
    if (waitsForClient) stopWaiting_ = std::move(stopWaiting);
    own.current = this;
    timed_ = true;
    // The action runs on the watchdog's thread while this call still holds its own.
    own.timer.Start(KaPaxThread::Watchdog_t::Clock::now() + std::chrono::milliseconds(HeldCallMs));
}

void DisSetThreads::Call::Held() {
    held_.store(true);
    threads_->held_.fetch_add(1);
    threads_->KeepNumber();
    if (stopWaiting_ && threads_->GetFreeCount() < 1 && !threads_->CanReplace()) {
        NUV_TRACE(GetHttpDispTracer, 2, "DisSocketSet: a stalled body holds the set's last thread; it waits no more");
        stopWaiting_();
    }
}

DisSetThreads::Call::~Call() {
    if (!timed_) return;
    CallTimer& own = ThreadCallTimer();
    // Waits for an action running now: afterwards the flag says all.
    (void)own.timer.Stop();
    own.current = nullptr;
    if (held_.load()) threads_->held_.fetch_sub(1);
    threads_->busy_.fetch_sub(1);
}

}  // namespace KaNuvHttp
