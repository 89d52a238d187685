// Thrown when a socket cannot be bound to its local address and port (the port
// is taken, the address is not local, the port needs privileges). Deliberately
// not a ConnectException_t: a caller that walks a range of local ports catches
// it apart from the failures of the connection itself.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaPaxNet {

KAPAX_DECLARE_EXCEPTION(BindException_t, KaPaxIo::IOException_t);

}  // namespace KaPaxNet
