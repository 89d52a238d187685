#include "KaPaxThread/Thread_t.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <limits.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Runnable_i.h"

namespace KaPaxThread {

namespace {

// The OS keeps 15 bytes of a thread name; cut before a UTF-8 continuation byte
// so the kept part stays valid text.
std::string OsName(const std::string& name) {
    if (name.size() <= Thread_t::MaxOsNameBytes) return name;
    size_t n = Thread_t::MaxOsNameBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

// The name of the running Thread_t, set for the whole of Run and Done.
thread_local std::string currentName;

// Stack kept below the frame of ReleaseUnusedStack.
constexpr std::uintptr_t ReleaseMarginBytes = 1024;

// The lowest address of the calling thread's stack, looked up once per thread; 0 when unknown.
thread_local std::uintptr_t stackLow = 0;
thread_local bool stackLowKnown = false;

std::uintptr_t StackLow() noexcept {
    if (stackLowKnown) return stackLow;
    stackLowKnown = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) stackLow = reinterpret_cast<std::uintptr_t>(address);
    pthread_attr_destroy(&attr);
    return stackLow;
}

// Registered end-of-run hooks; a slot is written once and never cleared.
std::array<std::atomic<void (*)()>, Thread_t::MaxEndOfRunHooks> endOfRunHooks{};

void RunEndOfRunHooks() noexcept {
    for (const auto& slot : endOfRunHooks) {
        void (*hook)() = slot.load(std::memory_order_acquire);
        if (!hook) break;
        hook();
    }
}

}  // namespace

bool Thread_t::AddEndOfRunHook(void (*hook)()) {
    if (!hook) return false;
    for (auto& slot : endOfRunHooks) {
        void (*expected)() = nullptr;
        if (slot.compare_exchange_strong(expected, hook, std::memory_order_acq_rel)) return true;
        if (expected == hook) return true;
    }
    return false;
}

Thread_t::Options_t& Thread_t::Options_t::SetStackSize(int bytes) {
    if (bytes < 0 || bytes > MaxStackBytes) throw KaPaxMsg::IllegalArgumentError_t("Thread stack size out of range");
    stackSize_ = bytes;
    return *this;
}

Thread_t::Thread_t(Runnable_i* runnable, const char* name, const Options_t& options)
    : runnable_(runnable), name_(name ? name : ""), options_(options) {}

Thread_t::Thread_t(const char* name, const Options_t& options) : Thread_t(nullptr, name, options) {}

void Thread_t::Start(Runnable_i* runnable) {
    if (started_) throw KaPaxMsg::IllegalStateError_t("Thread already started");
    runnable_ = runnable;
    Start();
}

void Thread_t::Start() {
    if (!runnable_) throw KaPaxMsg::IllegalStateError_t("Thread has no runnable");
    if (started_) throw KaPaxMsg::IllegalStateError_t("Thread already started");

    // The new thread owns its own copy: this object may be gone before it runs.
    auto copy = std::make_unique<Thread_t>(*this);
    copy->started_ = true;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && options_.GetStackSize() > 0) {
        long page = sysconf(_SC_PAGESIZE);
        if (page <= 0) page = 4096;
        size_t size = static_cast<size_t>(options_.GetStackSize());
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
        size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
        rc = pthread_attr_setstacksize(&attr, size);
    }
    pthread_t tid;
    if (rc == 0) rc = pthread_create(&tid, &attr, &Thread_t::Main, copy.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::string text = "Cannot start thread '" + name_.Std() + "': " + std::strerror(rc);
        throw KaPaxMsg::RuntimeException_t(text.c_str());
    }
    copy.release();
    started_ = true;
}

void* Thread_t::Main(void* arg) {
    std::unique_ptr<Thread_t> self(static_cast<Thread_t*>(arg));
    self->id_ = CurrentID();
    pthread_setname_np(pthread_self(), OsName(self->name_.Std()).c_str());
    currentName = self->name_.Std();

    Runnable_i* runnable = self->runnable_;
    bool normalEnd = false;
    try {
        runnable->Run(*self);
        normalEnd = true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    // Drop our copy first: Done may delete the runnable, and nothing here is needed after it.
    self.reset();
    RunEndOfRunHooks();
    try {
        runnable->Done(normalEnd);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    RunEndOfRunHooks();
    return nullptr;
}

void Thread_t::Sleep(int ms) {
    if (ms <= 0) {
        sched_yield();
        return;
    }
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void Thread_t::ReleaseUnusedStack() noexcept {
    const std::uintptr_t low = StackLow();
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (low == 0 || pageSize <= 0) return;
    const auto page = static_cast<std::uintptr_t>(pageSize);
    // Room below this frame for the system call's own (and its red zone) stays in place; what a
    // deeper call or a signal handler touches below comes back zeroed, as fresh stack does.
    volatile char mark = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&mark);
    if (here < low + ReleaseMarginBytes + page) return;
    const std::uintptr_t end = (here - ReleaseMarginBytes) & ~(page - 1);
    if (end > low) (void)madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

unsigned long Thread_t::CurrentID() { return static_cast<unsigned long>(gettid()); }

KaPaxStr::String_t Thread_t::CurrentName() { return KaPaxStr::String_t(currentName.c_str()); }

}  // namespace KaPaxThread
