// The outcome of a request that the reverse-channel issues hand to the broker client.
#pragma once

namespace KaNuvCb {

enum CBProcessStatus : int {
    // Done.
    CBProcessOk = 0,
    // The broker could not be reached.
    CBProcessBrokerUnavailable = 10,
    // The broker refused the request.
    CBProcessRefused = 11,
    // The request could not be prepared.
    CBProcessFailed = 13,
};

}  // namespace KaNuvCb
