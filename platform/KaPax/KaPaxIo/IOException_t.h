// The I/O exception family. InterruptedIOException_t is a read time-out: the
// stream stays usable for the next read.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

KAPAX_DECLARE_EXCEPTION(IOException_t, KaPaxMsg::RuntimeException_t);
KAPAX_DECLARE_EXCEPTION(EOFException_t, IOException_t);
KAPAX_DECLARE_EXCEPTION(InterruptedIOException_t, IOException_t);
KAPAX_DECLARE_EXCEPTION(FileNotFoundException_t, IOException_t);

}  // namespace KaPaxIo
