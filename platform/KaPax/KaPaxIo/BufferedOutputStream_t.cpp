/*
 * Builds buffered output handles: a new buffering implementation around a stream, or a view of a
 * stream that already buffers, else an empty handle.
 */
#include "KaPaxIo/BufferedOutputStream_t.h"

namespace KaPaxIo {

BufferedOutputStream_t::BufferedOutputStream_t(const OutputStream_t& out, int size)
    : FilterOutputStream_t(new BufferedOutputStreamImpl_t(out, size)) {}

BufferedOutputStream_t BufferedOutputStream_t::FromStream(const OutputStream_t& stream) {
    auto* impl = dynamic_cast<BufferedOutputStreamImpl_t*>(stream.GetImpl());
    return impl ? BufferedOutputStream_t(impl) : BufferedOutputStream_t();
}

}  // namespace KaPaxIo
