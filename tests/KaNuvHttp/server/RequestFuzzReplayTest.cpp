// The corpora of the request reader and credential check fuzz targets, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/RequestHead.cpp"
#include "fuzz/targets/ServerAuth.cpp"
KANUV_FUZZ_REPLAY(RequestHead)
KANUV_FUZZ_REPLAY(ServerAuth)
