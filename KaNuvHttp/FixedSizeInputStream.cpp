/*
 * Builds the public fixed-size input stream as a filter handle over a new FixedSizeInputStreamImpl
 * that wraps the given stream and length.
 */
#include "KaNuvHttp/FixedSizeInputStream.h"

#include "KaNuvHttp/FixedSizeInputStreamImpl.h"

namespace KaNuvHttp {

FixedSizeInputStream::FixedSizeInputStream(const KaPaxIo::InputStream_t& stream, int length)
    : KaPaxIo::FilterInputStream_t(new FixedSizeInputStreamImpl(stream, length)) {}

FixedSizeInputStream::~FixedSizeInputStream() = default;

}  // namespace KaNuvHttp
