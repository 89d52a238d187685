// The corpora of the body decoder and Base64 fuzz targets, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/Base64Decode.cpp"
#include "fuzz/targets/ChunkedInput.cpp"
KANUV_FUZZ_REPLAY(ChunkedInput)
KANUV_FUZZ_REPLAY(Base64Decode)
