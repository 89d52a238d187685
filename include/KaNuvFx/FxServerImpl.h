// The engine of a file-transfer server: its directories and status record, the routing of each
// request (refusals, the permission check, the file work), the count of requests in progress,
// the notify handler and the close, reached as a URI handler or as a message handler.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include "KaNuvFx/FxServer.h"
#include "KaNuvFx/FxServerOptions.h"
#include "KaNuvFx/FxStatus.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvFx {

// The file work, held apart: its header stays with the module.
class FxFileOps;

class FxStatusImpl : public FxStatus {
public:
    int GetRequestsInProgress() const override { return requestsInProgress; }
    int GetMaxRequests() const override { return maxRequests; }
    KaPaxStr::String_t GetBaseDirectory() const override { return baseDirectory.GetPath(); }
    KaPaxStr::String_t GetTempDirectory() const override { return tempDirectory.GetPath(); }
    KaPaxStr::String_t GetUploadDirectory() const override { return uploadDirectory.GetPath(); }
    ~FxStatusImpl() override = default;

    int requestsInProgress = 0;
    int maxRequests = 0;
    KaPaxIo::File_t baseDirectory;
    KaPaxIo::File_t tempDirectory;
    KaPaxIo::File_t uploadDirectory;
};

class FxServerImpl : public KaPaxRef::RefCounted_t, public KaNuvHttp::URIHandler, public KaNuvMsg::MsgHandler {
public:
    // Below the product's data directory when FX_TEMP_DIRECTORY is not configured.
    static constexpr const char* DefaultTempSubPath = "tmp/nuv/fx";

    FxServerImpl(const KaPaxConfig::Configuration_t& config, const FxServer::Options& options);
    ~FxServerImpl() override;
    void DestroyThis() override { delete this; }

    // The URI-handler face: thread-aware, the body read by the file work itself.
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override;
    const char* GetURI() override { return GetBasePath(); }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }
    // Both faces: one reference on the engine each.
    void Attach() override;
    void Detach() override;

    // The message-handler face: one message at a time (the interface's default), the body read
    // by the file work.
    bool IsAuthRequired() override;
    void Process(KaNuvMsg::IncomingMsg& msg) override;
    const char* GetBasePath() override;
    bool IsMemoryBased() const override { return false; }

    const FxStatus* GetStatus();
    void Close();
    void SetNotifyHandler(FxHandler* handler);
    bool IsClosed() const noexcept { return closed_.load(); }
    // The messenger of its own (empty when it has none, or after the close).
    KaNuvMsg::Messenger GetMessenger();

private:
    void MakeDirectories(const KaPaxConfig::Configuration_t& config);
    void StartInternalMessenger(const KaPaxConfig::Configuration_t& config);
    // The steps shared by both faces; the request is answered unless the server is closed.
    void Route(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);
    void RouteByMethod(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri, const std::string& name);
    // Whether the handler lets the request read or write `path`; without a handler, whether
    // the base directory was configured.
    bool IsRequestAllowed(KaNuvHttp::HttpInputRequest& request, bool read, const KaPaxStr::String_t& path);
    void SendNotAllowedResponse(KaNuvHttp::HttpInputRequest& request);
    // False (and nothing counted) once the server is closed.
    bool IncreaseCounter();
    // The last request to end after a close removes the notify handler.
    void DecreaseCounter();
    // Under the handler mutex: removes the notify handler, which gets its Detach.
    void RemoveHandlerLocked();

    KaPaxConfig::Configuration_t configuration_;
    FxStatusImpl status_;
    std::atomic<bool> closed_{false};
    int requestsInProgress_ = 0;
    KaNuvMsg::Messenger messenger_;
    KaPaxThread::Mutex_t handlerMutex_;
    FxHandler* notifyHandler_ = nullptr;
    FxServer::Options options_;
    // FX_BASE_DIRECTORY was set: without a handler, requests are allowed.
    bool baseConfigured_ = false;
    std::unique_ptr<FxFileOps> files_;
    // The same directories with the upload directory in place of the base directory: the probe
    // for a requester who may not read the base directory.
    std::unique_ptr<FxFileOps> uploadOnlyFiles_;
};

}  // namespace KaNuvFx
