// The corpus of the response reader's fuzz target, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/ResponseHead.cpp"
KANUV_FUZZ_REPLAY(ResponseHead)
