// The engine of one HTTP server: it opens and re-opens the listening socket, admits
// accepted connections (allowed peer addresses, connection limit), turns them into
// server connections, and files connections under a key for the reverse-channel code.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxMsg/MessageList_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvRc {
class RCProxyConfiguration;
}  // namespace KaNuvRc

namespace KaNuvHttp {

class HttpServerCredentials;

class HttpServerImpl : public KaPaxRef::RefCounted_t {
public:
    // Backlog of a listening socket bound to a configured address.
    static constexpr int BoundBacklog = 50;
    // How long Interrupt tries to connect to the own port to wake a blocked accept.
    static constexpr int WakeUpConnectTimeoutMs = 2000;
    // A blocked accept looks at the interrupted flag at least this often, so an
    // Interrupt whose wake-up connection cannot be made still ends it.
    static constexpr int AcceptSliceMs = 500;
    // Digest answers remembered against replay, at most; the oldest go first.
    static constexpr size_t MaxRememberedDigestAnswers = 4096;
    // The span of the per-minute connection count.
    static constexpr int RateWindowSeconds = 60;

    HttpServerImpl(const KaPaxConfig::Configuration_t& configuration, const char* name);
    ~HttpServerImpl() override;
    void DestroyThis() override;

    // (Re)opens the listening socket on the configured port and bind address; message 99
    // in the application log and the platform's exception when that fails.
    void ReInit();
    HttpServerConnection AcceptConnection();
    void Interrupt();
    void Close();
    // Applies a changed configuration; ServerConfig::ListenerChanged when the listening
    // socket was re-opened, else 0.
    int ConfigUpdated(const KaPaxConfig::Configuration_t& configuration, const KaPaxArray::CharArray_t& name);
    // The errors the last look at the TLS files found (at the start, and after a configuration
    // update that changed them): each file named that cannot be used. Empty when all can.
    KaPaxMsg::MessageList_t GetTlsSettingsErrors() const;

    void SetApplicationInfo(const char* name, const char* version);
    void SetServerCredentialsProvider(const HttpServerCredentials* provider) noexcept { credentials_ = provider; }
    const HttpServerCredentials* GetCredentials() const noexcept { return credentials_; }
    KaPaxNet::ServerSocket_t GetServerSocket() const;

    int GetOpenConnectionNumber() const noexcept { return static_cast<int>(openConnections_.load()); }
    void IncreaseConnectionCounter() noexcept;
    void DecreaseConnectionCounter();
    // The per-minute rate test: true once more than MAX_CONNECTIONS_PER_MINUTE connections
    // were counted in the current minute. No admission step applies it.
    bool IsPotentiallyDoS();
    // True once Interrupt stopped the server for good.
    bool IsInterrupted() const noexcept { return interrupted_.load(); }

    int GetPort() const { return config_->GetServerPort(); }
    KaPaxArray::CharArray_t GetProtocol() const { return KaPaxArray::CharArray_t("HTTPS"); }
    KaPaxArray::CharArray_t GetBindAddress() const { return config_->GetBindAddress(); }
    ServerConfig* GetConfigObject() const noexcept { return config_.get(); }
    // The server's reverse-channel settings, null until a configuration enables outbound
    // administration channels; then kept until the server goes.
    KaNuvRc::RCProxyConfiguration* GetRCConfigObject() const noexcept { return rcConfig_.load(); }
    // The application reported a changed configuration: creates the reverse-channel settings
    // when it is the first to enable outbound administration channels (false), else updates
    // them (true when something changed); false when there are none.
    bool RcProxyConfigUpdated(const KaPaxConfig::Configuration_t& configuration);
    KaPaxArray::CharArray_t GetSenderID() const { return config_->GetSenderID(); }
    void SetSenderID(const char* id) { config_->SetSenderID(KaPaxArray::CharArray_t(id)); }
    // The namespace of the creating configuration, "default" when it has none.
    KaPaxArray::CharArray_t GetNamespace() const;

    // Connections filed under their connection key (keys that differ only in case are one).
    bool AddConnectionToList(const HttpServerConnection& connection);
    bool RemoveConnectionFromList(const HttpServerConnection& connection);
    // Takes the connection out: each is handed out once; a null connection when absent.
    HttpServerConnection GetConnectionObject(const KaPaxArray::CharArray_t& key);
    int GetRegistryCount() const;
    // The connections filed under a key (reverse-channel connections waiting to be used), one line
    // each into section 4; html has no effect.
    void DumpQueuedConnectConnections(ConnectionTypeStreams& streams, bool html);

    // False when the same Digest answer (nonce and response) was accepted before within
    // `nonceTimeoutSeconds`: a replay. Otherwise remembers it and answers true.
    bool AcceptDigestAnswer(const std::string& answer, int nonceTimeoutSeconds);

private:
    struct KeyLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    void SendRawReply(const char* reply, const char* trace);
    KaPaxStr::String_t PeerAddressText() const;
    // Looks at the TLS files, logs what it found and keeps the errors for GetTlsSettingsErrors.
    void CheckTlsSettings();
    // The TLS settings as one text, to tell whether an update changed them.
    std::string TlsSettingsText() const;

    std::atomic<const HttpServerCredentials*> credentials_{nullptr};
    std::atomic<long> openConnections_{0};
    int minuteCount_ = 0;
    std::int64_t minuteStart_ = 0;
    std::atomic<bool> interrupted_{false};
    std::unique_ptr<ServerConfig> config_;
    // Created once, read without a lock by the reverse-channel threads, deleted with the server; made
    // and freed through the owner the reverse channels register (server/RcSettingsOwner.h).
    std::atomic<KaNuvRc::RCProxyConfiguration*> rcConfig_{nullptr};
    KaPaxThread::Mutex_t rcConfigMutex_;
    // The listening handle is replaced by ReInit and read by Close and Interrupt from
    // other threads: its own small lock, never held across a blocking call.
    mutable KaPaxThread::Mutex_t listenerMutex_;
    KaPaxNet::ServerSocket_t listener_;
    KaPaxNet::Socket_t current_;
    // Held by AcceptConnection for its whole run.
    KaPaxThread::Mutex_t mutex_;
    // The registry has its own lock, so reverse-channel calls never wait for a blocked accept.
    mutable KaPaxThread::Mutex_t registryMutex_;
    std::map<std::string, HttpServerConnection, KeyLess> registry_;
    KaPaxThread::Mutex_t rateMutex_;
    KaPaxThread::Mutex_t digestMutex_;
    // Answer -> when it was accepted (seconds), and the same in acceptance order.
    std::map<std::string, std::int64_t> digestAnswers_;
    std::deque<std::pair<std::int64_t, std::string>> digestOrder_;
    mutable KaPaxThread::Mutex_t tlsMutex_;
    KaPaxMsg::MessageList_t tlsErrors_;
};

}  // namespace KaNuvHttp
