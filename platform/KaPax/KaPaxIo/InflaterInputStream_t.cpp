/*
 * Builds the handle by wrapping the given stream in a new decompressing implementation.
 */
#include "KaPaxIo/InflaterInputStream_t.h"

namespace KaPaxIo {

InflaterInputStream_t::InflaterInputStream_t(const InputStream_t& in)
    : FilterInputStream_t(new InflaterInputStreamImpl_t(in)) {}

}  // namespace KaPaxIo
