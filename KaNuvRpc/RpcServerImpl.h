// The implementation of an RpcServer: its options, status record, method table and the
// processing of one request, reached as a message handler or as a URI handler.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvRpc/RpcDefaultHandlers.h"
#include "KaNuvRpc/RpcServer.h"
#include "KaNuvRpc/RpcStatus.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvRpc {

class RpcServer::OptionsImpl {
public:
    static OptionsImpl* GetImpl(const Options& options) { return options.impl_; }

    void SetRequireAuthentication(bool on) { requireAuthentication_ = on; }
    void SetMemoryBased(bool on) { memoryBased_ = on; }
    void SetThreadSafe(bool on) { threadSafe_ = on; }
    void CreateInternalServer(bool on) { internalServer_ = on; }
    void SetBasePath(const char* path) {
        if (path != nullptr && *path != '\0') basePath_ = path;
    }
    void SetMessengerOptions(const KaNuvMsg::Messenger::Options& options) { messengerOptions_ = options; }

    bool IsThreadSafe() const { return threadSafe_; }
    bool IsMemoryBased() const { return memoryBased_; }
    bool IsAuthRequired() const { return requireAuthentication_; }
    bool InternalServer() const { return internalServer_; }
    const char* GetBasePath() const { return basePath_.c_str(); }
    KaNuvMsg::Messenger::Options& GetMessengerOptions() { return messengerOptions_; }

private:
    bool requireAuthentication_ = false;
    bool threadSafe_ = true;
    bool memoryBased_ = false;
    bool internalServer_ = false;
    std::string basePath_ = "/nuvrpcserver/";
    KaNuvMsg::Messenger::Options messengerOptions_;
};

class RpcStatusImpl : public RpcStatus {
public:
    int GetActiveRequests() const override { return activeRequests; }
    int GetMaxRequests() const override { return maxRequests; }
    ~RpcStatusImpl() override = default;

    int activeRequests = 0;
    int maxRequests = 0;
};

// One registered method. Requests that found it share it with the table, so that its
// handler's wrapper and its mutex live until the last of them has ended.
struct HandlerEntry {
    // 0: an RpcServerHandler; 1: an RpcCharHandler or a narrow function; 2: the UTF-16 forms.
    int kind = 0;
    // A function wrapper the server made; `ownedHandler` holds it.
    bool owned = false;
    RpcServerHandler* handler = nullptr;
    std::unique_ptr<RpcServerHandler> ownedHandler;
    // For a handler that is not thread safe on a thread-safe server: one request at a time.
    std::unique_ptr<KaPaxThread::Mutex_t> mutex;
};

class RpcServerImpl : public KaPaxRef::RefCounted_t, public KaNuvMsg::MsgHandler, public KaNuvHttp::URIHandler {
public:
    // The default value of RPC_MAX_REQUESTS.
    static constexpr int DefaultMaxRequests = 100;

    RpcServerImpl(const KaPaxConfig::Configuration_t& config, const RpcServer::Options& options);
    ~RpcServerImpl() override;
    void DestroyThis() override { delete this; }

    // Settings of the two short constructors of RpcServer.
    static RpcServer::Options ForApplication(const KaPaxConfig::Configuration_t& config, const char* basePath,
                                             bool threadSafe);
    static RpcServer::Options ForOwnMessenger(const KaPaxConfig::Configuration_t& config, bool threadSafe);

    // The message-handler face.
    bool IsAuthRequired() override;
    void Process(KaNuvMsg::IncomingMsg& msg) override;
    const char* GetBasePath() override;
    bool IsThreadSafe() const override;
    bool IsMemoryBased() const override;
    void Attach() override;
    void Detach() override;

    // The URI-handler face: never thread-aware, so a dispatcher runs one request at a time.
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override;
    const char* GetURI() override;
    bool GetMemoryBasedFlag() const override;

    void Register(const char* method, RpcServerHandler* handler, const RpcServerHandler::Options& options, int kind);
    void Register(const char* method, RpcServer::CharFunction function);
    void Register(const char* method, RpcServer::UCharFunction function);
    void Deregister(const char* method);
    void SetDefaultHandler(RpcServerHandler* handler);
    KaPaxNet::URI_t GetAddress();
    const RpcStatus* GetStatus();
    void Close();

    // Runs one request: the server call, the handler of its method, the fault of a failure.
    void ProcessRequest(const KaNuvHttp::HttpInputRequest& request);

private:
    void Init(const KaPaxConfig::Configuration_t& config);
    // Puts `entry` into the table under `method` and attaches its handler; an earlier entry of
    // the name is detached and leaves the table.
    void Insert(const char* method, std::shared_ptr<HandlerEntry> entry);
    // Registers `function` through a new wrapper of class `Wrapper` that the entry owns.
    template <class Wrapper, class Function>
    void RegisterFunction(const char* method, Function function, int kind);
    // The handler and entry for `method`; the default handler and no entry for an unknown name.
    RpcServerHandler* Find(const char* method, std::shared_ptr<HandlerEntry>& entry);
    void AddActive(int delta);

    KaPaxConfig::Configuration_t configuration_;
    RpcStatusImpl status_;
    std::atomic<bool> closed_{false};
    int activeRequests_ = 0;
    KaPaxThread::Mutex_t countMutex_;
    KaPaxThread::Mutex_t tableMutex_;
    KaNuvMsg::Messenger messenger_;
    RpcServerImpl_LNS::RpcDefaultHandler ownDefaultHandler_;
    std::atomic<RpcServerHandler*> defaultHandler_;
    RpcServer::Options options_;
    std::map<std::string, std::shared_ptr<HandlerEntry>> methods_;
};

}  // namespace KaNuvRpc
