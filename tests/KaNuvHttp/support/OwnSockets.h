// This process's own TCP sockets on loopback, found by their ports, for tests that look at
// what the library set on a connection or sent over it.
#pragma once

namespace KaNuvHttpTest {

// The descriptor of this process's IPv4 socket from `localPort` (any when negative) to
// `peerPort`; -1 when there is none.
int OwnSocketFd(int localPort, int peerPort);
// Whether TCP_NODELAY is set on `fd`: 1 or 0, -1 on failure.
int NoDelayOf(int fd);
// The data segments `fd` has sent so far, -1 on failure.
long DataSegmentsOut(int fd);

}  // namespace KaNuvHttpTest
