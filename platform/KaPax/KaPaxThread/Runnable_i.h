// The work a Thread_t runs: Run on the new thread, then Done with how Run ended.
#pragma once

namespace KaPaxThread {

class Thread_t;

class Runnable_i {
public:
    virtual ~Runnable_i() = default;
    // Runs on the started thread; `thread` stays valid until Run returns.
    virtual void Run(const Thread_t& thread) = 0;
    // Called on the same thread after Run: true when Run returned, false when it threw.
    // The runnable may delete itself here; the thread touches it no more afterwards.
    virtual void Done(bool normalEnd) { (void)normalEnd; }
};

}  // namespace KaPaxThread
