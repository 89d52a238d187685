// The corpus of the trace settings' fuzz target, replayed. The target sets the trace settings
// and ends with none: the test leaves them as it found them for the tests after it.
#include "support/FuzzReplay.h"

#include <cstdlib>
#include "fuzz/targets/TraceConfig.cpp"

TEST(FuzzReplay, TraceConfig) {
    ::KaNuvTest::ReplayCorpus("TraceConfig", &FuzzTraceConfig);
    KaPaxTrc::TraceRegistry_t::Instance().Configure(std::getenv("KANUV_TRACE_CFG"));
}
