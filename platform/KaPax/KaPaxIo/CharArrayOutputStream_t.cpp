/*
 * Wraps a new in-memory byte collector, reserved to `capacity` bytes, in the handle.
 */
#include "KaPaxIo/CharArrayOutputStream_t.h"

namespace KaPaxIo {

CharArrayOutputStream_t::CharArrayOutputStream_t(int capacity)
    : OutputStream_t(new CharArrayOutputStreamImpl_t(capacity)) {}

}  // namespace KaPaxIo
