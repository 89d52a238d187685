/*
 * Builds buffered input handles: either a new buffering implementation around a stream, or a view
 * of a stream that already buffers.
 */
#include "KaPaxIo/BufferedInputStream_t.h"

namespace KaPaxIo {

BufferedInputStream_t::BufferedInputStream_t(const InputStream_t& in, int size)
    : FilterInputStream_t(new BufferedInputStreamImpl_t(in, size)) {}

BufferedInputStream_t BufferedInputStream_t::FromStream(const InputStream_t& stream) {
    // dynamic_cast yields null for any other implementation, which gives the empty handle.
    auto* impl = dynamic_cast<BufferedInputStreamImpl_t*>(stream.GetImpl());
    return impl ? BufferedInputStream_t(impl) : BufferedInputStream_t();
}

}  // namespace KaPaxIo
