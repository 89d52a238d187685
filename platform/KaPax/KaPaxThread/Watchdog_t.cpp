#include "KaPaxThread/Watchdog_t.h"

#include <pthread.h>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace KaPaxThread {

// The scopes are kept in shards, each with its own lock, and a thread starts and ends its scopes
// in a shard of its own: the threads of a socket set start and end a scope for every request, and
// one lock for them all made them queue behind each other (and behind a holder the system had
// put aside). The watchdog's thread looks at every shard before it sleeps until the earliest
// deadline; a scope due earlier than that wakes it.
class Watchdog_t::Impl {
public:
    void Add(Scope* scope) {
        thread_local const int own = static_cast<int>(nextShard_.fetch_add(1) % Shards);
        scope->shard_ = own;
        Shard& shard = shards_[own];
        {
            std::lock_guard<std::mutex> lock(shard.mutex);
            shard.scopes.emplace(scope->deadline_, scope);
        }
        StartThread();
        // Read after the scope is in its shard: the thread either finds the scope when it next
        // looks at the shard, or has published the time it wakes at (Scanning while it looks).
        // Most scopes are due after a wake-up the thread has planned already and cost it none.
        if (scope->deadline_.time_since_epoch().count() < wakeAt_.load()) Wake();
    }

    // Under the shard's lock: an expiry in progress is finished before the scope can go.
    void Remove(Scope* scope) {
        Shard& shard = shards_[scope->shard_];
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto range = shard.scopes.equal_range(scope->deadline_);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == scope) {
                shard.scopes.erase(it);
                return;
            }
        }
    }

    void AddTimer(Timer* timer) {
        StartThread();
        std::lock_guard<std::mutex> lock(timersMutex_);
        timer->index_ = timers_.size();
        timers_.push_back(timer);
    }

    // Under the list's lock: an expiry in progress is finished before the timer can go.
    void RemoveTimer(Timer* timer) {
        std::lock_guard<std::mutex> lock(timersMutex_);
        Timer* last = timers_.back();
        timers_[timer->index_] = last;
        last->index_ = timer->index_;
        timers_.pop_back();
    }

    // After the timer's deadline is stored: wakes the thread when it would sleep past it.
    void TimerStarted(Clock::rep deadline) noexcept {
        if (deadline < wakeAt_.load()) Wake();
    }

private:
    // While the thread looks at the shards: every new scope wakes it.
    static constexpr Clock::rep Scanning = Clock::time_point::max().time_since_epoch().count();

    struct alignas(64) Shard {
        std::mutex mutex;
        std::multimap<Clock::time_point, Scope*> scopes;
    };

    void StartThread() {
        std::call_once(started_, [this] {
            thread_ = std::thread([this] {
                // Named for itself: it would otherwise carry the name of whichever thread
                // made it, a dispatcher's, say, and be counted among that one's threads.
                ::pthread_setname_np(::pthread_self(), "Watchdog");
                Run();
            });
        });
    }

    void Wake() noexcept {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        signalled_ = true;
        wake_.notify_one();
    }

    // Runs the actions of the timers that are due; the earliest deadline still ahead lowers `next`.
    void ExpireTimers(Clock::time_point& next) {
        std::lock_guard<std::mutex> lock(timersMutex_);
        for (Timer* timer : timers_) {
            Clock::rep state = timer->state_.load();
            if (state == Timer::Stopped || state == Timer::Running || state == Timer::Ran) continue;
            const Clock::time_point deadline{Clock::duration(state)};
            if (Clock::now() < deadline) {
                next = std::min(next, deadline);
                continue;
            }
            // A Stop or a new Start in between wins: the owner was done with this deadline.
            if (!timer->state_.compare_exchange_strong(state, Timer::Running)) continue;
            try {
                if (timer->expire_) timer->expire_();
            } catch (...) {
                // As for a scope: the owner notices its deadline itself.
            }
            timer->state_.store(Timer::Ran);
            timer->state_.notify_all();
        }
    }

    void Run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(wakeMutex_);
                signalled_ = false;
            }
            wakeAt_.store(Scanning);
            Clock::time_point next = Clock::time_point::max();
            for (Shard& shard : shards_) {
                std::lock_guard<std::mutex> lock(shard.mutex);
                Expire(shard);
                if (!shard.scopes.empty()) next = std::min(next, shard.scopes.begin()->first);
            }
            ExpireTimers(next);
            wakeAt_.store(next.time_since_epoch().count());
            std::unique_lock<std::mutex> lock(wakeMutex_);
            if (signalled_) continue;
            if (next == Clock::time_point::max())
                wake_.wait(lock, [this] { return signalled_; });
            else
                wake_.wait_until(lock, next, [this] { return signalled_; });
        }
    }

    // Runs the actions of the shard's scopes that are due; under the shard's lock.
    static void Expire(Shard& shard) {
        while (!shard.scopes.empty()) {
            auto first = shard.scopes.begin();
            if (Clock::now() < first->first) return;
            Scope* expired = first->second;
            shard.scopes.erase(first);
            expired->fired_.store(true);
            try {
                if (expired->expire_) expired->expire_();
            } catch (...) {
                // The watched work notices its deadline itself; a failed action changes nothing.
            }
        }
    }

    Shard shards_[Shards];
    std::atomic<std::uint32_t> nextShard_{0};
    // When the thread looks next (a count of Clock ticks), or Scanning.
    std::atomic<Clock::rep> wakeAt_{Scanning};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool signalled_ = false;  // under wakeMutex_: a scope may be due before wakeAt_
    std::once_flag started_;
    // Every timer, whether started or not; few next to the scopes' churn, each listed once.
    std::mutex timersMutex_;
    std::vector<Timer*> timers_;
    std::thread thread_;
};

Watchdog_t::Impl& Watchdog_t::Instance() {
    // Never destroyed, and its thread never joined: threads that outlive main (a socket set's, a
    // handshake's) may still start and end scopes while the process exits.
    static Impl* const instance = new Impl;
    return *instance;
}

Watchdog_t::Scope::Scope(Clock::time_point deadline, std::function<void()> expire)
    : deadline_(deadline), expire_(std::move(expire)) {
    Instance().Add(this);
}

Watchdog_t::Scope::~Scope() { Instance().Remove(this); }

Watchdog_t::Timer::Timer(std::function<void()> expire) : expire_(std::move(expire)) { Instance().AddTimer(this); }

Watchdog_t::Timer::~Timer() {
    (void)Stop();
    Instance().RemoveTimer(this);
}

void Watchdog_t::Timer::Start(Clock::time_point deadline) noexcept {
    // The deadlines of a steady clock lie far above the markers at its minimum.
    const Clock::rep ticks = std::max(deadline.time_since_epoch().count(), Ran + 1);
    state_.store(ticks);
    Instance().TimerStarted(ticks);
}

bool Watchdog_t::Timer::Stop() noexcept {
    Clock::rep state = state_.load();
    for (;;) {
        if (state == Running) {
            state_.wait(Running);
            state = state_.load();
            continue;
        }
        if (state_.compare_exchange_weak(state, Stopped)) return state == Ran;
    }
}

}  // namespace KaPaxThread
