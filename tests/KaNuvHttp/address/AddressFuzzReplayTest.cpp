// Replays the seed and crash corpora of the address fuzz targets.
#include "support/FuzzReplay.h"
#include "fuzz/targets/HostAddress.cpp"
#include "fuzz/targets/IPAddress.cpp"
#include "fuzz/targets/SubnetMapping.cpp"
#include "AddressTestSupport.h"

KANUV_FUZZ_REPLAY(IPAddress)
KANUV_FUZZ_REPLAY(HostAddress)

// The mapping target reads the configuration store: keep it in the test's own directory.
TEST(FuzzReplay, SubnetMapping) {
    KaPaxRuntime::Dir_t::SetRoot(KaNuvHttpTest::TestRoot().c_str());
    ::KaNuvTest::ReplayCorpus("SubnetMapping", &FuzzSubnetMapping);
}
