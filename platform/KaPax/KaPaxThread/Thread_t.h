// A named, detached OS thread running a Runnable_i; the OS thread outlives this object.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaPaxThread {

class Runnable_i;

class Thread_t {
public:
    // Largest stack size a thread may ask for; more throws IllegalArgumentError_t.
    static constexpr int MaxStackBytes = 1 << 30;
    // The system keeps this much of a thread name (without its NUL); the rest is cut there.
    static constexpr size_t MaxOsNameBytes = 15;

    class Options_t {
    public:
        Options_t() noexcept : stackSize_(0) {}
        // 0 keeps the system's default; other sizes are raised to the system minimum
        // and rounded up to whole pages. Negative or above 1 GiB: IllegalArgumentError_t.
        Options_t& SetStackSize(int bytes);
        int GetStackSize() const noexcept { return stackSize_; }

    private:
        int stackSize_;
    };

    Thread_t(Runnable_i* runnable, const char* name, const Options_t& options = Options_t());
    // A named thread whose runnable is given to Start.
    explicit Thread_t(const char* name, const Options_t& options = Options_t());

    // Creates the detached thread, which calls runnable->Run(thread) and then
    // runnable->Done(normalEnd). Exceptions never leave the thread. Throws
    // IllegalStateError_t when there is no runnable or the thread was already started,
    // RuntimeException_t when the system cannot create a thread (the runnable is then
    // not called and stays the caller's).
    void Start();
    void Start(Runnable_i* runnable);

    // The full name; the OS sees at most its first 15 bytes (cut on a character boundary).
    const KaPaxStr::String_t& GetName() const noexcept { return name_; }
    // Kernel id of the running thread: set in the Thread_t passed to Run, 0 elsewhere.
    unsigned long GetID() const noexcept { return id_; }

    // Sleeps at least `ms` milliseconds; 0 or less only yields.
    static void Sleep(int ms);
    // Gives the pages of the calling thread's stack that lie below the caller's frame back to the
    // system (they come back, zeroed, when a deeper call needs them), so that a thread that waits
    // long costs only the stack it uses while waiting. Best effort: nothing happens where the
    // stack's bounds are unknown.
    static void ReleaseUnusedStack() noexcept;
    // Kernel id (gettid) of the calling thread.
    static unsigned long CurrentID();
    // The full name of the calling thread when a Thread_t started it (the system keeps only its
    // first MaxOsNameBytes); empty on other threads.
    static KaPaxStr::String_t CurrentName();

    // Most end-of-run hooks that can be registered; more are ignored (false).
    static constexpr int MaxEndOfRunHooks = 4;
    // Registers `hook` to run on every thread started here, after Run has returned and before
    // Done, and again after Done. A library above frees its per-thread state there: Done often
    // lets a waiter go, and a process that then ends must not find a thread still holding that
    // state. A hook registered twice runs once. Hooks must not throw.
    static bool AddEndOfRunHook(void (*hook)());

private:
    static void* Main(void* arg);

    Runnable_i* runnable_ = nullptr;
    KaPaxStr::String_t name_;
    Options_t options_;
    unsigned long id_ = 0;
    bool started_ = false;
};

}  // namespace KaPaxThread
