// The port of the communication broker on a host: a URI without a port goes
// there, and a refused connection to it means that the broker is not running.
// One process-wide table answers, built from the configuration on first use and
// dropped on a change of it or by CBClearPortCache.
// It sits with the addresses, since the HTTP client asks it for every URI without a port; its
// names stay the broker client's (namespace KaNuvCb).
#pragma once
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvCb {

// The broker's port when the table names none for a host.
constexpr int DefaultBrokerPort = 383;
// Bytes of the ports file read at most; the rest of a longer file is reported (441) and dropped.
constexpr int MaxPortsFileBytes = 4 * 1024 * 1024;
// Bytes of one line of the ports file; a longer line, or one with a NUL byte, is skipped and reported (441).
constexpr int MaxPortsLineBytes = 64 * 1024;
// Hosts whose answer the table keeps until it is dropped; further hosts are looked up each time.
constexpr int MaxCachedPortAnswers = 1024;

// The broker port of `host` as decimal text: the port of the most specific entry
// of the table that covers the host, else "383". The table is made of the entries
// of "nuv.cb.ports" (or of the ports file its CB_PORTS_CFG_FILE names) and of the
// own host's entries ("localhost", the own name, "127.0.0.1"). A null host reads as
// the empty text. Never contacts the broker.
const KaPaxArray::CharArray_t CBPort(const char* host);
// The same as a number (atoi: a non-numeric port gives 0).
int CBPortNumber(const char* host);
// The local broker port, the one the table gives "localhost". The text stays
// readable for the life of the process, also while another thread rebuilds the table.
const char* CBPort();
int CBPortNumber();
// Drops the table; the next lookup builds it again from the configuration.
void CBClearPortCache();

}  // namespace KaNuvCb
