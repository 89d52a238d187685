// The corpus of the turn-around reader's fuzz target, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/RcTurnAround.cpp"
KANUV_FUZZ_REPLAY(RcTurnAround)
