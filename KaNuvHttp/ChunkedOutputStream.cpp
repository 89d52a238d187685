/*
 * Public chunked-encoding stream: wraps the given output stream in a ChunkedOutputStreamImpl,
 * using DefaultChunkSize unless the caller passes its own chunk size.
 */
#include "KaNuvHttp/ChunkedOutputStream.h"

#include "KaNuvHttp/ChunkedOutputStreamImpl.h"

namespace KaNuvHttp {

ChunkedOutputStream::ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream)
    : KaPaxIo::FilterOutputStream_t(new ChunkedOutputStreamImpl(stream, DefaultChunkSize)) {}

ChunkedOutputStream::ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream, int size)
    : KaPaxIo::FilterOutputStream_t(new ChunkedOutputStreamImpl(stream, size)) {}

ChunkedOutputStream::~ChunkedOutputStream() = default;

}  // namespace KaNuvHttp
