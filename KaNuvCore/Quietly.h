// Runs a clean-up step whose failure must not replace the error or state that led to it:
// connection teardown paths call it for each step, so one failing step never skips the rest.
#pragma once

namespace KaNuvCore {

template <class F>
void Quietly(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace KaNuvCore
