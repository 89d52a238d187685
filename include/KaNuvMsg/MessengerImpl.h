// The messenger's implementation: its HTTP client, and unless send-only its dispatcher, server,
// URI handler and handler registry; the reply handler; the "messenger" information module.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include "KaNuvCore/ObjectImpl.h"
#include "KaNuvHttp/DisInfoModule.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandlerReg.h"
#include "KaNuvMsg/MsgURIHandler.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvMsg {

// The values of Messenger::Options (the RPC and file-transfer servers read them).
class Messenger::OptionsImpl {
public:
    static OptionsImpl* GetImpl(const Options& options) { return options.impl_; }

    void RegisterWithCb(bool on) noexcept { registerWithCb_ = on; }
    bool RegisterWithCb() const noexcept { return registerWithCb_; }
    void DeregisterFromCb(bool on) noexcept { deregisterFromCb_ = on; }
    bool DeregisterFromCb() const noexcept { return deregisterFromCb_; }
    void SendOnly(bool on) noexcept { sendOnly_ = on; }
    bool SendOnly() const noexcept { return sendOnly_; }
    void LocalReceiptOnly(bool on) noexcept { localReceiptOnly_ = on; }
    bool LocalReceiptOnly() const noexcept { return localReceiptOnly_; }
    void SetGlobalClient(bool on) noexcept { globalClient_ = on; }
    bool GetGlobalClient() const noexcept { return globalClient_; }
    void SetAuthenticationMethod(Options::Authenticate method) noexcept { method_ = method; }
    Options::Authenticate GetAuthenticationMethod() const noexcept { return method_; }
    void SetApplicationInfo(const char* name, const char* version) {
        name_ = KaPaxArray::CharArray_t(name ? name : "");
        version_ = KaPaxArray::CharArray_t(version ? version : "");
    }
    // A "/" is put in front when the path lacks it ("" becomes "/").
    void SetBasePath(const char* path);
    KaPaxArray::CharArray_t GetBasePath() const { return basePath_; }
    KaPaxArray::CharArray_t GetAppName() const { return name_; }
    KaPaxArray::CharArray_t GetAppVersion() const { return version_; }

private:
    bool registerWithCb_ = true;
    bool deregisterFromCb_ = false;
    bool sendOnly_ = false;
    bool localReceiptOnly_ = true;
    bool globalClient_ = false;
    Options::Authenticate method_ = Options::ALL;
    KaPaxArray::CharArray_t basePath_;
    KaPaxArray::CharArray_t name_;
    KaPaxArray::CharArray_t version_;
};

class MessengerImpl : public KaNuvCore::ObjectImpl, public KaNuvHttp::DisInfoModule {
public:
    // The version a messenger reports when neither its options nor APP_VERSION give one.
    static constexpr const char* DefaultVersion = "00.00.000";
    // The longest the destruction waits for the broker to take back the messenger's base path; a
    // broker that does not answer in time is left to it, and the destruction goes on.
    static constexpr int DeregisterWaitMs = 5000;

    MessengerImpl(const KaPaxConfig::Configuration_t& config, const Messenger::Options& options);
    ~MessengerImpl() override;
    void DestroyThis() override;

    KaPaxNet::URI_t GetBaseAddress() const;
    KaPaxNet::URI_t GetBaseCbAddress() const;
    Messenger::Options& GetOptions() noexcept { return options_; }
    void Register(MsgHandler* handler, bool registerWithCb, Messenger::Options::Authenticate mode);
    void Deregister(MsgHandler* handler, bool deregisterFromCb);
    void RegisterReplyHandler(MsgReplyHandler* handler);
    MsgReplyHandler* GetReplyHandler();
    bool FindMsgHandler(KaPaxNet::URI_t& uri, RegSet& entry);
    // The same for `path`, the request's normalised path (escapes decoded, dot segments resolved).
    bool FindMsgHandler(const std::string& path, KaPaxNet::URI_t& uri, RegSet& entry);
    KaNuvHttp::HttpClient GetHttpClient() const { return client_; }
    KaNuvHttp::Dispatcher GetDispatcher() const { return dispatcher_; }
    // The server that receives the messages; an empty handle for a send-only messenger.
    KaNuvHttp::HttpServer GetServer() const { return server_; }
    void AddResolver(Messenger::ResolverRetValue (*resolver)(KaPaxNet::URI_t&));
    void AddResolver(const KaPaxStr::String_t& method, const KaPaxStr::String_t& library);
    void Close();
    OutgoingMsg CreateMsg(const KaPaxNet::URI_t& target, const OutputMsg::Options& options);

    void WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) override;
    KaPaxArray::CharArray_t GetName() const override;

    // The wait of a request that found no handler (AwaitFirstHandler). Registered: a handler has
    // registered (maybe since the look-up), to be looked up again. NotAwaited: the path is not
    // below the base path, nothing was awaited. NotYet: no handler came within the time-out, or
    // the messenger closed first.
    enum class FirstHandler { Registered, NotAwaited, NotYet };
    // For a request whose normalised path is `path`, below the base path, while no handler has
    // registered yet: waits for the first one, at most `config`'s REQUEST_TIMEOUT; Close and the
    // destruction end the wait. Runs on a dispatcher thread.
    FirstHandler AwaitFirstHandler(const std::string& path, const KaNuvHttp::ServerConfig* config);
    // Requests waiting in AwaitFirstHandler now.
    int GetFirstHandlerWaiters();

private:
    void CreateAddresses(const KaPaxConfig::Configuration_t& config);
    // Ends the waits for the first handler: the messenger closes or goes.
    void EndFirstHandlerWaits() noexcept;
    // Takes both information modules off the dispatcher's pages; returns once no page runs them.
    void DeregisterInfoModules() noexcept;

    MsgReplyHandler* replyHandler_ = nullptr;
    MsgHandlerReg registry_;
    Messenger::Options options_;
    MsgURIHandler uriHandler_{this};
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpClient client_;
    KaNuvHttp::HttpServer server_;
    KaPaxThread::Mutex_t mutex_;
    KaPaxArray::CharArray_t baseAddress_;
    KaPaxArray::CharArray_t cbAddress_;
    bool infoRegistered_ = false;
    // Guards the three fields below it.
    std::mutex firstHandlerMutex_;
    std::condition_variable firstHandlerChanged_;
    bool anyHandler_ = false;
    bool closing_ = false;
    int firstHandlerWaiters_ = 0;
};

}  // namespace KaNuvMsg
