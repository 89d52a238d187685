// The settings of one HTTP server, read from its configuration, from the extension
// namespace of "nuv.http" and from "nuv.http" itself, in that order of precedence.
// Every read and write takes the settings' own mutex; no other lock is taken under it.
#pragma once
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaSecSsl/SslConnection.h"

namespace KaNuvHttp {

class ServerConfig {
public:
    // Whether plain HTTP is accepted: from every peer, from the local host only, never.
    enum SslEnforcement { NONE = 0, REMOTE = 1, ALL = 2 };

    static constexpr int DefaultBufferBytes = 8192;
    static constexpr int DefaultNonceTimeoutSeconds = 600;
    static constexpr int DefaultRequestTimeoutMs = 300000;
    static constexpr int DefaultResponseTimeoutMs = 300000;
    static constexpr int DefaultDispReadTimeoutMs = 1000;
    static constexpr int DefaultSslHandshakeTimeoutMs = 10000;
    // A negative maximum means no limit.
    static constexpr int DefaultMaxConnections = 10000;
    static constexpr int DefaultMaxConnectionsPerMinute = 500;
    // Read and stored only: the request reader applies fixed limits of its own.
    static constexpr int DefaultMaxFirstLineLength = 1024;
    static constexpr int DefaultMaxHeaderSize = 8192;
    static constexpr int DefaultMaxSocketSetThreads = 6;
    // The threads that socket sets start, in the whole process, in place of handler calls that hold
    // theirs (MAX_HELD_CALL_THREADS; negative: no bound). At the bound no more start, and a request
    // body that would take a set's last free thread is answered 503.
    static constexpr int DefaultMaxHeldCallThreads = 256;
    // The pipelining connection threads of the whole process (MAX_CONNECTION_THREADS; negative: no
    // bound). At the bound a new connection takes the place of the one that has waited longest.
    static constexpr int DefaultMaxConnectionThreads = 512;
    // The largest request body a dispatcher reads into memory for a memory-based handler
    // (MAX_MEMORY_BODY_SIZE, bytes; negative: no bound). A larger one is answered 413 and the
    // connection ends; the handler is not called.
    static constexpr int DefaultMaxMemoryBodyBytes = 256 * 1024 * 1024;
    // The bodies that the process holds in memory at once (memory-based request bodies and
    // responses, of every server), MEMORY_BODY_BUDGET_MB in MiB (negative: no bound). A request body
    // that would take them past it is answered 503 with "Retry-After" and the connection ends; one
    // larger than the whole budget is answered 413, without "Retry-After": it would never fit.
    static constexpr int DefaultMemoryBodyBudgetMiB = 1024;
    // In a dispatcher's socket set, the longest a request head may take (HEAD_TIMEOUT, ms): from
    // the accept to the end of the first head (telling TLS from plain and the handshake included),
    // and from a later head's first byte to its end. Past it the connection ends, with a 408 when
    // it can still carry one. 0 or less gives this default.
    static constexpr int DefaultHeadTimeoutMs = 60000;
    // The longest a write to a client of the server waits for the client to take bytes (WRITE_TIMEOUT,
    // ms): past it the write fails and the connection ends. 0 or less gives this default.
    static constexpr int DefaultWriteTimeoutMs = 60000;
    // Random bytes from the system behind each server's nonce secret.
    static constexpr int NonceSecretBytes = 16;
    // Update's answer when the listening socket must be opened again.
    static constexpr int ListenerChanged = 2;

    explicit ServerConfig(const KaPaxConfig::Configuration_t& configuration);
    ~ServerConfig();
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // Reads every setting into this object, except that the port and the bind address
    // go to the two targets. Exceptions of the configuration store pass.
    void Load(const KaPaxConfig::Configuration_t& configuration, int& port, KaPaxArray::CharArray_t& bindAddress);
    // The first non-zero value of `key` among the three configurations, else 0.
    static int ReadInt(const char* key, const KaPaxConfig::Configuration_t& creating,
                       const KaPaxConfig::Configuration_t& extension, const KaPaxConfig::Configuration_t& base);
    // Reloads under the mutex; ListenerChanged when the configured port changed to another
    // than the one listened on, or the bind address changed; else 0 (the bound port in place
    // of a configured 0 is no change).
    int Update(const KaPaxConfig::Configuration_t& configuration);

    int GetServerPort() const;
    int GetOutputBufferSize() const;
    int GetInputBufferSize() const;
    int GetNonceTimeout() const;
    int GetRequestTimeout() const;
    int GetResponseTimeout() const;
    int GetDispReadTimeout() const;
    int GetSslHandshakeTimeout() const;
    int GetMaxConnections() const;
    int GetMaxConnectionsPerMinute() const;
    int GetMaxFirstLineLength() const;
    int GetMaxHeaderSize() const;
    int GetMaxSocketSetThreads() const;
    int GetMaxHeldCallThreads() const;
    int GetMaxConnectionThreads() const;
    int GetMaxMemoryBodySize() const;
    // In bytes; negative: no bound.
    long long GetMemoryBodyBudget() const;
    int GetHeadTimeout() const;
    int GetWriteTimeout() const;
    // The request time-out as a bound for one wait of a read: never none (a configured negative
    // value gives the default).
    int GetReadWaitBound() const;
    bool GetLogServerAccess() const;
    bool GetLogSslWarning() const;
    SslEnforcement GetSslEnforcement() const;
    KaSecSsl::SslConnection::EncryptionLevel GetSslEncryptionLevel() const;
    KaSecSsl::SslConnection::ClientVerificationMode GetSslClientVerficationMode() const;
    KaPaxArray::CharArray_t GetBindAddress() const;
    KaPaxArray::CharArray_t GetSenderID() const;
    KaPaxArray::CharArray_t GetAppName() const;
    KaPaxArray::CharArray_t GetAppVersion() const;
    KaPaxArray::CharArray_t GetNamespace() const;
    KaPaxArray::CharArray_t GetResourceGroup() const;
    bool IsAcceptHostsActive() const;
    bool IsAcceptCoreIdsActive() const;
    KaPaxStr::String_t GetOutboundProtocol() const;
    // Never change after construction: no lock.
    KaPaxConfig::Configuration_t GetConfiguration() const { return configuration_; }
    KaPaxArray::CharArray_t GetNoncePrivateValue() const { return noncePrivateValue_; }

    // Bundles: values that belong together, read under one hold of the mutex.
    void GetApplicationInfo(KaPaxArray::CharArray_t& senderId, KaPaxArray::CharArray_t& appName,
                            KaPaxArray::CharArray_t& appVersion) const;
    // The same three, shared until one of them changes: taking them copies nothing.
    struct ResponseIdentity {
        std::string senderId;
        std::string appName;
        std::string appVersion;
        // The response's Server field, made by its first user and kept.
        mutable std::once_flag serverOnce;
        mutable std::string server;
    };
    std::shared_ptr<const ResponseIdentity> GetResponseIdentity() const;
    void GetConnectionSettings(int& nonceTimeout, int& inputBufferSize, int& outputBufferSize, int& requestTimeout,
                               int& sslHandshakeTimeout, SslEnforcement& enforcement) const;
    // Whether TLS clients can be served: the own certificate, its key and the CA file are named.
    bool OffersTls() const;
    void GetSslSettings(KaPaxArray::CharArray_t& certificateFile, KaPaxArray::CharArray_t& keyFile,
                        KaPaxArray::CharArray_t& keyPassword, KaPaxArray::CharArray_t& caFile,
                        KaSecSsl::SslConnection::EncryptionLevel& level,
                        KaSecSsl::SslConnection::ClientVerificationMode& mode, KaPaxArray::CharArray_t& resourceGroup,
                        KaPaxArray::CharArray_t& senderId, bool& acceptCoreIdsActive) const;

    bool IsHostAccepted(const KaPaxStr::String_t& address) const;
    // A peer listed in DISP_TRUSTED_FRONT_ENDS (numeric addresses separated by ';', as ACCEPT_HOSTS;
    // empty by default) relays for the client its "PeerIPAddress" field names; any other peer's
    // field is ignored.
    bool IsTrustedFrontEnd(const KaPaxStr::String_t& address) const;
    bool IsCoreIdAccepted(const KaPaxStr::String_t& coreId) const;
    // Outbound channels are enabled and the bind address is neither "localhost" nor "127.0.0.1".
    bool IsOutboundEnabled() const;
    // ENABLE_REVERSE_ADMIN_CHANNELS is set, whatever the bind address.
    bool IsOutboundRequested() const;

    void SetServerPort(int port);
    void SetAppName(const char* name);
    void SetAppVersion(const char* version);
    void SetSenderID(const KaPaxArray::CharArray_t& senderId);
    void SetOutputBufferSize(int bytes);
    void SetInputBufferSize(int bytes);
    void SetNonceTimeout(int seconds);
    // Seconds in, milliseconds stored.
    void SetRequestTimeout(int seconds);
    void SetResponseTimeout(int seconds);
    void SetDispReadTimeout(int milliseconds);
    void SetMaxConnections(int connections);
    void SetMaxConnectionsPerMinute(int connections);
    void SetLogServerAccess(bool on);
    void SetLogSslWarning(bool on);
    void SetBindAddress(const char* address);
    void SetNamespace(const KaPaxArray::CharArray_t& name);
    // Only Load calls these (at construction or under Update's hold of the mutex): no lock.
    void SetAcceptHosts(const KaPaxStr::String_t& list);
    void SetAcceptCoreIds(const KaPaxStr::String_t& list);

private:
    void ComputeNoncePrivateValue();
    void TraceSettings(int port, const KaPaxArray::CharArray_t& bindAddress) const;
    static void SetList(std::set<KaPaxStr::String_t>& set, bool& active, const KaPaxStr::String_t& list);

    // The port listened on (the bound one once the socket is open), and the one configured.
    int port_ = 0;
    int configuredPort_ = 0;
    int outputBufferSize_ = DefaultBufferBytes;
    int inputBufferSize_ = DefaultBufferBytes;
    int nonceTimeout_ = DefaultNonceTimeoutSeconds;
    int requestTimeout_ = DefaultRequestTimeoutMs;
    int responseTimeout_ = DefaultResponseTimeoutMs;
    int dispReadTimeout_ = DefaultDispReadTimeoutMs;
    int sslHandshakeTimeout_ = DefaultSslHandshakeTimeoutMs;
    int maxConnections_ = DefaultMaxConnections;
    int maxConnectionsPerMinute_ = DefaultMaxConnectionsPerMinute;
    int maxFirstLineLength_ = DefaultMaxFirstLineLength;
    int maxHeaderSize_ = DefaultMaxHeaderSize;
    bool logServerAccess_ = false;
    bool logSslWarning_ = true;
    int maxSocketSetThreads_ = DefaultMaxSocketSetThreads;
    int maxHeldCallThreads_ = DefaultMaxHeldCallThreads;
    int maxConnectionThreads_ = DefaultMaxConnectionThreads;
    int maxMemoryBodyBytes_ = DefaultMaxMemoryBodyBytes;
    int memoryBodyBudgetMiB_ = DefaultMemoryBodyBudgetMiB;
    int headTimeout_ = DefaultHeadTimeoutMs;
    SslEnforcement sslEnforcement_ = NONE;
    KaSecSsl::SslConnection::EncryptionLevel encryptionLevel_ = KaSecSsl::SslConnection::EncryptionLevel::Unset;
    KaSecSsl::SslConnection::ClientVerificationMode verificationMode_ =
        KaSecSsl::SslConnection::ClientVerificationMode::Unset;
    KaPaxArray::CharArray_t bindAddress_;
    KaPaxArray::CharArray_t senderId_;
    KaPaxArray::CharArray_t appName_;
    KaPaxArray::CharArray_t appVersion_;
    KaPaxArray::CharArray_t noncePrivateValue_;
    KaPaxArray::CharArray_t namespace_;
    KaPaxArray::CharArray_t resourceGroup_;
    KaPaxArray::CharArray_t caFile_;
    KaPaxArray::CharArray_t certificateFile_;
    KaPaxArray::CharArray_t keyFile_;
    KaPaxArray::CharArray_t keyPassword_;
    mutable KaPaxThread::Mutex_t mutex_;
    // Made from senderId_, appName_ and appVersion_ at the first use after they change.
    mutable std::shared_ptr<const ResponseIdentity> identity_;
    std::set<KaPaxStr::String_t> acceptHosts_;
    bool acceptHostsActive_ = false;
    std::set<KaPaxStr::String_t> trustedFrontEnds_;
    bool trustedFrontEndsActive_ = false;
    std::set<KaPaxStr::String_t> acceptCoreIds_;
    bool acceptCoreIdsActive_ = false;
    bool outboundEnabled_ = false;
    KaPaxStr::String_t outboundProtocol_;
    KaPaxConfig::Configuration_t configuration_;
    int writeTimeout_ = DefaultWriteTimeoutMs;
};

}  // namespace KaNuvHttp
