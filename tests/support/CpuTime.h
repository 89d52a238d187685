// Processor time, for the tests that check what some work costs: unlike the time on the clock, it
// does not grow when other work shares the machine, so a bound on it holds on a busy machine too.
#pragma once
#include <time.h>
#include <chrono>

namespace KaNuvTest {

// The processor time the calling thread has used so far.
inline std::chrono::nanoseconds ThreadCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The processor time all threads of the process have used so far.
inline std::chrono::nanoseconds ProcessCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace KaNuvTest
