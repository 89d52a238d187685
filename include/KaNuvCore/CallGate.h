// Counts the calls running in a registered handler, so that taking the handler out of its registry
// can wait until no call uses it any more and the application may then delete it.
#pragma once
#include <condition_variable>
#include <mutex>

namespace KaNuvCore {

class CallGate {
public:
    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Counts one call in, on the calling thread; false once the gate has been closed.
    bool Enter();
    // Counts out a call entered on the calling thread.
    void Exit() noexcept;
    // Closes the gate (no call enters any more) and waits until the calls running have ended, except
    // those of the calling thread (a handler that removes itself from its own call must not wait for
    // itself).
    void RemoveAndWait();
    int GetRunningCount();

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    // Under mutex_.
    int running_ = 0;
    bool removed_ = false;
};

}  // namespace KaNuvCore
