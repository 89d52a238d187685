// Invariant checks for fuzz targets. A failed check throws, which libFuzzer
// reports as a crash and the corpus replay test as a failure naming the input.
#pragma once
#include <stdexcept>
#include <string>

namespace KaNuvFuzz {

class CheckFailed_t : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace KaNuvFuzz

#define KANUV_FUZZ_CHECK(cond)                                                                        \
    do {                                                                                              \
        if (!(cond))                                                                                  \
            throw ::KaNuvFuzz::CheckFailed_t(std::string(__FILE__) + ":" + std::to_string(__LINE__) + \
                                             ": check failed: " #cond);                               \
    } while (0)
