// The inflated form of a request body sent with the deflate (or gzip) encoding. A failure of the
// inflater on the bytes it was given (corrupt data, data that ends before its compressed stream does)
// comes as UndecodableBodyException; a failure of the body's own stream (a time-out, a peer that
// leaves early) passes as it came.
#pragma once
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

KaPaxIo::InputStream_t InflatedBody(const KaPaxIo::InputStream_t& body);

}  // namespace KaNuvHttp
