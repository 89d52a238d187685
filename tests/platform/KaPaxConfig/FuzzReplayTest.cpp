// The corpus of the namespace file reader's fuzz target, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/ConfigFile.cpp"
KANUV_FUZZ_REPLAY(ConfigFile)
