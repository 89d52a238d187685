// The test proxy program (tests/KaNuvHttp/support/RcProxyHarness.h) as a process of its own, for
// tests that kill it: rcproxy_harness ROOT [CERTIFICATE KEY CA [PORT]]. It prints "port N" once it
// listens, then "record OUTCOME" for each "RCCOMM" it handled and "spliced N" each time the count
// of CONNECT tunnels spliced onto data channels grows, and runs until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaPaxRuntime/Dir_t.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s ROOT [CERTIFICATE KEY CA [PORT]]\n", argv[0]);
        return 2;
    }
    KaPaxRuntime::Dir_t::SetRoot(argv[1]);
    KaNuvRcTest::RcProxySettings settings;
    if (argc >= 5) {
        settings.certificateFile = argv[2];
        settings.keyFile = argv[3];
        settings.caFile = argv[4];
    }
    if (argc == 6) settings.port = std::atoi(argv[5]);
    KaNuvRcTest::RcProxy proxy(settings);
    std::printf("port %d\n", proxy.Port());
    std::fflush(stdout);
    for (size_t reported = 0, spliced = 0;;) {
        if (proxy.WaitRecords(reported + 1, std::chrono::milliseconds(5))) {
            std::printf("record %s\n", proxy.Records()[reported++].outcome.c_str());
            std::fflush(stdout);
        }
        if (static_cast<size_t>(proxy.Spliced()) > spliced) {
            spliced = static_cast<size_t>(proxy.Spliced());
            std::printf("spliced %zu\n", spliced);
            std::fflush(stdout);
        }
    }
}
