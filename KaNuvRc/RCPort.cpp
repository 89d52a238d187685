#include "KaNuvRc/RCPort.h"
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AddressTable.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/address/HostPortTable.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvRc {

namespace kanuvrc_LNS {

// Drops the table when the proxy ports, the own proxy port or the domain change.
class ConfigChangeHandler : public KaPaxConfig::ConfigChangeHandler_i {
public:
    void Update(const KaPaxConfig::ChangedConfiguration_t& changed) override;
};

}  // namespace kanuvrc_LNS

namespace {

namespace HostPortTable = KaNuvHttp::HostPortTable;

// The namespaces whose changes can alter the table; the handler follows all three.
const char* const WatchedNamespaces[] = {"nuv.rc.ports", "nuv.rcp", "nuv.http"};

// The process-wide state of the table. It is never freed: the configuration store's
// watcher may still reach the handler while the process ends.
struct PortCache {
    // Guards every member: lookups, builds and clearings run one at a time (matching a host
    // may fill an entry's resolved parts, so even lookups change the table).
    std::mutex mutex;
    kanuvrc_LNS::ConfigChangeHandler handler;
    bool handlerRegistered = false;
    // The resource group the handler was registered in, for its unregistration at unload.
    std::string registeredGroup;
    // Null until the first lookup and after each clearing. A table is complete when it is
    // put here: it is built aside and only a finished build replaces the null.
    std::unique_ptr<KaNuvHttp::AddressTable> table;
    // The own proxy port; it points into `texts`.
    const char* localPort = "";
    // Every own port text handed out by RCPort(). Nodes never move and are never removed, so
    // a caller reads its text after the lock whatever rebuilds meanwhile; there are at most as
    // many as there are distinct port texts the configuration ever named.
    std::set<std::string, std::less<>> texts;
};

PortCache& Cache() {
    static PortCache* cache = new PortCache;
    return *cache;
}

const char* const DefaultPortText = "9090";

// Adds the further names of the own host (SERVER_BIND_ADDR) with `port`: blanks before
// each name are skipped, ',' and ';' separate the names, and names the own entries
// already hold are left out.
void AddBindNames(KaNuvHttp::AddressTable& table, std::string_view value, const std::string& hostName,
                  const std::string& port) {
    size_t pos = 0;
    while (pos <= value.size()) {
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
        size_t end = value.find_first_of(",;", pos);
        if (end == std::string_view::npos) end = value.size();
        std::string_view name = value.substr(pos, end - pos);
        // A blank before the next separator is no part of the name.
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (!name.empty() && name != "localhost" && name != "127.0.0.1" && name != hostName)
            table.AddAddress((std::string(name) + ":" + port).c_str());
        pos = end + 1;
    }
}

// A complete table from the configuration as it stands. Throws what the configuration
// store or name resolution throw; the cache is then untouched.
std::unique_ptr<KaNuvHttp::AddressTable> Build(std::string& localPort) {
    const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    KaPaxConfig::Configuration_t http = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
    const std::string hostName = KaNuvHttp::IPCache::GetHostName().ToStdString();
    auto table = std::make_unique<KaNuvHttp::AddressTable>(HostPortTable::Domain(hostName, http).c_str());

    KaPaxConfig::Configuration_t ports =
        KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.rc.ports"), group).Open();
    HostPortTable::AddEntries(*table, ports);
    table->Sort();

    KaPaxConfig::Configuration_t rcp = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.rcp"), group).Open();
    const std::string port = HostPortTable::AddOwnHost(*table, hostName, [&] {
        std::string text = rcp.GetAttrValue("SERVER_PORT").Std();
        return text.empty() || text == "0" ? std::string(DefaultPortText) : text;
    });
    if (!port.empty()) AddBindNames(*table, rcp.GetAttrValue("SERVER_BIND_ADDR").View(), hostName, port);
    table->Sort();

    localPort = HostPortTable::PortOf(*table, "localhost");
    if (localPort.empty()) localPort = DefaultPortText;
    NUV_TRACE(GetRcTracer, 17,
              "RC port table built: " << table->GetCount() << " entries, own port " << localPort.c_str());
    return table;
}

// The port text of `host`, the handler registered and the table built first when needed.
// Called with the lock held.
std::string Lookup(PortCache& cache, const char* host) {
    if (!cache.handlerRegistered) {
        const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        // Registering twice has no effect, so a failure part-way is mended by the next lookup.
        for (const char* name : WatchedNamespaces)
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t(name), group).Register(&cache.handler);
        cache.registeredGroup = group.Std();
        cache.handlerRegistered = true;
    }
    if (!cache.table) {
        std::string local;
        std::unique_ptr<KaNuvHttp::AddressTable> table = Build(local);
        cache.localPort = cache.texts.insert(std::move(local)).first->c_str();
        cache.table = std::move(table);
    }
    std::string port = HostPortTable::PortOf(*cache.table, host);
    return port.empty() ? std::string(DefaultPortText) : port;
}

// Takes the handler off the configuration store when the library is unloaded, so that
// no change reaches it afterwards. Unregister waits for a running call of the handler,
// which takes the cache's lock: so it is called without that lock.
struct Unregistration {
    ~Unregistration() {
        PortCache& cache = Cache();
        std::string group;
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            if (!cache.handlerRegistered) return;
            cache.handlerRegistered = false;
            group = cache.registeredGroup;
        }
        for (const char* name : WatchedNamespaces) {
            try {
                KaPaxConfig::ConfigNamespace_t(name, group.c_str()).Unregister(&cache.handler);
            } catch (...) {
                // Nothing can be reported at unload; the handler outlives the store anyway.
            }
        }
    }
} unregistration;

}  // namespace

void kanuvrc_LNS::ConfigChangeHandler::Update(const KaPaxConfig::ChangedConfiguration_t& changed) {
    if (!KaNuvHttp::HostPortTable::IsStale(changed, "nuv.rcp")) return;
    NUV_TRACE(GetRcTracer, 17, "ConfigChangeHandler: Clearing the RC Port cache.");
    RCClearPortCache();
}

KaPaxArray::CharArray_t RCPort(const char* host) {
    PortCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return KaPaxArray::CharArray_t(Lookup(cache, host));
}

int RCPortNumber(const char* host) { return std::atoi(RCPort(host).c_str()); }

const char* RCPort() {
    PortCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.table) Lookup(cache, "localhost");
    return cache.localPort;
}

int RCPortNumber() { return std::atoi(RCPort()); }

void RCClearPortCache() {
    std::unique_ptr<KaNuvHttp::AddressTable> old;
    {
        PortCache& cache = Cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        old = std::move(cache.table);
    }
    // Freed after the lock: nobody else can reach it any more.
}

}  // namespace KaNuvRc
