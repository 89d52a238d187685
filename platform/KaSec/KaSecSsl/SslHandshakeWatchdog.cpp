#include "KaSecSsl/SslHandshakeWatchdog.h"

#include <pthread.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace KaSecSsl {

class SslHandshakeWatchdog::Impl {
public:
    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void Add(Scope* scope) {
        std::lock_guard<std::mutex> lock(mutex_);
        scopes_.emplace(scope->deadline_, scope);
        if (!thread_.joinable())
            thread_ = std::thread([this] {
                // Named for itself: it would otherwise carry the name of whichever thread
                // made it, a dispatcher's, say, and be counted among that one's threads.
                ::pthread_setname_np(::pthread_self(), "SslWatchdog");
                Run();
            });
        // The thread already wakes by then for an earlier (maybe finished) handshake:
        // most handshakes cost it no wake-up.
        if (scope->deadline_ < wakeAt_) wake_.notify_all();
    }

    // Under the mutex: a close in progress is finished before the scope can go.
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
        while (!stopping_) {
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
                if (expired->expire_)
                    expired->expire_();
                else
                    expired->transport_.Close();
            } catch (...) {
                // The handshake fails on its own deadline check; a failed close changes nothing.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Scope*> scopes_;
    Clock::time_point wakeAt_ = Clock::time_point::max();  // when the thread looks next
    bool stopping_ = false;
    std::thread thread_;
};

SslHandshakeWatchdog::Impl& SslHandshakeWatchdog::Instance() {
    static Impl instance;
    return instance;
}

SslHandshakeWatchdog::Scope::Scope(const KaPaxIo::Connection_t& transport, Clock::time_point deadline)
    : Scope(transport, deadline, {}) {}

SslHandshakeWatchdog::Scope::Scope(const KaPaxIo::Connection_t& transport, Clock::time_point deadline,
                                   std::function<void()> expire)
    : transport_(transport), deadline_(deadline), expire_(std::move(expire)) {
    Instance().Add(this);
}

SslHandshakeWatchdog::Scope::~Scope() { Instance().Remove(this); }

}  // namespace KaSecSsl
