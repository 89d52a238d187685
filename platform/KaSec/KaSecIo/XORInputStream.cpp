/*
 * Reads the "NUVBody" encoding through an XORInputStreamImpl with XOROutputStream::Key and buffer
 * size 0, so every Read goes straight to the wrapped stream and nothing is read ahead.
 */
#include "KaSecIo/XORInputStream.h"

#include "KaSecIo/XORInputStreamImpl.h"
#include "KaSecIo/XOROutputStream.h"

namespace KaSecIo {

XORInputStream::XORInputStream(const KaPaxIo::InputStream_t& in)
    : FilterInputStream_t(new XORInputStreamImpl(in, XOROutputStream::Key, 0)) {}

XORInputStream::~XORInputStream() = default;

}  // namespace KaSecIo
