/*
 * Wraps an input stream in an XORInputStreamImpl with the caller's key and a read buffer, handing
 * the new implementation to FilterInputStream_t.
 */
#include "KaSecIo/XORBufferedInputStream.h"

#include "KaSecIo/XORInputStreamImpl.h"

namespace KaSecIo {

XORBufferedInputStream::XORBufferedInputStream(const KaPaxIo::InputStream_t& in, const KaPaxArray::CharArray_t& key,
                                               int bufferSize)
    : FilterInputStream_t(new XORInputStreamImpl(in, key.View(), bufferSize > 0 ? bufferSize : DefaultBufferBytes)) {}

XORBufferedInputStream::~XORBufferedInputStream() = default;

}  // namespace KaSecIo
