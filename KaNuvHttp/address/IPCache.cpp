/*
 * Keeps one process-wide cache that pairs host names and addresses in both directions, with case
 * ignored, and exposes it through static IPCache members that convert character arrays and forward
 * to the single IPCacheImpl. Each lookup takes the mutex and reads configuration on first use
 * through Initialise. It then qualifies a bare name with the domain and answers a fresh entry from
 * the map. Otherwise it asks the installed Resolver and stores the answer as a pair, name to
 * address and address to name, with one time stamp. Stale entries are removed by following their
 * links, and a full map first evicts stale, then the oldest pairs.
 */
#include "KaNuvHttp/IPCache.h"
#include <chrono>
#include <new>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvHttp/address/IPCacheImpl.h"
#include "KaNuvHttp/Resolver.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// Wraps a view in the library string type for resolver calls and trace output.
KaPaxStr::String_t Str(std::string_view s) { return KaPaxStr::String_t(std::string(s)); }

// The cache exists from the moment the library is loaded.
[[maybe_unused]] const bool createdAtLoad = (IPCacheImpl::Instance(), true);

}  // namespace

IPCacheImpl& IPCacheImpl::Instance() {
    // Never destroyed: the cache answers until the process ends, also from destructors of static objects.
    alignas(IPCacheImpl) static unsigned char storage[sizeof(IPCacheImpl)];
    // The function-local static runs the placement new once, and an object in raw static storage
    // never has its destructor run.
    static IPCacheImpl* instance = ::new (storage) IPCacheImpl();
    return *instance;
}

long long IPCacheImpl::Now() const {
    // A clock installed with SetClock replaces the steady clock; both count whole seconds.
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Stale only once the elapsed seconds exceed the time-out: with 1800 and an entry stored at 100,
// it is fresh at 1900 and stale at 1901.
bool IPCacheImpl::IsStale(const Entry& entry) const { return static_cast<double>(Now() - entry.storedAt) > timeout_; }

std::string IPCacheImpl::Qualify(std::string_view key) const {
    // Address texts are never qualified: IPv4 has dots, and IPv6 colons, which no host name has.
    if (domain_.empty() || key.find_first_of(".:") != std::string_view::npos) return std::string(key);
    // Example: srv with domain a.b becomes srv.a.b; an empty domain leaves every key as it is.
    std::string q(key);
    q += '.';
    q += domain_;
    return q;
}

void IPCacheImpl::Initialise() {
    // Runs once until Clear resets the flag and the configuration is read again.
    if (initialised_) return;
    initialised_ = true;
    KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    KaPaxConfig::Configuration_t http = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
    KaPaxConfig::Configuration_t ext = HttpExtensionConfig::Open(group);

    // The extension configuration wins over the nuv.http namespace; the default applies only when
    // both lack the attribute.
    KaPaxStr::String_t value = ext.GetAttrValue("HOSTNAME_CACHE_TIMEOUT");
    if (value.IsEmpty()) value = http.GetAttrValue("HOSTNAME_CACHE_TIMEOUT");
    if (value.IsEmpty()) {
        timeout_ = DefaultTimeoutSeconds;
    } else {
        long seconds = AddressText::ToInt(value.View());
        // Example: -5 and 400000000 both become 315360000 seconds.
        if (seconds < 0 || seconds > MaxTimeoutSeconds) seconds = MaxTimeoutSeconds;
        timeout_ = static_cast<double>(seconds);
    }

    std::string local;
    try {
        local = Resolver::Get()->GetLocalHostName().Std();
    } catch (...) {
        // Without the own name the configured DOMAIN is all there is.
    }
    size_t dot = local.find('.');
    // The part after the own name's first dot wins over DOMAIN: host.a.b gives a.b, and only a
    // name without any dot falls back to the configured value.
    std::string domain = dot != std::string::npos ? local.substr(dot + 1) : http.GetAttrValue("DOMAIN").Std();
    size_t first = domain.find_first_not_of('.');
    // Leading dots are stripped, so .a.b becomes a.b and a text of dots only becomes empty, which
    // turns qualification off.
    domain_ = first == std::string::npos ? std::string() : domain.substr(first);

    NUV_TRACE(GetHttpClientTracer, 17,
              "IPCache: Initialized: Domain=" << domain_.c_str()
                                              << " HOSTNAME_CACHE_TIMEOUT=" << static_cast<long long>(timeout_));
}

void IPCacheImpl::DeleteEntry(std::string_view key) {
    // Walks the links without recursion; every step is traced as a call of its own
    // would be, the last one with the key that is no longer there. Each step
    // removes one entry, so the walk ends.
    std::string next(key);
    for (;;) {
        NUV_TRACE(GetHttpClientTracer, 17, "IPCache::DeleteEntry(" << next.c_str() << ")");
        // Re-qualifying leaves qualified names and addresses unchanged. Example: deleting srv
        // removes srv.a.b, then its address, then looks up srv.a.b again, which is gone.
        auto it = entries_.find(Qualify(next));
        if (it == entries_.end()) break;
        next = std::move(it->second.value);
        entries_.erase(it);
    }
}

void IPCacheImpl::MakeRoom() {
    // Leaves room for the two entries AddEntry is about to write: with 20000 allowed, 19998
    // entries need nothing, while 19999 start the sweep.
    if (entries_.size() + 2 <= MaxEntries) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Removes every stale entry on its own, without following its links.
        it = IsStale(it->second) ? entries_.erase(it) : std::next(it);
    }
    // Then a linear scan finds the smallest stamp, and that entry goes with the chain its value
    // leads to, so its partner goes too, until two slots are free or the map is empty.
    while (entries_.size() + 2 > MaxEntries && !entries_.empty()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.storedAt < oldest->second.storedAt) oldest = it;
        }
        std::string linked = std::move(oldest->second.value);
        entries_.erase(oldest);
        DeleteEntry(linked);
    }
}

void IPCacheImpl::AddEntry(std::string_view ip, std::string_view name) {
    NUV_TRACE(GetHttpClientTracer, 17, "IPCache::AddEntry(" << Str(ip) << ", " << Str(name) << ")");
    try {
        std::string q = Qualify(name);
        // Dropping the name's old chain first removes its entry, the entry of the address it
        // pointed to, and so on along the links.
        DeleteEntry(q);
        MakeRoom();
        long long now = Now();
        std::string address(ip);
        // Both entries share one stamp, so they go stale together; an existing entry for the
        // address is overwritten.
        entries_[q] = Entry{now, address};
        entries_[address] = Entry{now, q};
    } catch (const std::bad_alloc&) {
        NUV_THROW(KaPaxMsg::RuntimeException_t, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::MemoryAllocation) << "IPCache::AddToIPCache");
    }
}

void IPCacheImpl::Lookup(std::string_view name, std::string& ip, bool traceResult) {
    if (AddressText::EqualsNoCase(name, "localhost")) {
        ip = "127.0.0.1";
        return;
    }
    // An address is its own address; a text no host name can have is not looked up.
    if (name.empty() || name.size() > MaxKeyBytes || AddressText::IsLiteralAddress(name)) {
        ip = std::string(name);
        return;
    }
    {
        // The lock stays held across the resolver call below, so concurrent lookups wait here for
        // each other.
        KaPaxThread::MutexLock_t guard(lock_);
        Initialise();
        std::string key = Qualify(name);
        NUV_TRACE(GetHttpClientTracer, 17, "IPCache::GetIPAddress() looking up entry: " << key.c_str());
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            if (!IsStale(it->second)) {
                NUV_TRACE(GetHttpClientTracer, 17, "IPCache::GetIPAddress() returning cached entry: " << key.c_str());
                ip = it->second.value;
                return;
            }
            NUV_TRACE(GetHttpClientTracer, 17, "IPCache::GetIPAddress() deleting stale entry.");
            // A stale entry is removed along its links before the resolver is asked again.
            DeleteEntry(key);
        }
        NUV_TRACE(GetHttpClientTracer, 17, "IPCache::GetIPAddress() adding new entry: " << key.c_str());
        // A name that does not resolve, to an empty text too, is answered with itself and not cached.
        bool cached = false;
        try {
            // The resolver gets the name as given, while the cache stores it under the qualified
            // key.
            std::string resolved = Resolver::Get()->GetHostAddress(Str(name)).Std();
            if (!resolved.empty()) {
                AddEntry(resolved, key);
                ip = std::move(resolved);
                cached = true;
            }
        } catch (...) {
        }
        if (!cached) ip = std::string(name);
    }
    // Traced after the lock is released; GetHostAddress passes false to keep its own lookup quiet.
    if (traceResult) NUV_TRACE(GetHttpClientTracer, 17, "Looked up " << Str(name) << ": " << ip.c_str());
}

void IPCacheImpl::GetIPAddress(std::string_view name, std::string& ip) { Lookup(name, ip, true); }

void IPCacheImpl::GetNodeName(std::string_view ip, std::string& name) {
    if (ip == "127.0.0.1") {
        name = "localhost";
        return;
    }
    // Only addresses have a reverse lookup; a name here would pair the name with itself.
    if (!AddressText::IsLiteralAddress(ip)) {
        name = std::string(ip);
        return;
    }
    {
        KaPaxThread::MutexLock_t guard(lock_);
        Initialise();
        std::string key(ip);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            if (!IsStale(it->second)) {
                name = it->second.value;
                return;
            }
            NUV_TRACE(GetHttpClientTracer, 17, "IPCache::GetNodeName() deleting stale entry.");
            // The name is copied because DeleteEntry may erase the entry the iterator points to.
            std::string linked = it->second.value;
            DeleteEntry(linked);
            // The name may have moved to another address since; the stale reverse entry goes anyway.
            entries_.erase(key);
        }
        // An address without a name, or with an empty one, is answered with itself and not cached.
        bool cached = false;
        try {
            std::string resolved = Resolver::Get()->GetHostName(Str(ip)).Std();
            if (!resolved.empty()) {
                // AddEntry qualifies the resolved name, so the answer is read back from the map:
                // with domain a.b, a resolver answer of srv is returned as srv.a.b.
                AddEntry(key, resolved);
                it = entries_.find(key);
                name = it != entries_.end() ? it->second.value : resolved;
                cached = true;
            }
        } catch (...) {
        }
        if (!cached) name = key;
    }
    NUV_TRACE(GetHttpClientTracer, 17, "Looked up " << Str(ip) << ": " << name.c_str());
}

void IPCacheImpl::AddToIPCache(std::string_view ip, std::string_view name) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "IPCache::AddToIPCache()");
    KaPaxThread::MutexLock_t guard(lock_);
    Initialise();
    // Initialise runs even when the arguments are then rejected; empty or over-long texts are
    // ignored without a message.
    if (ip.empty() || name.empty() || ip.size() > MaxKeyBytes || name.size() > MaxKeyBytes) return;
    AddEntry(ip, name);
}

void IPCacheImpl::DeleteFromIPCache(std::string_view name) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "IPCache::DeleteFromIPCache()");
    KaPaxThread::MutexLock_t guard(lock_);
    Initialise();
    // DeleteEntry qualifies the name, so a bare name removes the pair stored under its qualified
    // form, and an address removes its pair as well.
    DeleteEntry(name);
}

void IPCacheImpl::Clear() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "IPCache::ClearIPCache()");
    KaPaxThread::MutexLock_t guard(lock_);
    entries_.clear();
    // Clearing the flag makes Initialise read the time-out and domain afresh.
    initialised_ = false;
    Initialise();
}

std::string IPCacheImpl::GetHostAddress() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "IPCache::GetHostAddress()");
    std::string own = Resolver::Get()->GetLocalHostName().Std();
    std::string address;
    // Lookup returns the own name itself when it does not resolve, which SetAlternativeHostName
    // relies on.
    Lookup(own, address, false);
    return address;
}

std::string IPCacheImpl::GetAlternativeHostName() {
    KaPaxThread::MutexLock_t guard(lock_);
    return alternativeHostName_;
}

void IPCacheImpl::SetAlternativeHostName(std::string_view name) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "IPCache::SetAlternativeHostName()");
    // GetHostAddress and AddToIPCache each take the lock themselves, so it is taken here only for
    // the final assignment.
    std::string address = GetHostAddress();
    std::string own = Resolver::Get()->GetLocalHostName().Std();
    // An own name that does not resolve has no address to pair the names with.
    if (address != own) {
        AddToIPCache(address, name);
        // The own name's pair is written last, so the address entry ends up pointing back at the
        // own name.
        AddToIPCache(address, own);
    }
    KaPaxThread::MutexLock_t guard(lock_);
    alternativeHostName_ = std::string(name);
}

void IPCacheImpl::SetClock(Clock clock) {
    KaPaxThread::MutexLock_t guard(lock_);
    clock_ = clock;
}

double IPCacheImpl::GetTimeout() {
    KaPaxThread::MutexLock_t guard(lock_);
    Initialise();
    return timeout_;
}

std::string IPCacheImpl::GetDomain() {
    KaPaxThread::MutexLock_t guard(lock_);
    Initialise();
    return domain_;
}

// Counts both directions, so one cached pair adds two.
size_t IPCacheImpl::GetEntryCount() {
    KaPaxThread::MutexLock_t guard(lock_);
    return entries_.size();
}

// The public members convert between character arrays and standard strings and leave all locking
// to IPCacheImpl.
void IPCache::GetIPAddress(const KaPaxArray::CharArray_t& name, KaPaxArray::CharArray_t& ip) {
    std::string out;
    IPCacheImpl::Instance().GetIPAddress(name.View(), out);
    ip = KaPaxArray::CharArray_t(out);
}

void IPCache::GetNodeName(const KaPaxArray::CharArray_t& ip, KaPaxArray::CharArray_t& name) {
    std::string out;
    IPCacheImpl::Instance().GetNodeName(ip.View(), out);
    name = KaPaxArray::CharArray_t(out);
}

void IPCache::AddToIPCache(const KaPaxArray::CharArray_t& ip, const KaPaxArray::CharArray_t& name) {
    IPCacheImpl::Instance().AddToIPCache(ip.View(), name.View());
}

void IPCache::DeleteFromIPCache(const KaPaxArray::CharArray_t& name) {
    IPCacheImpl::Instance().DeleteFromIPCache(name.View());
}

void IPCache::ClearIPCache() { IPCacheImpl::Instance().Clear(); }

// The own name comes straight from the resolver on each call and is not cached.
KaPaxArray::CharArray_t IPCache::GetHostName() {
    return KaPaxArray::CharArray_t(Resolver::Get()->GetLocalHostName().Std());
}

KaPaxArray::CharArray_t IPCache::GetHostAddress() {
    return KaPaxArray::CharArray_t(IPCacheImpl::Instance().GetHostAddress());
}

KaPaxArray::CharArray_t IPCache::GetAlternativeHostName() {
    return KaPaxArray::CharArray_t(IPCacheImpl::Instance().GetAlternativeHostName());
}

void IPCache::SetAlternativeHostName(const KaPaxArray::CharArray_t& name) {
    IPCacheImpl::Instance().SetAlternativeHostName(name.View());
}
}  // namespace KaNuvHttp
