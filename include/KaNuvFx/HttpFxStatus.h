// The state of an older-interface file-transfer server (KaNuvHttp::FxServer): the live count of
// requests in progress, and the maximum and the directories as they were when it was built.
#pragma once

namespace KaNuvHttp {

class FxStatus {
public:
    virtual int GetRequestsInProgress() const = 0;
    virtual int GetMaxRequests() const = 0;
    virtual const char* GetBaseDirectory() const = 0;
    virtual const char* GetTempDirectory() const = 0;
    virtual const char* GetUploadDirectory() const = 0;

protected:
    // The server owns its status record.
    virtual ~FxStatus() = default;
};

}  // namespace KaNuvHttp
