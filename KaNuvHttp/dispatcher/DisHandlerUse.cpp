#include "KaNuvHttp/DisHandlerUse.h"
#include <algorithm>
#include <vector>

namespace KaNuvHttp {

namespace {

// The handler records whose calls run on this thread (one entry per call), so that a removal from
// inside a call does not wait for that call.
std::vector<const DisHandlerUse*>& CallsOfThisThread() {
    thread_local std::vector<const DisHandlerUse*> calls;
    return calls;
}

}  // namespace

DisHandlerUse::Call::Call(DisHandlerUse* use) {
    if (use && use->Enter()) use_ = use;
}

void DisHandlerUse::Call::Leave() noexcept {
    if (!use_) return;
    use_->Exit();
    use_ = nullptr;
}

DisHandlerUse::DisHandlerUse(URIHandler* handler, bool withLock)
    : handler_(handler),
      lock_(withLock ? std::make_unique<KaPaxThread::Mutex_t>() : nullptr),
      memoryBased_(handler->GetMemoryBasedFlag()),
      path_(handler->GetURI() ? handler->GetURI() : "") {}

bool DisHandlerUse::Enter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (removed_) return false;
        ++running_;
    }
    CallsOfThisThread().push_back(this);
    return true;
}

void DisHandlerUse::Exit() noexcept {
    std::vector<const DisHandlerUse*>& calls = CallsOfThisThread();
    auto it = std::find(calls.rbegin(), calls.rend(), this);
    if (it != calls.rend()) calls.erase(std::next(it).base());
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    // Notified under the lock: a remover may free this record as soon as it sees the count.
    ended_.notify_all();
}

void DisHandlerUse::RemoveAndWait() {
    const std::vector<const DisHandlerUse*>& calls = CallsOfThisThread();
    const auto own = std::count(calls.begin(), calls.end(), this);
    std::unique_lock<std::mutex> lock(mutex_);
    removed_ = true;
    ended_.wait(lock, [&] { return running_ <= own; });
}

int DisHandlerUse::GetRunningCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

}  // namespace KaNuvHttp
