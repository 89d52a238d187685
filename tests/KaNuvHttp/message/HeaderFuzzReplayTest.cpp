// Replays the corpora of the header reader and authentication parser fuzz targets.
#include "support/FuzzReplay.h"
#include "fuzz/targets/HeaderParser.cpp"
#include "fuzz/targets/MimeHeaderReader.cpp"

KANUV_FUZZ_REPLAY(MimeHeaderReader)
KANUV_FUZZ_REPLAY(HeaderParser)
