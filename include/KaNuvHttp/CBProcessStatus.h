// The outcome of a retry of failed reverse channels that the dispatcher and its
// reverse-channel handler report.
#pragma once

namespace KaNuvCb {

enum CBProcessStatus : int {
    // The failed channels were marked for a new connect.
    CBProcessOk = 0,
    // No managed server has the resource group asked for.
    CBProcessNoServer = 10,
    // No channel had failed: nothing was changed.
    CBProcessNothingChanged = 11,
    // The dispatcher has no reverse-channel handler.
    CBProcessNoHandler = 13,
};

}  // namespace KaNuvCb
