#include "KaNuvHttp/dispatcher/DisThread.h"
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <chrono>
#include <thread>
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaPaxNet/SocketSet_t.h"

namespace {

long ProcessCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// A set that cannot get a descriptor for its poll fails every wait: its thread pauses between the
// attempts instead of spinning, and still ends when the set is closed.
TEST(DisThreadTest, FailingWaitPausesInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes need descriptors of their own (their memory checks open pipes).
    GTEST_SKIP() << "not with a sanitizer runtime";
#endif
    const int before = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    long cpuMs = -1;
    {
        KaNuvDisTest::DescriptorTableFiller filler;
        ASSERT_TRUE(filler.Full());
        KaPaxNet::SocketSet_t set;
        KaNuvHttp::DisThread::Launch(set, KaPaxThread::Thread_t::Options_t(), "DisThread");
        // The whole process's CPU time: reading a thread's own needs a descriptor.
        const long start = ProcessCpuMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cpuMs = ProcessCpuMs() - start;
        filler.Release();
        set.Close();
    }
    // Half a second of spinning would cost about 500 ms.
    EXPECT_LE(cpuMs, 150);
    EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(before));
}

}  // namespace
