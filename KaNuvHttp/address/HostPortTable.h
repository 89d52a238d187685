// What the process-wide tables of host ports (the broker's, the reverse-channel
// proxy's) share: splitting a configured list into table entries, the table's
// domain, the own host's entries, the port text of a host, and which configuration
// changes make a table stale.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include "KaNuvHttp/AddressTable.h"
#include "KaPaxConfig/ChangedConfiguration_t.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvHttp::HostPortTable {

// The table's domain: the text after the first '.' of the own host name, unless the
// name has none or starts with it; then the DOMAIN of `http` ("nuv.http").
std::string Domain(const std::string& hostName, const KaPaxConfig::Configuration_t& http);
// Adds the entries of a configured list: ',' and ';' end an entry outside square
// brackets (IPv6 addresses keep theirs), blanks vanish, the rest is lower-cased.
void AddEntries(AddressTable& table, std::string_view list);
// Adds the entries of every attribute of `ports`, whatever its name.
void AddEntries(AddressTable& table, const KaPaxConfig::Configuration_t& ports);
// The port text of the entry that covers `host` (null reads as empty), or "" when none
// does, a host text that is no host name or address included.
std::string PortOf(AddressTable& table, const char* host);
// Gives the own host its entries in a sorted table. When the table names the own host,
// "localhost" and "127.0.0.1" take that entry's port and the result is "". Otherwise
// "localhost", the own name (when there is one) and "127.0.0.1" take the port
// `serverPort` gives, which is the result. The caller sorts the table again.
std::string AddOwnHost(AddressTable& table, const std::string& hostName,
                       const std::function<std::string()>& serverPort);
// Whether a change makes the table stale: in the server's own namespace only a new
// SERVER_PORT, in "nuv.http" only a new DOMAIN, in any other (the ports) every change.
bool IsStale(const KaPaxConfig::ChangedConfiguration_t& changed, const char* serverNamespace);

}  // namespace KaNuvHttp::HostPortTable
