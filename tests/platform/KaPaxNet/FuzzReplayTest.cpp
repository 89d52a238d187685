// The corpora of the platform's network fuzz targets, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/InetAddress.cpp"
#include "fuzz/targets/Uri.cpp"
KANUV_FUZZ_REPLAY(Uri)
KANUV_FUZZ_REPLAY(InetAddress)
