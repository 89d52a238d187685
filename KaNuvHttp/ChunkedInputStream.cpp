/*
 * Public chunked-decoding stream: hands the wrapped input stream to a new ChunkedInputStreamImpl,
 * which does all the work.
 */
#include "KaNuvHttp/ChunkedInputStream.h"

#include "KaNuvHttp/ChunkedInputStreamImpl.h"

namespace KaNuvHttp {

ChunkedInputStream::ChunkedInputStream(const KaPaxIo::InputStream_t& stream)
    : KaPaxIo::FilterInputStream_t(new ChunkedInputStreamImpl(stream)) {}

ChunkedInputStream::~ChunkedInputStream() = default;

}  // namespace KaNuvHttp
