// The settings of one HTTP client engine, read once from the configuration
// levels (the creator's configuration, the extension namespace, "nuv.http"),
// with the proxy table; a few values change at run time through Update.
#pragma once
#include <shared_mutex>
#include <string>
#include "KaNuvHttp/SubnetCfg.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/ChangedConfiguration_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class ClientConfig {
public:
    enum Encoding : int { EncodingNone = 0, EncodingGzip = 1, EncodingXor = 2 };

    // A TARGET_FOR_RC_CMD command gets this long to print its line, in milliseconds,
    // and this much of its output is read; the rest is ignored.
    static constexpr int TargetCommandTimeoutMs = 10000;
    static constexpr int MaxTargetCommandOutputBytes = 4096;
    // Keys and channels one peer (a certificate's ID, or an address without one) may hold in the
    // reverse-connection pool, unless RC_MAX_CHANNELS_PER_PEER says otherwise (1 to the largest).
    static constexpr int DefaultRcChannelsPerPeer = 128;
    static constexpr int MaxRcChannelsPerPeer = 65536;

    explicit ClientConfig(const KaPaxConfig::Configuration_t& configuration);
    ~ClientConfig();
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    void Update(const KaPaxConfig::ChangedConfiguration_t& changed);

    KaPaxArray::CharArray_t GetResourceGroup() const;
    KaPaxArray::CharArray_t GetAppName() const;
    KaPaxArray::CharArray_t GetAppVersion() const;
    KaPaxArray::CharArray_t GetNamespace() const;
    KaPaxArray::CharArray_t GetClientBinding(int& firstPort, int& portCount) const;
    KaPaxArray::CharArray_t GetProtocol() const;
    bool GetNuvServer() const;
    KaPaxArray::CharArray_t GetCoreId() const;
    void SetAppName(const char* name);
    void SetAppVersion(const char* version);
    void SetNuvServer(bool on);
    void SetCoreId(const KaPaxArray::CharArray_t& coreId);
    KaPaxStr::String_t GetTargetForRc() const { return targetForRc_; }
    KaPaxArray::CharArray_t GetDomain() const;
    // The proxy that serves `host` as "host:port", or the empty text for a direct connection.
    KaPaxArray::CharArray_t GetProxyAndPort(const KaPaxArray::CharArray_t& host);

    // Fixed at construction; read without the lock.
    int contentEncoding = EncodingGzip;
    bool secureProxy = false;
    bool noExpect = false;
    bool pipelining = true;
    int authenticationTimeoutS = 600;
    int outputBufferBytes = 8192;
    int inputBufferBytes = 8192;
    int connectionTimeoutS = 300;
    int maxWwwAuthTrials = 3;
    int maxProxyAuthTrials = 3;
    int maxRedirects = 5;
    int responseTimeoutMs = 300000;
    int idleCloseIntervalS = -1;
    int rcChannelsPerPeer = DefaultRcChannelsPerPeer;
    int sslEncryptionLevel = 0;
    KaPaxArray::CharArray_t caFile;
    KaPaxArray::CharArray_t ownCertificateFile;
    KaPaxArray::CharArray_t privateKeyFile;
    KaPaxArray::CharArray_t privateKeyPassword;
    KaPaxArray::CharArray_t clientNonce;

private:
    struct Levels {
        KaPaxConfig::Configuration_t explicitLevel;
        KaPaxConfig::Configuration_t extension;
        KaPaxConfig::Configuration_t http;
    };
    void OpenLevels(const KaPaxStr::String_t& group);
    int LookupInt(const char* key) const;
    void LookupBool(const char* key, bool& field) const;
    std::string LookupValue(const char* key) const;
    void ParseClientPort(const std::string& text);
    void InitDomain();
    std::string GetAlternativeName(const std::string& name) const;
    void ReadCoreId();
    void ParseProxy(const std::string& value);
    static std::string RunTargetCommand(const KaPaxStr::String_t& command);
    void MakeClientNonce();
    void TraceSettings(const KaPaxConfig::Configuration_t& configuration) const;

    // Readers (every request) share it; Update and the setters hold it alone.
    mutable std::shared_mutex lock_;
    Levels levels_;
    bool nuvServer_ = true;
    int firstPort_ = 0;
    int portCount_ = 1;
    std::string appName_;
    std::string appVersion_ = "unknown version";
    std::string bindAddress_;
    std::string proxyText_;
    std::string namespace_;
    std::string domain_;
    std::string resourceGroup_;
    std::string coreId_;
    std::string protocol_;
    KaPaxStr::String_t targetForRc_;
    // Host pattern to proxy, and each proxy's exclusions: the host-list grammar the
    // subnet mapping reads, so it is parsed by that class.
    SubnetCfg proxyTable_;
};

}  // namespace KaNuvHttp
