/*
 * Wraps `out` in a new pass-through FilterOutputStreamImpl_t.
 */
#include "KaPaxIo/FilterOutputStream_t.h"

namespace KaPaxIo {

FilterOutputStream_t::FilterOutputStream_t(const OutputStream_t& out)
    : OutputStream_t(new FilterOutputStreamImpl_t(out)) {}

}  // namespace KaPaxIo
