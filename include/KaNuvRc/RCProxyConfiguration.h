// The reverse-channel settings of one server: whether it opens administration channels to proxies,
// the proxies (inline in RC_CHANNELS and in a channel file under the product's configuration
// directory), retry limits and timing, the bounds of the establisher's worker threads, and the own
// host that the status report and the failure event show. Read from the server's configuration,
// its extension namespace and "nuv.http", in that order; read again when the configuration changes.
#pragma once
#include <atomic>
#include <ctime>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvRc {

class RCProxyConfiguration {
public:
    // A channel file longer than this is not read (message 392): it cannot be a list of proxies.
    static constexpr long long MaxChannelFileBytes = 1024 * 1024;
    // A line of a channel file longer than this is skipped: no proxy entry is that long.
    static constexpr int MaxChannelLineBytes = 1024;
    // The sub-directory of the configuration directory that holds the channel files.
    static constexpr const char* ChannelFileComponent = "nuv";

    static constexpr int DefaultMaxReconnectTries = -1;
    static constexpr int DefaultRetryIntervalS = 60;
    static constexpr int DefaultMaxReverseChannels = -1;
    static constexpr int DefaultMaxWorkerThreads = 1;
    static constexpr int DefaultMinWorkerThreads = 0;

    // Loads the settings; an exception of the load is traced and swallowed, keeping what was set.
    explicit RCProxyConfiguration(KaPaxConfig::Configuration_t config);
    RCProxyConfiguration(const RCProxyConfiguration&) = delete;
    RCProxyConfiguration& operator=(const RCProxyConfiguration&) = delete;
    ~RCProxyConfiguration();

    // Reads every key; 1 when anything changed (also left in IsChanged), else 0. A load that finds
    // administration channels disabled empties the proxy lists and always reports a change.
    int LoadConfig(const KaPaxConfig::Configuration_t& config);
    // LoadConfig; true when something changed. Exceptions pass to the caller. Loads run one at a time.
    bool ConfigUpdate(const KaPaxConfig::Configuration_t& config);

    // The accessors never wait for a load: establisher workers and dispatcher threads ask them.
    bool IsEnabled() const { return enabled_; }
    bool IsChanged() const { return changed_; }
    int GetMaxReconnectTries() const { return maxReconnectTries_; }
    int GetRetryInterval() const { return retryIntervalS_; }
    int GetMaxWorkerThreads() const { return maxWorkerThreads_; }
    int GetMinWorkerThreads() const { return minWorkerThreads_; }
    int GetMaxReverseChannels() const { return maxReverseChannels_; }
    bool GenerateEventForFailedNodes() const { return generateEventForFailedNodes_; }
    bool RetryFailedConnection() const { return retryFailedConnection_; }
    // The texts are copied under the texts' own lock, which a load holds only while it stores them.
    KaPaxArray::CharArray_t GetOwnHost() const;
    // The inline entries, ";" and the channel file's entries.
    KaPaxStr::String_t GetChannelList() const;

private:
    void SetDefaults();
    int LoadConfigLocked(const KaPaxConfig::Configuration_t& config);
    KaPaxStr::String_t ReadChannelFile(const KaPaxStr::String_t& name);
    // The entries of the open file `fd`; message 393 when a read fails or a line is no UTF-8 text.
    KaPaxStr::String_t ParseChannelFile(int fd, const KaPaxStr::String_t& path);

    std::atomic<int> maxReverseChannels_{DefaultMaxReverseChannels};
    std::atomic<int> maxReconnectTries_{DefaultMaxReconnectTries};
    std::atomic<int> retryIntervalS_{DefaultRetryIntervalS};
    std::time_t channelFileTime_ = 0;
    // One load at a time.
    KaPaxThread::Mutex_t mutex_;
    // Guards the texts below against readers while a load stores them; a leaf lock.
    mutable KaPaxThread::Mutex_t textMutex_;
    KaPaxStr::String_t inlineChannels_;
    KaPaxStr::String_t fileChannels_;
    KaPaxStr::String_t channelFileName_;
    KaPaxArray::CharArray_t ownHost_;
    std::atomic<bool> changed_{false};
    std::atomic<bool> enabled_{false};
    std::atomic<int> maxWorkerThreads_{DefaultMaxWorkerThreads};
    std::atomic<int> minWorkerThreads_{DefaultMinWorkerThreads};
    std::atomic<bool> generateEventForFailedNodes_{false};
    std::atomic<bool> retryFailedConnection_{false};
};

}  // namespace KaNuvRc
