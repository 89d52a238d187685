// The port of the communication broker on a host: a URI without a port goes
// there, and a refused connection to it means that the broker is not running.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaNuvCb {

// The broker's port when the ports table names none for a host.
constexpr int DefaultBrokerPort = 383;

// The broker port of `host` as decimal text: the entry of the ports table
// ("nuv.cb.ports" of the application's resource group, whose values are lists of
// "host:port" entries) for that host, compared without regard to case, else "383".
// A null host reads as the empty text. Never contacts the broker.
KaPaxStr::String_t CBPort(const char* host);
// The same as a number.
int CBPortNumber(const char* host);

}  // namespace KaNuvCb
