// Thrown for a character set name that the system does not know. It is an
// IOException_t: the names usually come from received data (a Content-Type
// charset), and the code that reads that data already handles I/O failures.
#pragma once
#include "KaPaxIo/IOException_t.h"

namespace KaPaxCodeset {

KAPAX_DECLARE_EXCEPTION(UnsupportedEncodingException_t, KaPaxIo::IOException_t);

}  // namespace KaPaxCodeset
