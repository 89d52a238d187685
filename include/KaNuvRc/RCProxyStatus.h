// The state of one reverse-channel proxy of a node, as its proxy list keeps it and as
// KaNuvHttp::RcStatusEntry carries it (the entry's `state`).
#pragma once

namespace KaNuvRc {

// Unscoped, on int, because the state travels as a plain number in KaNuvHttp::RcStatusEntry.
enum RCProxyStatus : int {
    // An administration channel to the proxy is open and serving.
    Opened = 0,
    // Attempts have stopped until a retry is asked for or the list is rebuilt.
    Failed = 1,
    // Waiting for a worker to try it.
    Pending = 2,
    // A worker has taken it and is trying.
    TryingToConnect = 3,
    // Dropped from the configuration while a worker was trying it; removed when that attempt ends.
    ToBeRemoved = 4,
};

}  // namespace KaNuvRc
