/*
 * Finds the broker port for a host in the "nuv.cb.ports" configuration of the application's
 * resource group. Every attribute except CB_PORTS_CFG_FILE is searched in order as a list of
 * "host:port" entries, and the first valid match wins. No match, or a configuration that throws,
 * gives DefaultBrokerPort. CBPort returns the same number as text.
 */
#include "KaNuvCb/CBPort.h"
#include <string>
#include <string_view>
#include <strings.h>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvCb {

namespace {

// A port of an entry: digits only, 1 to 65535; 0 for anything else.
int ParsePort(std::string_view text) {
    // Anything over five digits is rejected before the loop, so the sum cannot overflow. "70000"
    // passes here but fails the 65535 test, so it gives 0.
    if (text.empty() || text.size() > 5) return 0;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

// The port that `list` gives `host`, or 0. Entries are separated by ',', ';' or blanks.
int FindIn(std::string_view list, std::string_view host) {
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of(",; \t", at);
        if (end == std::string_view::npos) end = list.size();
        std::string_view entry = list.substr(at, end - at);
        // Adjacent separators produce empty entries. An empty entry has no colon and is skipped.
        at = end + 1;
        // The last colon splits the entry, so the name may contain colons itself: "::1:8080" gives
        // name "::1" and port 8080.
        size_t colon = entry.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, colon);
        // Comparing lengths first stops "host" from matching "hostname". An entry whose port is
        // invalid does not end the search.
        if (name.size() == host.size() && strncasecmp(name.data(), host.data(), name.size()) == 0) {
            int port = ParsePort(entry.substr(colon + 1));
            if (port > 0) return port;
        }
    }
    return 0;
}

}  // namespace

int CBPortNumber(const char* host) {
    // A null host becomes an empty name, which matches only entries such as ":9000".
    std::string_view name = host ? host : "";
    try {
        KaPaxConfig::Configuration_t ports = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.cb.ports"),
                                                                            KaPaxRuntime::App_t::GetKAResourceGroup())
                                                 .Open();
        const int count = ports.GetAttrCount();
        for (int i = 0; i < count; ++i) {
            KaPaxStr::String_t key;
            KaPaxStr::String_t value;
            if (!ports.GetAttr(i, key, value) || key == "CB_PORTS_CFG_FILE") continue;
            int port = FindIn(value.View(), name);
            if (port > 0) return port;
        }
    } catch (const KaPaxMsg::Exception_t&) {
        // An unreadable table gives the default port, as an empty one does.
    }
    return DefaultBrokerPort;
}

KaPaxStr::String_t CBPort(const char* host) { return KaPaxStr::String_t(std::to_string(CBPortNumber(host))); }

}  // namespace KaNuvCb
