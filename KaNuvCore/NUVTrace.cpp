#include "KaNuvCore/NUVTrace.h"
#include <cstdio>
#include "KaPaxRuntime/Env_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvCore {

std::atomic<NUVTrace::State> NUVTrace::state_{NUVTrace::State::Unknown};

bool NUVTrace::ReadSwitch() {
    // Set at all counts, even to "": the value itself means nothing. The function-
    // local static makes threads that get here together read the variable once.
    static const bool on = KaPaxRuntime::Env_t::Get("KANUV_TRACE").IsNotNull();
    state_.store(on ? State::On : State::Off, std::memory_order_relaxed);
    return on;
}

void NUVTrace::doNUVTrace(const char* /*tracer*/, const char* text, const char* file, int line) {
    std::fprintf(stderr, "NUV_TRC:  '%lu' '%s' in '%s' line %d\n", KaPaxThread::Thread_t::CurrentID(), text ? text : "",
                 file ? file : "", line);
}

}  // namespace KaNuvCore
