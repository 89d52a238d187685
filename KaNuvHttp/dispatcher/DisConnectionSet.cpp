#include "KaNuvHttp/dispatcher/DisConnectionSet.h"
#include <algorithm>
#include "KaNuvHttp/dispatcher/DisConnectionHandler.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

DisConnectionSet::Call::Call(DisConnectionSet& set, DisConnectionHandler* handler)
    : set_(set), handler_(handler), entered_(set.Enter(handler)) {}

DisConnectionSet::Call::~Call() {
    if (entered_) set_.Leave(handler_);
}

bool DisConnectionSet::Add(DisConnectionHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    handlers_.insert(handler);
    return true;
}

void DisConnectionSet::Remove(DisConnectionHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(handler);
}

void DisConnectionSet::StopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // A handler leaves the set (under this lock) before it goes, so each one named here still lives.
    for (DisConnectionHandler* handler : handlers_) {
        handler->Stop();
        if (!calls_.contains(handler))
            handler->InterruptRead();
        else
            handler->StopWaiting();
    }
}

bool DisConnectionSet::IsStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void DisConnectionSet::WaitForCalls() {
    const unsigned long self = KaPaxThread::Thread_t::CurrentID();
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] {
        return std::all_of(calls_.begin(), calls_.end(), [&](const auto& call) { return call.second == self; });
    });
}

int DisConnectionSet::GetCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handlers_.size());
}

bool DisConnectionSet::Enter(DisConnectionHandler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    calls_[handler] = KaPaxThread::Thread_t::CurrentID();
    return true;
}

void DisConnectionSet::Leave(DisConnectionHandler* handler) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(handler);
    ended_.notify_all();
}

}  // namespace KaNuvHttp
