// The engine of the older-interface file-transfer server: the wrapped KaNuvFx::FxServer, the
// status record and the count of requests inside Process.
#pragma once
#include <atomic>
#include <string>
#include "KaNuvFx/FxServer.h"
#include "KaNuvFx/HttpFxServer.h"
#include "KaNuvFx/HttpFxStatus.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class FxStatusImpl : public FxStatus {
public:
    int GetRequestsInProgress() const override { return requestsInProgress.load(); }
    int GetMaxRequests() const override { return maxRequests; }
    const char* GetBaseDirectory() const override { return baseDirectory.c_str(); }
    const char* GetTempDirectory() const override { return tempDirectory.c_str(); }
    const char* GetUploadDirectory() const override { return uploadDirectory.c_str(); }
    ~FxStatusImpl() override = default;

    std::atomic<int> requestsInProgress{0};
    int maxRequests = 0;
    std::string baseDirectory;
    std::string tempDirectory;
    std::string uploadDirectory;
};

class FxServerImpl : public KaPaxRef::RefCounted_t, public URIHandler {
public:
    FxServerImpl(const KaPaxConfig::Configuration_t& config, const char* basePath);
    ~FxServerImpl() override;
    void DestroyThis() override { delete this; }

    // Counts the request while the wrapped server handles it.
    void Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) override;
    const char* GetURI() override;
    bool GetThreadAwareFlag() const override;
    bool GetMemoryBasedFlag() const override;
    // A registration holds this engine, which holds the wrapped server.
    void Attach() override;
    void Detach() override;

    const FxStatus* GetStatus() const { return &status_; }
    void Close();

private:
    KaNuvFx::FxServer server_;
    FxStatusImpl status_;
    KaPaxThread::Mutex_t mutex_;
};

}  // namespace KaNuvHttp
