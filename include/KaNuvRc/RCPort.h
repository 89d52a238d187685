// The port on which the reverse-channel proxy of a host listens. One process-wide
// table answers, built from the configuration on first use and dropped on a change
// of it or by RCClearPortCache.
#pragma once
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvRc {

// The proxy port of a host the table does not name, and of the own host when
// SERVER_PORT of "nuv.rcp" is empty or "0".
constexpr int DefaultRcProxyPort = 9090;

// The proxy port of `host` as decimal text: the port of the most specific entry of
// the table that covers the host, else "9090". The table is made of the entries of
// "nuv.rc.ports" and of the own host's entries ("localhost", the own name,
// "127.0.0.1" and the names of SERVER_BIND_ADDR of "nuv.rcp"). A null host reads as
// the empty text. Configuration failures propagate; the table is then built again
// by the next lookup.
KaPaxArray::CharArray_t RCPort(const char* host);
// The same as a number (atoi: a non-numeric port gives 0).
int RCPortNumber(const char* host);
// The own proxy port, the one the table gives "localhost". The text stays readable
// for the life of the process, also while another thread rebuilds the table.
const char* RCPort();
int RCPortNumber();
// Drops the table; the next lookup builds it again from the configuration.
void RCClearPortCache();

}  // namespace KaNuvRc
