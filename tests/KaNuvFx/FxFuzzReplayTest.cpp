// The corpus of the file-transfer server's field readers (Range, Filename), replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/FxServerFields.cpp"
KANUV_FUZZ_REPLAY(FxServerFields)
