// The corpora of the data-file fuzz targets (typed reads, and the stores' readers), replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/SnfDataFile.cpp"
KANUV_FUZZ_REPLAY(SnfDataFile)

#include "fuzz/targets/SnfStores.cpp"
KANUV_FUZZ_REPLAY(SnfStores)
