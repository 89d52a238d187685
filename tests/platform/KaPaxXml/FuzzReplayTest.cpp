// Replays the XML fuzz corpora, so that every input once found to fail keeps being tried.
#include "support/FuzzReplay.h"
#include "fuzz/targets/XmlParse.cpp"
#include "fuzz/targets/XmlWriteRead.cpp"

KANUV_FUZZ_REPLAY(XmlParse)
KANUV_FUZZ_REPLAY(XmlWriteRead)
