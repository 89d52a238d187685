// Thrown when a connection to a remote host cannot be made. Its subclasses
// tell the usual causes apart; the base stands for every other one.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaPaxNet {

KAPAX_DECLARE_EXCEPTION(ConnectException_t, KaPaxIo::IOException_t);

}  // namespace KaPaxNet
