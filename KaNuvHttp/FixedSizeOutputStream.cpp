/*
 * Builds the public fixed-size output stream as a filter handle over a new
 * FixedSizeOutputStreamImpl that wraps the given stream and byte count.
 */
#include "KaNuvHttp/FixedSizeOutputStream.h"

#include "KaNuvHttp/FixedSizeOutputStreamImpl.h"

namespace KaNuvHttp {

FixedSizeOutputStream::FixedSizeOutputStream(const KaPaxIo::OutputStream_t& stream, int length)
    : KaPaxIo::FilterOutputStream_t(new FixedSizeOutputStreamImpl(stream, length)) {}

FixedSizeOutputStream::~FixedSizeOutputStream() = default;

}  // namespace KaNuvHttp
