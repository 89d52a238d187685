/*
 * Wraps `in` in a new pass-through FilterInputStreamImpl_t.
 */
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaPaxIo {

FilterInputStream_t::FilterInputStream_t(const InputStream_t& in) : InputStream_t(new FilterInputStreamImpl_t(in)) {}

}  // namespace KaPaxIo
