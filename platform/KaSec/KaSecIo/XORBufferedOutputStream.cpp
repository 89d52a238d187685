/*
 * Writing counterpart: wraps an output stream in an XOROutputStreamImpl with the caller's key,
 * turning a buffer size of 0 or less into DefaultBufferBytes.
 */
#include "KaSecIo/XORBufferedOutputStream.h"

#include "KaSecIo/XOROutputStreamImpl.h"

namespace KaSecIo {

XORBufferedOutputStream::XORBufferedOutputStream(const KaPaxIo::OutputStream_t& out, const KaPaxArray::CharArray_t& key,
                                                 int bufferSize)
    : FilterOutputStream_t(new XOROutputStreamImpl(out, key.View(), bufferSize > 0 ? bufferSize : DefaultBufferBytes)) {
}

XORBufferedOutputStream::~XORBufferedOutputStream() = default;

}  // namespace KaSecIo
