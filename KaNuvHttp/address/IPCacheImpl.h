// The state of the process-wide host-name cache behind the static IPCache
// members: the entries in both directions, the time-out, the domain and the
// alternative own name, all under one mutex. Created once and never freed.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include "KaNuvHttp/AddressText.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class IPCacheImpl {
public:
    // Entries beyond this many make room by dropping stale, then the oldest pairs,
    // so that lookups of ever new names cannot grow the process without end.
    static constexpr size_t MaxEntries = 20000;
    // Longest name or address text that is resolved or stored; a longer one is answered with itself.
    static constexpr size_t MaxKeyBytes = 1024;
    // How long an entry stays fresh when HOSTNAME_CACHE_TIMEOUT is not set.
    static constexpr long DefaultTimeoutSeconds = 1800;
    // Ten years of 365 days: the longest time-out, also for negative values.
    static constexpr long MaxTimeoutSeconds = 315360000;

    using Clock = long long (*)();

    static IPCacheImpl& Instance();

    void GetIPAddress(std::string_view name, std::string& ip);
    void GetNodeName(std::string_view ip, std::string& name);
    void AddToIPCache(std::string_view ip, std::string_view name);
    void DeleteFromIPCache(std::string_view name);
    void Clear();
    std::string GetHostAddress();
    std::string GetAlternativeHostName();
    void SetAlternativeHostName(std::string_view name);

    // Seconds of a clock that never goes back; a test may install its own (null restores).
    void SetClock(Clock clock);
    double GetTimeout();
    std::string GetDomain();
    size_t GetEntryCount();

    IPCacheImpl(const IPCacheImpl&) = delete;
    IPCacheImpl& operator=(const IPCacheImpl&) = delete;

private:
    struct Entry {
        long long storedAt;
        std::string value;
    };

    IPCacheImpl() = default;

    // All of these run with the lock held.
    void Initialise();
    void Lookup(std::string_view name, std::string& ip, bool traceResult);
    void AddEntry(std::string_view ip, std::string_view name);
    void DeleteEntry(std::string_view key);
    void MakeRoom();
    std::string Qualify(std::string_view key) const;
    bool IsStale(const Entry& entry) const;
    long long Now() const;

    bool initialised_ = false;
    double timeout_ = DefaultTimeoutSeconds;
    std::map<std::string, Entry, AddressText::LessNoCase> entries_;
    std::string alternativeHostName_;
    std::string domain_;
    KaPaxThread::Mutex_t lock_;
    Clock clock_ = nullptr;
};

}  // namespace KaNuvHttp
