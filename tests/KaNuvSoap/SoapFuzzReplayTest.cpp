// The corpora of the SOAP fuzz targets, replayed.
#include "support/FuzzReplay.h"

#include "fuzz/targets/SoapConverters.cpp"
#include "fuzz/targets/SoapReadFrom.cpp"
KANUV_FUZZ_REPLAY(SoapReadFrom)
KANUV_FUZZ_REPLAY(SoapConverters)
