// The corpus of the data-file fuzz target, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/SnfDataFile.cpp"
KANUV_FUZZ_REPLAY(SnfDataFile)
