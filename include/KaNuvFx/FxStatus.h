// The state of a file-transfer server as its last GetStatus saw it: requests in progress, the
// configured maximum (FX_MAX_REQUESTS, reported only) and its three directories.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaNuvFx {

class FxStatus {
public:
    virtual int GetRequestsInProgress() const = 0;
    virtual int GetMaxRequests() const = 0;
    virtual KaPaxStr::String_t GetBaseDirectory() const = 0;
    virtual KaPaxStr::String_t GetTempDirectory() const = 0;
    virtual KaPaxStr::String_t GetUploadDirectory() const = 0;

protected:
    // The server owns its status record.
    virtual ~FxStatus() = default;
};

}  // namespace KaNuvFx
