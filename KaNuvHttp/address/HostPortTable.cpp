/*
 * Builds and queries host-to-port tables. Entries come from a list text or from every attribute of
 * a configuration, and the own host gets localhost and loopback entries. It also judges whether a
 * configuration change requires a rebuild. The expected order is to add entries and sort, then
 * call AddOwnHost (which reads the sorted table through PortOf), then sort again.
 */
#include "KaNuvHttp/address/HostPortTable.h"
#include <cctype>
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp::HostPortTable {

std::string Domain(const std::string& hostName, const KaPaxConfig::Configuration_t& http) {
    const size_t dot = hostName.find('.');
    // For "node1.corp.example" the domain is "corp.example". Names such as "node1" or ".corp" fall
    // back to DOMAIN.
    return dot != std::string::npos && dot >= 1 ? hostName.substr(dot + 1) : http.GetAttrValue("DOMAIN").Std();
}

void AddEntries(AddressTable& table, std::string_view list) {
    std::string entry;
    bool inBrackets = false;
    auto flush = [&] {
        if (!entry.empty()) table.AddAddress(entry.c_str());
        entry.clear();
    };
    // "[::1]:383, Host1;x:4" gives the entries "[::1]:383", "host1" and "x:4". The empty entries
    // between adjacent separators are dropped by flush.
    for (char c : list) {
        if (c == ' ' || c == '\0') continue;
        if ((c == ',' || c == ';') && !inBrackets) {
            flush();
            continue;
        }
        if (c == '[') inBrackets = true;
        if (c == ']') inBrackets = false;
        // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
        entry += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    flush();
}

void AddEntries(AddressTable& table, const KaPaxConfig::Configuration_t& ports) {
    const int count = ports.GetAttrCount();
    for (int i = 0; i < count; ++i) {
        KaPaxStr::String_t key;
        KaPaxStr::String_t value;
        // Attributes that GetAttr does not deliver are skipped.
        if (ports.GetAttr(i, key, value)) AddEntries(table, value.View());
    }
}

std::string PortOf(AddressTable& table, const char* host) {
    Address* found = nullptr;
    try {
        // LocateAddress may throw IllegalArgumentError_t for malformed host text; that case yields
        // "" below.
        found = table.LocateAddress(host ? host : "");
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        // A host text that is no host name or address is covered by no entry.
    }
    return found ? found->GetPort().ToStdString() : std::string();
}

std::string AddOwnHost(AddressTable& table, const std::string& hostName,
                       const std::function<std::string()>& serverPort) {
    const std::string own = hostName.empty() ? std::string() : PortOf(table, hostName.c_str());
    if (!own.empty()) {
        // The configured entry of the own host decides its port under every name.
        table.AddAddress(("localhost:" + own).c_str());
        table.AddAddress(("127.0.0.1:" + own).c_str());
        return std::string();
    }
    // serverPort runs only here, so its configuration is read only when the table does not name
    // the own host.
    const std::string port = serverPort();
    table.AddAddress(("localhost:" + port).c_str());
    if (!hostName.empty()) table.AddAddress((hostName + ":" + port).c_str());
    table.AddAddress(("127.0.0.1:" + port).c_str());
    return port;
}

bool IsStale(const KaPaxConfig::ChangedConfiguration_t& changed, const char* serverNamespace) {
    const std::string name = changed.GetNamespace().Std();
    if (name == serverNamespace) return changed.HasChanged("SERVER_PORT");
    if (name == "nuv.http") return changed.HasChanged("DOMAIN");
    return true;
}

}  // namespace KaNuvHttp::HostPortTable
