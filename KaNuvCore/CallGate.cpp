#include "KaNuvCore/CallGate.h"
#include <algorithm>
#include <vector>

namespace KaNuvCore {

namespace {

// The gates whose calls run on this thread (one entry per call), so that a removal from inside a
// call does not wait for that call.
std::vector<const CallGate*>& CallsOfThisThread() {
    thread_local std::vector<const CallGate*> calls;
    return calls;
}

}  // namespace

bool CallGate::Enter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (removed_) return false;
        ++running_;
    }
    CallsOfThisThread().push_back(this);
    return true;
}

void CallGate::Exit() noexcept {
    std::vector<const CallGate*>& calls = CallsOfThisThread();
    auto it = std::find(calls.rbegin(), calls.rend(), this);
    if (it != calls.rend()) calls.erase(std::next(it).base());
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    // Notified under the lock: a remover may free the gate as soon as it sees the count.
    ended_.notify_all();
}

void CallGate::RemoveAndWait() {
    const std::vector<const CallGate*>& calls = CallsOfThisThread();
    const auto own = std::count(calls.begin(), calls.end(), this);
    std::unique_lock<std::mutex> lock(mutex_);
    removed_ = true;
    ended_.wait(lock, [&] { return running_ <= own; });
}

int CallGate::GetRunningCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

}  // namespace KaNuvCore
