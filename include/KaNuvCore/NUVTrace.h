// The standard-error switch: when the environment variable "KANUV_TRACE" is set
// (read once, on the first trace point), every trace point is also written to
// standard error.
#pragma once
#include <atomic>

namespace KaNuvCore {

class NUVTrace {
public:
    static bool doNUVTrace() {
        int s = state_.load(std::memory_order_relaxed);
        return s != Unknown ? s == On : ReadSwitch();
    }
    // One line "NUV_TRC:  '<thread>' '<text>' in '<file>' line <line>"; `tracer`
    // names the getter at the call site and is not written.
    static void doNUVTrace(const char* tracer, const char* text, const char* file, int line);

private:
    enum State { Unknown = 0, Off = 1, On = 2 };
    static bool ReadSwitch();
    static std::atomic<int> state_;
};

}  // namespace KaNuvCore
