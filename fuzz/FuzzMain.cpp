// libFuzzer entry point of one fuzz target; the build names the target's
// function in KANUV_FUZZ_FUNCTION (for example FuzzUri).
#include <cstddef>
#include <cstdint>

int KANUV_FUZZ_FUNCTION(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return KANUV_FUZZ_FUNCTION(data, size); }
