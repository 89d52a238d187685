/*
 * Checks Thread_t, which runs a heap-allocated Runnable_i on a new OS thread: Run gets the
 * Thread_t, then Done reports whether Run ended normally, and the runnable deletes itself in Done.
 * The Thread_t object may be destroyed right after Start, so each test learns of the end through a
 * Semaphore_t or Barrier_t posted from Done after the delete. Further tests cover full and cut
 * names, misuse errors, end-of-run hooks, Sleep and giving back unused stack pages.
 */
#include <gtest/gtest.h>

#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/Barrier_t.h"
#include "KaPaxThread/Runnable_i.h"
#include "KaPaxThread/Semaphore_t.h"
#include "KaPaxThread/Thread_t.h"

using namespace KaPaxThread;

namespace {

// Records what the thread saw and reports through a semaphore once Done has run.
struct Probe {
    Semaphore_t done;
    // Counts Done calls; each test expects exactly one per thread.
    std::atomic<int> doneCalls{0};
    std::atomic<bool> normalEnd{false};
    // OS thread id seen inside Run, compared with the test thread's and with GetID.
    std::atomic<unsigned long> tid{0};
    std::atomic<unsigned long> idInThread{0};
    std::string name;
    // The kernel's name for the thread, at most 15 bytes long.
    std::string comm;
};

class ProbeRunnable : public Runnable_i {
public:
    ProbeRunnable(Probe& probe, bool fail) : probe_(probe), fail_(fail) {}
    void Run(const Thread_t& t) override {
        probe_.tid = Thread_t::CurrentID();
        probe_.idInThread = t.GetID();
        probe_.name = t.GetName().Std();
        // The task's comm file holds the name the OS keeps, which the tests compare with the cut
        // name.
        std::ifstream in("/proc/self/task/" + std::to_string(Thread_t::CurrentID()) + "/comm");
        std::getline(in, probe_.comm);
        if (fail_) throw std::runtime_error("failing on purpose");
    }
    void Done(bool normalEnd) override {
        probe_.normalEnd = normalEnd;
        ++probe_.doneCalls;
        // Keep the reference before delete this, since probe_ dies with the object; Post comes
        // last so all writes and the delete are done when the test's Wait returns.
        Probe& p = probe_;
        delete this;  // the thread must not touch the runnable after this
        p.done.Post();
    }

private:
    Probe& probe_;
    bool fail_;
};

}  // namespace

TEST(ThreadTest, RunsOnItsOwnThreadWithFullNameAndCutOsName) {
    Probe probe;
    const char* name = "KaNuvSnf.DeliveryScheduler";
    {
        Thread_t t(new ProbeRunnable(probe, false), name);
        t.Start();
    }  // the Thread_t object is gone while the thread may still run
    ASSERT_TRUE(probe.done.Wait(5000));
    EXPECT_EQ(probe.doneCalls, 1);
    EXPECT_TRUE(probe.normalEnd);
    EXPECT_NE(probe.tid, Thread_t::CurrentID());
    EXPECT_EQ(probe.idInThread, probe.tid);
    EXPECT_EQ(probe.name, name);
    // The OS name is the first 15 bytes of the full name, while GetName keeps all of it.
    EXPECT_EQ(probe.comm, std::string(name).substr(0, 15));
}

// Code deep inside a thread reads its full name without being handed the Thread_t.
class CurrentNameRunnable : public Runnable_i {
public:
    CurrentNameRunnable(std::string& seen, Semaphore_t& done) : seen_(seen), done_(done) {}
    void Run(const Thread_t&) override { seen_ = Thread_t::CurrentName().Std(); }
    void Done(bool) override {
        Semaphore_t& done = done_;
        delete this;
        done.Post();
    }

private:
    std::string& seen_;
    Semaphore_t& done_;
};

TEST(ThreadTest, CurrentNameIsTheFullNameOnTheStartedThreadOnly) {
    std::string seen = "unset";
    Semaphore_t done;
    Thread_t(new CurrentNameRunnable(seen, done), "Some Long Worker Thread Name").Start();
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_EQ(seen, "Some Long Worker Thread Name");
    // The test thread was not started by Thread_t, so it has an empty name.
    EXPECT_EQ(Thread_t::CurrentName().Std(), "");
}

TEST(ThreadTest, OsNameIsCutOnACharacterBoundary) {
    Probe probe;
    // 14 ASCII bytes then a two-byte character that would straddle byte 15.
    std::string name = "abcdefghijklmn\xC3\xA9xyz";
    Thread_t t(new ProbeRunnable(probe, false), name.c_str());
    t.Start();
    ASSERT_TRUE(probe.done.Wait(5000));
    // Keeping 15 bytes would split the character, so it is dropped whole, leaving 14 bytes.
    EXPECT_EQ(probe.comm, "abcdefghijklmn");
    EXPECT_EQ(probe.name, name);
}

TEST(ThreadTest, ThrowingRunEndsWithDoneFalse) {
    Probe probe;
    Thread_t t(new ProbeRunnable(probe, true), "thrower");
    t.Start();
    ASSERT_TRUE(probe.done.Wait(5000));
    EXPECT_EQ(probe.doneCalls, 1);
    // Run threw, yet Done still ran once, with false.
    EXPECT_FALSE(probe.normalEnd);
}

TEST(ThreadTest, NameGivenFirstAndRunnableAtStart) {
    Probe probe;
    // Name and options come first and the runnable only at Start; the object is reset while the
    // thread may still run.
    auto t = std::make_unique<Thread_t>("RACEstablisherThread 1", Thread_t::Options_t().SetStackSize(256 * 1024));
    t->Start(new ProbeRunnable(probe, false));
    t.reset();
    ASSERT_TRUE(probe.done.Wait(5000));
    EXPECT_EQ(probe.name, "RACEstablisherThread 1");
    // Again the first 15 bytes of the name.
    EXPECT_EQ(probe.comm, "RACEstablisherT");
}

TEST(ThreadTest, MisuseIsReported) {
    Thread_t none("no runnable");
    // Start with no runnable, a negative stack size and a second Start all throw.
    EXPECT_THROW(none.Start(), KaPaxMsg::IllegalStateError_t);
    EXPECT_THROW(Thread_t::Options_t().SetStackSize(-1), KaPaxMsg::IllegalArgumentError_t);

    Probe probe;
    Thread_t t(new ProbeRunnable(probe, false), "once");
    t.Start();
    EXPECT_THROW(t.Start(), KaPaxMsg::IllegalStateError_t);
    // Waiting for the one real thread keeps the probe alive until it ends.
    ASSERT_TRUE(probe.done.Wait(5000));
}

TEST(ThreadTest, ManyThreadsEachRunOnce) {
    constexpr int N = 16;
    Barrier_t all(N);
    std::atomic<int> runs{0};
    struct Counter : Runnable_i {
        Counter(std::atomic<int>& r, Barrier_t b) : runs(r), all(b) {}
        void Run(const Thread_t&) override { ++runs; }
        void Done(bool) override {
            // Copy the barrier out before delete this destroys the member; the copy shares the
            // count, so Reached on it still releases all.Wait.
            Barrier_t b = all;
            delete this;
            b.Reached();
        }
        std::atomic<int>& runs;
        Barrier_t all;
    };
    // Each temporary Thread_t is destroyed at the end of its statement, right after Start.
    for (int i = 0; i < N; ++i) Thread_t(new Counter(runs, all), "counter").Start();
    ASSERT_TRUE(all.Wait(10000));
    EXPECT_EQ(runs, N);
}

namespace {

// What the end-of-run hook test's thread did, in order; written on that thread only.
std::string hookOrder;
// Posted by the hook once it has run both after Run and after Done.
Semaphore_t hookRanTwice;

void RecordHook() {
    // The hook is process-wide and may run on other threads of the test program, so only the
    // thread named hook-probe records.
    if (Thread_t::CurrentName().Std() != "hook-probe") return;
    hookOrder += "hook;";
    // The hook runs twice per thread; only its run after Done posts.
    if (hookOrder.ends_with("done;hook;")) hookRanTwice.Post();
}

}  // namespace

TEST(ThreadTest, EndOfRunHooksRunBetweenRunAndDoneAndAfterDone) {
    struct Steps : Runnable_i {
        void Run(const Thread_t&) override { hookOrder += "run;"; }
        void Done(bool) override {
            hookOrder += "done;";
            delete this;
        }
    };
    ASSERT_TRUE(Thread_t::AddEndOfRunHook(&RecordHook));
    EXPECT_TRUE(Thread_t::AddEndOfRunHook(&RecordHook));  // once only
    EXPECT_FALSE(Thread_t::AddEndOfRunHook(nullptr));
    Thread_t(new Steps, "hook-probe").Start();
    ASSERT_TRUE(hookRanTwice.Wait(10000));
    // Each hook ran once per point despite the second registration.
    EXPECT_EQ(hookOrder, "run;hook;done;hook;");
}

TEST(ThreadTest, SleepWaitsAtLeastTheTime) {
    auto start = std::chrono::steady_clock::now();
    Thread_t::Sleep(50);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 2000);
    // Zero and negative times must return without error.
    Thread_t::Sleep(0);
    Thread_t::Sleep(-5);
}

namespace {

// Resident pages of the calling thread's stack below `below` (a local variable's address).
struct StackPages {
    size_t resident = 0;
    size_t total = 0;
};

// Gets the calling thread's stack bounds from pthread and uses mincore to count resident pages
// from the stack's low end up to four pages below `below`, rounded down to a page. Returns zeros
// when the bounds are unknown, the range is empty or mincore fails.
StackPages ResidentBelow(const void* below) {
    StackPages r;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return r;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(low);
    // The four-page margin keeps this function's own frame and its calls, which sit just below
    // `below`, out of the count; with 4096-byte pages and below at 0x70001234, end is 0x70001234 -
    // 0x4000 = 0x6FFFD234, rounded down to 0x6FFFD000.
    const uintptr_t end = (reinterpret_cast<uintptr_t>(below) - 4 * page) & ~(page - 1);
    if (end <= start) return r;
    r.total = (end - start) / page;
    std::vector<unsigned char> vec(r.total);
    if (mincore(reinterpret_cast<void*>(start), end - start, vec.data()) != 0) return StackPages{};
    // The low bit of each byte mincore fills marks a resident page.
    for (unsigned char v : vec) r.resident += v & 1;
    return r;
}

// Touches `bytes` of stack below the caller's frame.
__attribute__((noinline)) int TouchStack(size_t bytes) {
    std::vector<char> dummy;  // keeps the frame from being merged into the caller
    // alloca grows this frame by `bytes`, and writing every 512 bytes touches each page so it
    // becomes resident.
    volatile char* deep = static_cast<volatile char*>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 512) deep[i] = static_cast<char>(i);
    return deep[bytes / 2] + static_cast<int>(dummy.size());
}

class StackRunnable : public Runnable_i {
public:
    explicit StackRunnable(Semaphore_t& done, StackPages& deep, StackPages& after)
        : done_(done), deep_(deep), after_(after) {}
    void Run(const Thread_t&) override {
        char mark = 0;
        // With 4096-byte pages, 128 KiB deep makes 32 pages resident, above the 16 the test
        // requires.
        TouchStack(128 * 1024);
        deep_ = ResidentBelow(&mark);
        // The deep frames have already returned, so all stack below mark is unused here.
        Thread_t::ReleaseUnusedStack();
        after_ = ResidentBelow(&mark);
    }
    void Done(bool) override {
        done_.Post();
        delete this;
    }

private:
    Semaphore_t& done_;
    StackPages& deep_;
    StackPages& after_;
};

}  // namespace

// A thread that waits long gives back the stack its earlier, deeper calls used.
TEST(ThreadTest, ReleaseUnusedStackGivesBackThePagesBelowTheCaller) {
    Semaphore_t done;
    StackPages deep, after;
    // A 1 MiB stack leaves room for the 128 KiB touch below the caller.
    Thread_t t(new StackRunnable(done, deep, after), "stack", Thread_t::Options_t().SetStackSize(1024 * 1024));
    t.Start();
    ASSERT_TRUE(done.Wait(5000));
    ASSERT_GT(deep.total, 0u) << "the stack's bounds are unknown";
    EXPECT_GE(deep.resident, 16u) << "the deep call left its pages resident";
    // After the release no page below the caller may stay resident.
    EXPECT_EQ(after.resident, 0u) << "of " << after.total << " pages below the caller";
}
