// The standard-error switch: when the environment variable "KANUV_TRACE" is set
// (read once, on the first trace point), every trace point is also written to
// standard error.
#pragma once
#include <atomic>

namespace KaNuvCore {

class NUVTrace {
public:
    static bool doNUVTrace() {
        State s = state_.load(std::memory_order_relaxed);
        return s != State::Unknown ? s == State::On : ReadSwitch();
    }
    // One line "NUV_TRC:  '<thread>' '<text>' in '<file>' line <line>"; `tracer`
    // names the getter at the call site and is not written.
    static void doNUVTrace(const char* tracer, const char* text, const char* file, int line);

private:
    // Unknown until the first trace point reads the environment; never changes after.
    enum class State : int { Unknown = 0, Off = 1, On = 2 };
    static bool ReadSwitch();
    static std::atomic<State> state_;
};

}  // namespace KaNuvCore
