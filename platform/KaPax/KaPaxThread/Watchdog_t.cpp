#include "KaPaxThread/Watchdog_t.h"

#include <pthread.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace KaPaxThread {

class Watchdog_t::Impl {
public:
    void Add(Scope* scope) {
        std::lock_guard<std::mutex> lock(mutex_);
        scopes_.emplace(scope->deadline_, scope);
        if (!thread_.joinable())
            thread_ = std::thread([this] {
                // Named for itself: it would otherwise carry the name of whichever thread
                // made it, a dispatcher's, say, and be counted among that one's threads.
                ::pthread_setname_np(::pthread_self(), "Watchdog");
                Run();
            });
        // The thread already wakes by then for an earlier (maybe finished) scope: most scopes
        // cost it no wake-up.
        if (scope->deadline_ < wakeAt_) wake_.notify_all();
    }

    // Under the mutex: an expiry in progress is finished before the scope can go.
    void Remove(Scope* scope) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto range = scopes_.equal_range(scope->deadline_);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == scope) {
                scopes_.erase(it);
                return;
            }
        }
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (scopes_.empty()) {
                wakeAt_ = Clock::time_point::max();
                wake_.wait(lock);
                continue;
            }
            auto first = scopes_.begin();
            const Clock::time_point deadline = first->first;  // the node may go while waiting
            if (Clock::now() < deadline) {
                wakeAt_ = deadline;
                wake_.wait_until(lock, deadline);
                continue;
            }
            Scope* expired = first->second;
            scopes_.erase(first);
            expired->fired_.store(true);
            try {
                if (expired->expire_) expired->expire_();
            } catch (...) {
                // The watched work notices its deadline itself; a failed action changes nothing.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Scope*> scopes_;
    Clock::time_point wakeAt_ = Clock::time_point::max();  // when the thread looks next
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

}  // namespace KaPaxThread
